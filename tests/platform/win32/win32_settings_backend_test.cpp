// The settings backend over the real registry. Every value type travels both ways with
// its bytes unchanged, and is stored under the registry type that the instrument's other
// software reads (checked with the registry's own calls, not through the backend).
//
// The tests that read the instrument's own key write into it; they run only where the
// registry is a private one (the Wine lane sets TRESSEL_TEST_PRIVATE_REGISTRY=1), never
// against a real user's settings.
#include "platform/settings_backend.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "link/instrument_interface.h"
#include "link/settings_store.h"
#include "platform/random.h"
#include "tests/support/scripted_link.h"

namespace {

using platform::SettingsKey;
using platform::SettingsValue;
using platform::SettingsValueType;

// Widens each char on its own, which maps only ASCII text correctly; every key and value name
// passed here is ASCII.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

SettingsValue Value(SettingsValueType type, std::vector<std::uint8_t> data) {
  return SettingsValue{type, std::move(data)};
}

// Lays out each UTF-16 unit low byte first, so 0x0141 becomes 41 01. By default it ends with a
// two-byte zero terminator, the layout a REG_SZ value holds.
std::vector<std::uint8_t> Utf16(const std::u16string& text, bool terminator = true) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// A key of its own under HKEY_CURRENT_USER\Software, removed afterwards.
class RegistryBackend : public ::testing::Test {
 protected:
  // Gives each test a key of its own, named from six random bytes. Only the low four bits of each
  // byte are used, so the name gains six hex digits.
  void SetUp() override {
    std::uint8_t bytes[6] = {};
    ASSERT_TRUE(platform::StrongRandomBytes(bytes, sizeof bytes));
    key_ = "Software\\TresselTest\\Key";
    for (const std::uint8_t b : bytes) key_ += "0123456789abcdef"[b & 15];
  }
  // Deletes the whole tree and ignores the result, so it also works when the test never created
  // the key.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, Wide(key_).c_str()); }

  // The registry's own view of a value: its type and bytes, exactly as stored.
  bool Raw(const std::string& name, DWORD* type, std::vector<std::uint8_t>* data) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(key_).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    bool ok = RegQueryValueExW(key, Wide(name).c_str(), nullptr, type, nullptr, &size) == ERROR_SUCCESS;
    data->assign(size, 0);
    if (ok && size > 0) {
      ok = RegQueryValueExW(key, Wide(name).c_str(), nullptr, type, data->data(), &size) == ERROR_SUCCESS;
      data->resize(size);
    }
    RegCloseKey(key);
    return ok;
  }

  std::string key_;
};

struct TypeCase {
  const char* name;
  SettingsValue value;
  // The type the registry itself must report for the value, checked through Raw rather than
  // through the backend.
  DWORD registryType;
};

TEST_F(RegistryBackend, EveryValueTypeIsStoredUnderItsRegistryTypeAndReadBackUnchanged) {
  const TypeCase cases[] = {
      {"strPlain", Value(SettingsValueType::kString, Utf16(u"QX1 \u00e9\u0100")), REG_SZ},
      {"strExpand", Value(SettingsValueType::kExpandString, Utf16(u"%USERPROFILE%\\logs")), REG_EXPAND_SZ},
      {"strMulti",
       Value(SettingsValueType::kMultiString,
             [] {
               // Each string carries its own terminator, and one extra empty terminator closes the
               // list.
               auto bytes = Utf16(u"first");
               const auto second = Utf16(u"second");
               bytes.insert(bytes.end(), second.begin(), second.end());
               bytes.insert(bytes.end(), {0, 0});
               return bytes;
             }()),
       REG_MULTI_SZ},
      {"dwLittle", Value(SettingsValueType::kDword, {0x02, 0x64, 0x33, 0xc6}), REG_DWORD},
      {"dwBig", Value(SettingsValueType::kDwordBigEndian, {0xc6, 0x33, 0x64, 0x02}), REG_DWORD_BIG_ENDIAN},
      {"binBytes", Value(SettingsValueType::kBinary, {0x00, 0xff, 0x10, 0x80, 0x7f}), REG_BINARY},
      {"binEmpty", Value(SettingsValueType::kBinary, {}), REG_BINARY},
      {"qwNumber", Value(SettingsValueType::kQword, {1, 2, 3, 4, 5, 6, 7, 8}), REG_QWORD},
  };
  // All values are written before the key is opened for reading, so a single opened key serves
  // every read.
  for (const auto& c : cases) ASSERT_TRUE(SettingsKey::Write(key_, c.name, c.value)) << c.name;

  const auto key = SettingsKey::OpenForReading(key_);
  ASSERT_TRUE(key.has_value());
  for (const auto& c : cases) {
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> raw;
    ASSERT_TRUE(Raw(c.name, &type, &raw)) << c.name;
    EXPECT_EQ(type, c.registryType) << c.name;
    // The stored bytes must equal the bytes given to Write, so the backend passes data through
    // without converting it.
    EXPECT_EQ(raw, c.value.data) << c.name;

    const auto read = key->Read(c.name);
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->type, c.value.type) << c.name;
    EXPECT_EQ(read->data, c.value.data) << c.name;
  }
}

