/*
 * Exercises the settings store, which reads the instrument name, host name and address from a
 * registry export file into a link, and writes the address back. A fixture points the
 * configuration directory at a fresh temporary one and writes the file by hand. Before each read
 * it loads the link with old values, so a test can tell whether the read replaced them or kept
 * them. The tests cover how each value type is narrowed or refused, how an unreadable file leaves
 * the link alone, UTF-16 files, in-place writes, and the report that explains a missing address.
 */
#include "link/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_backend.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_link.h"

namespace {

namespace fs = std::filesystem;

using IdentityOnlyLink = testlink::IdentityLink;

constexpr const char* kHeader =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n";

// What the link held before the read; a case that leaves the link unchanged expects these.
constexpr const char* kOldName = "old-name";
constexpr const char* kOldHost = "old-host";
constexpr std::uint32_t kOldAddress = 0x01020304;

class SettingsStore : public ::testing::Test {
 protected:
  // The path the store is expected to read and write, inside the temporary directory, so nothing
  // outside it is touched.
  fs::path File() const { return dir_.path() / "Norvale" / "Ardo.reg"; }
  // Written in binary and truncated, so CRLF endings, raw bytes and a UTF-16 byte order mark reach
  // the store exactly as given.
  void Put(const std::string& text) const {
    fs::create_directories(File().parent_path());
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Get() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Reads the settings into a link that holds the old identity.
  void Read() {
    // Setting all three values before every read lets a test tell a value the read kept from one
    // it wrote.
    link_.SetInstrumentName(kOldName);
    link_.SetInstrumentHostName(kOldHost);
    link_.SetInstrumentAddress(kOldAddress);
    ilink::ReadInstrumentSettings(link_);
  }
  // A null pointer becomes a placeholder so it compares as text, while a present but empty value
  // stays an empty string.
  std::string Name() const { return link_.instrumentName() ? link_.instrumentName() : "(none)"; }
  std::string Host() const { return link_.instrumentHostName() ? link_.instrumentHostName() : "(none)"; }

  // dir_ must be declared before xdg_, because xdg_'s initializer reads dir_.path() and members
  // are built in declaration order.
  testnet::TempDir dir_;
  testnet::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().string()};
  IdentityOnlyLink link_;
};

struct NameCase {
  const char* what;
  std::string line;  // the strInstrumentName line, or empty for none
  std::string expected;
};

// The name is narrowed to the low byte of each UTF-16 unit, at most 63 of them.
TEST_F(SettingsStore, NamesAsTheyAreStored) {
  const std::string eighty(80, 'x');
  // Strings are UTF-8 in the file: U+0141 keeps its low byte 0x41, giving A, while U+0100 has low
  // byte 0 and ends the name like a NUL unit. hex(1) data are raw UTF-16LE bytes, so 51,00 is one
  // unit and a lone trailing byte is dropped. Every non-string type gives no name, unlike an empty
  // string, which gives an empty name.
  const std::vector<NameCase> cases = {
      {"plain", "\"strInstrumentName\"=\"QX1\"", "QX1"},
      {"absent", "", "{none}"},
      {"deleted", "\"strInstrumentName\"=-", "{none}"},
      {"present but empty", "\"strInstrumentName\"=\"\"", ""},
      {"a string of zero bytes", "\"strInstrumentName\"=hex(1):", ""},
      {"80 characters", "\"strInstrumentName\"=\"" + eighty + "\"", std::string(63, 'x')},
      {"exactly 63", "\"strInstrumentName\"=\"" + std::string(63, 'y') + "\"", std::string(63, 'y')},
      {"low bytes of wide units", "\"strInstrumentName\"=\"Q\xC5\x81X\"", "QAX"},  // U+0141
      {"U+0100 ends the name", "\"strInstrumentName\"=\"QX\xC4\x80Z\"", "QX"},
      {"a NUL unit ends the name", "\"strInstrumentName\"=hex(1):51,00,00,00,58,00,00,00", "Q"},
      {"no terminator: the data's end", "\"strInstrumentName\"=hex(1):51,00,58,00", "QX"},
      {"half a unit at the end", "\"strInstrumentName\"=hex(1):51,00,58", "Q"},
      {"expandable string", "\"strInstrumentName\"=hex(2):51,00,00,00", "{none}"},
      {"multi-string", "\"strInstrumentName\"=hex(7):51,00,00,00,00,00", "{none}"},
      {"a number", "\"strInstrumentName\"=dword:00000051", "{none}"},
      {"binary", "\"strInstrumentName\"=hex:51,00,00,00", "{none}"},
      {"an unrepresentable type", "\"strInstrumentName\"=hex(0):51,00,00,00", "{none}"},
  };
  for (const NameCase& c : cases) {
    // Every case also writes a valid host line after the name line, so the host must be read
    // whatever the name line held.
    Put(kHeader + (c.line.empty() ? "" : c.line + "\r\n") + "\"strInstrumentHostName\"=\"qx1-lab\"\r\n");
    Read();
    EXPECT_EQ(Name(), c.expected) << c.what;
    EXPECT_EQ(Host(), "qx1-lab") << c.what;
  }
}

TEST_F(SettingsStore, HostNameFollowsTheSameRules) {
  Put(std::string(kHeader) + "\"strInstrumentName\"=\"QX1\"\r\n");
  Read();
  EXPECT_EQ(Name(), "QX1");
  EXPECT_EQ(Host(), "{none}");
  // 70 characters are cut to 63, the same limit the name has.
  Put(kHeader + std::string("\"strInstrumentHostName\"=\"") + std::string(70, 'h') + "\"\r\n");
  Read();
  EXPECT_EQ(Host(), std::string(63, 'h'));
}

struct AddressCase {
  const char* what;
  std::string line;
  std::uint32_t expected;
};

// Only a little-endian 32-bit number of four bytes is an address; everything else is 0.
TEST_F(SettingsStore, AddressOnlyFromA32BitNumber) {
  // hex(4) is the little-endian number type, so 02,64,33,c6 reads as 0xc6336402. The same bytes
  // under hex(5), plain binary or hex(b) are refused, and so is a hex(4) of 2 or 5 bytes.
  const std::vector<AddressCase> cases = {
      {"dword", "\"dwInstrumentIPAddress\"=dword:c6336402", 0xc6336402},
      {"dword in hex form", "\"dwInstrumentIPAddress\"=hex(4):02,64,33,c6", 0xc6336402},
      {"absent", "", 0},
      {"a string", "\"dwInstrumentIPAddress\"=\"198.51.100.2\"", 0},
      {"big-endian", "\"dwInstrumentIPAddress\"=hex(5):c6,33,64,02", 0},
      {"binary", "\"dwInstrumentIPAddress\"=hex:02,64,33,c6", 0},
      {"64-bit", "\"dwInstrumentIPAddress\"=hex(b):02,64,33,c6,00,00,00,00", 0},
      {"a short number", "\"dwInstrumentIPAddress\"=hex(4):02,64", 0},
      {"a long number", "\"dwInstrumentIPAddress\"=hex(4):02,64,33,c6,00", 0},
  };
  for (const AddressCase& c : cases) {
    Put(kHeader + (c.line.empty() ? "" : c.line + "\r\n"));
    Read();
    EXPECT_EQ(link_.instrumentAddress(), c.expected) << c.what;
    EXPECT_EQ(Name(), "{none}") << c.what;
  }
}

TEST_F(SettingsStore, WithoutAReadableKeyTheLinkKeepsItsIdentity) {
  // In each of these files the read stops before it assigns anything: no file, only another key, a
  // line that is not registry syntax, a continuation backslash at the end, the older REGEDIT4
  // header, and a header cut at 60 bytes. The old values must stay even where a valid name line
  // comes before the fault.
  const std::vector<std::optional<std::string>> files = {
      std::nullopt,  // no file at all
      std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n"),
      std::string(kHeader) + "\"strInstrumentName\"=\"QX1\"\r\nnot a registry line\r\n",
      std::string(kHeader) + "\"strInstrumentName\"=\"QX1\"\r\n\"dwInstrumentIPAddress\"=hex:01,\\\r\n",
      std::string(
          "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n\"strInstrumentName\"=\"QX1\"\r\n"),
      std::string(kHeader).substr(0, 60),
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Removing first makes the nullopt entry really mean no file, since the iteration before left
    // one behind.
    fs::remove(File());
    if (files[i]) Put(*files[i]);
    Read();
    EXPECT_EQ(Name(), kOldName) << "file " << i;
    EXPECT_EQ(Host(), kOldHost) << "file " << i;
    EXPECT_EQ(link_.instrumentAddress(), kOldAddress) << "file " << i;
  }
}

TEST_F(SettingsStore, ReadsAUtf16File) {
  const std::string text = std::string(kHeader) +
                           "\"strInstrumentName\"=\"QX1\"\r\n"
                           "\"strInstrumentHostName\"=\"qx1-lab\"\r\n"
                           "\"dwInstrumentIPAddress\"=dword:c6336402\r\n";
  // A little-endian byte order mark, then each ASCII byte followed by a zero byte, is UTF-16LE;
  // the store must read the same three values from it.
  std::string utf16 = "\xFF\xFE";
  for (const char c : text) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  Put(utf16);
  Read();
  EXPECT_EQ(Name(), "QX1");
  EXPECT_EQ(Host(), "qx1-lab");
  EXPECT_EQ(link_.instrumentAddress(), 0xc6336402u);
}

TEST_F(SettingsStore, WrittenAddressIsReadBackAndTheNamesStay) {
  const std::string names = "\"strInstrumentName\"=\"QX1\"\r\n\"strInstrumentHostName\"=\"qx1-lab\"\r\n";
  Put(kHeader + names);
  ilink::WriteInstrumentAddress(0xc6336402);
  // The first write appends the address as a dword line after the names, and the second replaces
  // that line rather than adding another.
  EXPECT_EQ(Get(), kHeader + names + "\"dwInstrumentIPAddress\"=dword:c6336402\r\n");
  ilink::WriteInstrumentAddress(0x0a000001);
  EXPECT_EQ(Get(), kHeader + names + "\"dwInstrumentIPAddress\"=dword:0a000001\r\n");
  Read();
  EXPECT_EQ(Name(), "QX1");
  EXPECT_EQ(Host(), "qx1-lab");
  EXPECT_EQ(link_.instrumentAddress(), 0x0a000001u);
}

TEST_F(SettingsStore, WritingCreatesTheKeyAndAFailureSaysWhy) {
  // With no file at all, the write creates the file and the key, reports stored, and gives an
  // empty problem.
  const ilink::SettingsWrite first = ilink::WriteInstrumentAddress(0xc6336402);
  EXPECT_TRUE(first.stored);
  EXPECT_EQ(first.problem, "");
  Read();
  EXPECT_EQ(link_.instrumentAddress(), 0xc6336402u);
  EXPECT_EQ(Name(), "{none}");

  const std::string unreadable = std::string(kHeader) + "junk\r\n";
  Put(unreadable);
  const ilink::SettingsWrite refused = ilink::WriteInstrumentAddress(1);
  EXPECT_FALSE(refused.stored);
  EXPECT_EQ(refused.problem, "the settings file " + File().string() +
                                 " is malformed at line 4 (not a registry line), so it is left as it is");
  EXPECT_EQ(Get(), unreadable);
}

// When the settings give no address, the read says which file it read and why, so that
// a failed connection can tell the person what to mend.
TEST_F(SettingsStore, TheReportSaysWhyNoAddressIsStored) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::string said;  // after "the settings file <path> "; empty: an address is stored
  } const cases[] = {
      {"an address", std::string(kHeader) + "\"dwInstrumentIPAddress\"=dword:c6336402\r\n", ""},
      {"no file", std::nullopt, "does not exist"},
      {"a bad line", std::string(kHeader) + "\"strInstrumentName\"=\"QX1\"\r\njunk\r\n",
       "is malformed at line 5 (not a registry line)"},
      {"over 1 MiB", std::string(kHeader) + std::string(1u << 20, ';'),
       "is larger than 1 MiB, more than settings ever need"},
      {"another key", "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n",
       "has no key [HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]"},
      {"no address value", std::string(kHeader) + "\"strInstrumentName\"=\"QX1\"\r\n",
       "has no dwInstrumentIPAddress"},
      {"address 0", std::string(kHeader) + "\"dwInstrumentIPAddress\"=dword:0\r\n",
       "has dwInstrumentIPAddress 0"},
      {"a string", std::string(kHeader) + "\"dwInstrumentIPAddress\"=\"198.51.100.2\"\r\n",
       "has dwInstrumentIPAddress as a string, not as a 32-bit number"},
      {"a short number", std::string(kHeader) + "\"dwInstrumentIPAddress\"=hex(4):02,64\r\n",
       "has dwInstrumentIPAddress as a number of 2 bytes, not as a 32-bit number"},
  };
  for (const Case& c : cases) {
    fs::remove(File());
    if (c.file) Put(*c.file);
    link_.SetInstrumentAddress(kOldAddress);
    const ilink::SettingsReport report = ilink::ReadInstrumentSettings(link_);
    EXPECT_EQ(report.source, "the settings file " + File().string()) << c.what;
    EXPECT_EQ(report.addressStored, c.said.empty()) << c.what;
    // DescribeMissingAddress joins the source, the reason and a fixed tail, and gives an empty
    // string when an address was stored.
    EXPECT_EQ(ilink::DescribeMissingAddress(report),
              c.said.empty() ? "" : report.source + " " + c.said + ", so no instrument address is stored")
        << c.what;
  }
}

}  // namespace
