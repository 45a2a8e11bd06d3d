#pragma once
// A settings file as the registry's export writes it (CR LF lines): the name QX1, the host
// name qx1-lab and the address 198.51.100.2, for the tests of the file and of its backend.
#include <string>

namespace testsettings {

inline const std::string kExample =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
    "\"strInstrumentName\"=\"QX1\"\r\n"
    "\"strInstrumentHostName\"=\"qx1-lab\"\r\n"
    "\"dwInstrumentIPAddress\"=dword:c6336402\r\n";

}  // namespace testsettings