TEST_F(RegistryBackend, ValuesWrittenByOtherSoftwareAreReadAsTheRegistryHoldsThem) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key_).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const wchar_t name[] = L"qx1-lab";
  // sizeof name includes the terminating L'\0', which matches what Utf16 appends.
  RegSetValueExW(key, L"strInstrumentHostName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
  const DWORD address = 0xc6336402;
  RegSetValueExW(key, L"dwInstrumentIPAddress", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&address),
                 sizeof address);
  // A type the settings do not know is left out rather than misread.
  RegSetValueExW(key, L"linkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(name), sizeof name);
  RegCloseKey(key);

  const auto opened = SettingsKey::OpenForReading(key_);
  ASSERT_TRUE(opened.has_value());
  const auto host = opened->Read("strInstrumentHostName");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->type, SettingsValueType::kString);
  EXPECT_EQ(host->data, Utf16(u"qx1-lab"));
  // Names compare as the registry compares them: without regard to case.
  const auto number = opened->Read("DWINSTRUMENTIPADDRESS");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->type, SettingsValueType::kDword);
  // 0xc6336402 stored as REG_DWORD reads back low byte first, as 02 64 33 c6.
  EXPECT_EQ(number->data, (std::vector<std::uint8_t>{0x02, 0x64, 0x33, 0xc6}));
  // A value of an unknown registry type and a name that does not exist both read as an empty
  // optional.
  EXPECT_FALSE(opened->Read("linkValue").has_value());
  EXPECT_FALSE(opened->Read("strInstrumentName").has_value());
}

TEST_F(RegistryBackend, AMissingKeyCannotBeOpenedAndWritingCreatesIt) {
  EXPECT_FALSE(SettingsKey::OpenForReading(key_).has_value());
  // An empty path means the settings live in the registry rather than in a file.
  EXPECT_TRUE(SettingsKey::FileFor(key_).empty());  // the registry, not a file
  ASSERT_TRUE(SettingsKey::Write(key_, "dwInstrumentIPAddress", platform::DwordValue(0x7f000001)));
  const auto key = SettingsKey::OpenForReading(key_);
  ASSERT_TRUE(key.has_value());
  // DwordValue(0x7f000001) is stored low byte first, as 01 00 00 7f.
  EXPECT_EQ(key->Read("dwInstrumentIPAddress")->data, (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x7f}));
  // A second write replaces the value and keeps the others.
  ASSERT_TRUE(SettingsKey::Write(key_, "strInstrumentName", platform::StringValue(u"QX1")));
  // Overwrites the address and must leave strInstrumentName in place.
  ASSERT_TRUE(SettingsKey::Write(key_, "dwInstrumentIPAddress", platform::DwordValue(0xc6336402)));
  const auto again = SettingsKey::OpenForReading(key_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Read("dwInstrumentIPAddress")->data, (std::vector<std::uint8_t>{0x02, 0x64, 0x33, 0xc6}));
  EXPECT_EQ(again->Read("strInstrumentName")->data, Utf16(u"QX1"));
}

TEST_F(RegistryBackend, KeyPathsAndNamesThatCannotBeRegistryNamesAreRefused) {
  // An empty path, a path with a leading backslash, and a value name that is not valid UTF-8 are
  // all refused.
  EXPECT_FALSE(SettingsKey::OpenForReading("").has_value());
  EXPECT_FALSE(SettingsKey::Write("", "x", platform::DwordValue(1)));
  EXPECT_FALSE(SettingsKey::Write("\\Software\\TresselTest", "x", platform::DwordValue(1)));
  EXPECT_FALSE(SettingsKey::Write(key_, std::string("bad\xff", 4), platform::DwordValue(1)));  // not UTF-8
}

// The registry's counterpart of a settings file that is a symbolic link: a key that is a
// registry link. Opening a key follows a link unless asked not to, so a write lands in
// the target key, where software that reads the target sees it, and the link stays.
TEST_F(RegistryBackend, AKeyThatIsARegistryLinkIsWrittenThroughToItsTarget) {
  // The target sits beside the link key, under the same randomly named parent.
  const std::string target = key_ + "Target";
  HANDLE token = nullptr;
  // A registry link names its target by a full native path that contains the user's SID, so the
  // SID is read from the process token.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<std::uint8_t> user(512);
  DWORD size = 0;
  // 512 bytes is the buffer offered for the TOKEN_USER result; the call fails if it needs more.
  const BOOL got = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  CloseHandle(token);
  ASSERT_TRUE(got);
  wchar_t* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
  const std::wstring destination = L"\\Registry\\User\\" + std::wstring(sid) + L"\\" + Wide(target);
  // ConvertSidToStringSidW allocates the string, and the string is released with LocalFree once it
  // has been copied.
  LocalFree(sid);

  // The target and the folder above both keys are ordinary keys: a key made volatile
  // would make its missing parents volatile too, and no ordinary key could then be made
  // below them. Only the link is volatile, so that it goes with the session.
  HKEY made = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(target).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &made, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(made);
  HKEY link = nullptr;
  // REG_OPTION_CREATE_LINK makes this key a link, and REG_OPTION_VOLATILE keeps it only for the
  // session.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key_).c_str(), 0, nullptr,
                            REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS | KEY_CREATE_LINK,
                            nullptr, &link, nullptr),
            ERROR_SUCCESS);
  // The link's target goes in the SymbolicLinkValue value as REG_LINK data, measured without a
  // terminator.
  ASSERT_EQ(RegSetValueExW(link, L"SymbolicLinkValue", 0, REG_LINK,
                           reinterpret_cast<const BYTE*>(destination.data()),
                           static_cast<DWORD>(destination.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(link);

  std::string why;
  ASSERT_TRUE(SettingsKey::Write(key_, "dwInstrumentIPAddress", platform::DwordValue(0xc6336402), &why)) << why;
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD value_size = sizeof value;
  // The value is read directly from the target key, so its presence proves the write went through
  // the link.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, Wide(target).c_str(), L"dwInstrumentIPAddress", RRF_RT_ANY, &type,
                         &value, &value_size),
            ERROR_SUCCESS)
      << "the value is in the target key";
  EXPECT_EQ(value, 0xc6336402u);
  HKEY still = nullptr;
  // REG_OPTION_OPEN_LINK opens the link key itself rather than following it to the target.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Wide(key_).c_str(), REG_OPTION_OPEN_LINK, KEY_READ, &still),
            ERROR_SUCCESS);
  DWORD link_type = REG_NONE;
  EXPECT_EQ(RegQueryValueExW(still, L"SymbolicLinkValue", nullptr, &link_type, nullptr, nullptr), ERROR_SUCCESS)
      << "the link is still a link";
  EXPECT_EQ(link_type, static_cast<DWORD>(REG_LINK));
  RegCloseKey(still);
  // Reading through the backend follows the link too, and finds the value just written.
  const auto opened = SettingsKey::OpenForReading(key_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Read("dwInstrumentIPAddress")->data, platform::DwordValue(0xc6336402).data);
  // Removes the target here, because TearDown deletes only key_.
  RegDeleteTreeW(HKEY_CURRENT_USER, Wide(target).c_str());
}

TEST_F(RegistryBackend, AReadOfAMissingKeySaysWhichKeyAndWhy) {
  platform::SettingsReadReport report;
  EXPECT_FALSE(SettingsKey::OpenForReading(key_, &report).has_value());
  // The report names the full key, with its root, as the source, and states the problem in words.
  EXPECT_EQ(report.source, "the registry key HKEY_CURRENT_USER\\" + key_);
  EXPECT_EQ(report.problem, "does not exist");
  std::string why;
  // Even a write refused for its empty path fills in the reason.
  EXPECT_FALSE(SettingsKey::Write("", "x", platform::DwordValue(1), &why));
  EXPECT_FALSE(why.empty());
}

using IdentityOnlyLink = testlink::IdentityLink;

// The instrument's key itself, through the link's settings store.
class InstrumentKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips unless the variable is exactly "1", because these tests write and delete the
    // instrument's own key.
    const char* private_registry = std::getenv("TRESSEL_TEST_PRIVATE_REGISTRY");
    if (private_registry == nullptr || std::string(private_registry) != "1") {
      GTEST_SKIP()
          << "writes the instrument's own settings key: runs only in a private registry (the Wine lane)";
    }
    // Starts from a missing key, so no earlier values affect the read.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Norvale\\Ardo");
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Norvale\\Ardo"); }
  // Writes a value straight through the registry calls with any type and size, as other software
  // would.
  void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Norvale\\Ardo", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
  }
  // Gives the link known old values first, so each test can see which ones the read replaced.
  void Read() {
    link_.SetInstrumentName("old-name");
    link_.SetInstrumentHostName("old-host");
    link_.SetInstrumentAddress(0x01020304);
    ilink::ReadInstrumentSettings(link_);
  }
  // A null name is shown as "(none)".
  std::string Name() const { return link_.instrumentName() ? link_.instrumentName() : "(none)"; }
  IdentityOnlyLink link_;
};

TEST_F(InstrumentKey, NamesAndAddressFromTheRegistryAsTheOtherSoftwareStoresThem) {
  const std::wstring eighty(80, L'n');
  // The size counts the terminator: (80 + 1) * 2 = 162 bytes.
  Set(L"strInstrumentName", REG_SZ, eighty.c_str(), static_cast<DWORD>((eighty.size() + 1) * sizeof(wchar_t)));
  const wchar_t host[] = L"qx1-lab";
  Set(L"strInstrumentHostName", REG_SZ, host, sizeof host);
  const DWORD address = 0xc6336402;
  Set(L"dwInstrumentIPAddress", REG_DWORD, &address, sizeof address);
  Read();
  // The 80-character name comes back as its first 63 characters.
  EXPECT_EQ(Name(), std::string(63, 'n'));
  EXPECT_STREQ(link_.instrumentHostName(), "qx1-lab");
  EXPECT_EQ(link_.instrumentAddress(), 0xc6336402u);
}

TEST_F(InstrumentKey, OnlyAPlainStringIsANameAndOnlyALittleEndianNumberAnAddress) {
  const wchar_t name[] = L"QX1";
  // An expandable string is not taken as the name, even though it holds plain text.
  Set(L"strInstrumentName", REG_EXPAND_SZ, name, sizeof name);
  // A big-endian DWORD is not taken as the address, even though it holds a number.
  const DWORD big = 0x026433c6;
  Set(L"dwInstrumentIPAddress", REG_DWORD_BIG_ENDIAN, &big, sizeof big);
  Read();
  EXPECT_EQ(Name(), "{none}");
  EXPECT_STREQ(link_.instrumentHostName(), "{none}");
  EXPECT_EQ(link_.instrumentAddress(), 0u);
}

TEST_F(InstrumentKey, TheFoundAddressIsWrittenAsANumberAndTheNamesStay) {
  const wchar_t name[] = L"QX1";
  Set(L"strInstrumentName", REG_SZ, name, sizeof name);
  // Writes the address by itself; the name written just before must remain.
  ilink::WriteInstrumentAddress(0xa9fe0a02);
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Norvale\\Ardo", L"dwInstrumentIPAddress", RRF_RT_ANY,
                         &type, &value, &size),
            ERROR_SUCCESS);
  // The address is stored as a REG_DWORD holding the same number that was passed in.
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 0xa9fe0a02u);
  // Reading afterwards returns both the kept name and the new address.
  Read();
  EXPECT_EQ(Name(), "QX1");
  EXPECT_EQ(link_.instrumentAddress(), 0xa9fe0a02u);
}

}  // namespace
