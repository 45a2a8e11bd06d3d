// A lab: fifty instruments on one ordinary network (tests/support/lab.h), found by a list,
// by a search by name and fetched from by many runs at once, through tressel-fetch as a
// lab's scripts run it.
#include "tests/support/lab.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/wire/dotted_address.h"
#include "link/instrument_list.h"
#include "link/settings_store.h"
#include "link/udp_instrument_interface.h"
#include "platform/settings_backend.h"
#include "tests/support/fetch_program.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// One size for the suite's lab, for kPicked and for the count the list test expects, so the three
// cannot disagree.
constexpr int kLabSize = 50;

// tressel-fetch in the lab's host namespace, each run with a folder of its own (its
// settings, its stderr), so that many can run at once.
class FetchInLab {
 public:
  // Each FetchInLab gets its own FetchProgram in the lab's host namespace, with XDG_CONFIG_HOME
  // set to folder/config, so runs made from different folders never share a settings file.
  FetchInLab(const testnet::Lab& lab, const fs::path& folder)
      : folder_(folder),
        program_(std::make_unique<testfetch::FetchProgram>(
            lab.hostNamespace(), testnet::Environment{{"XDG_CONFIG_HOME", (folder / "config").string()}})) {
    // The config folder exists before any run, so a run's settings are written under it rather
    // than elsewhere.
    fs::create_directories(folder_ / "config");
  }
  // Returns as soon as the program has started; pair it with Finish. This is what lets many runs
  // be started before any is collected.
  std::unique_ptr<testnet::Process> Start(const std::vector<std::string>& args) {
    return program_->Start(args);
  }
  testfetch::Run Finish(testnet::Process& fetch) { return program_->Finish(fetch); }
  // Starts a run and waits for it, in one call.
  testfetch::Run operator()(const std::vector<std::string>& args) { return (*program_)(args); }
  // Settings as the instrument's other software leaves them: a name and an address.
  void StoreSettings(const std::string& name, std::uint32_t address) {
    // Writes in the registry-export text form, with CRLF line ends, into the folder the run's
    // XDG_CONFIG_HOME points at.
    fs::create_directories(folder_ / "config" / "Norvale");
    // Eight hex digits and the terminating zero.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", address);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any run reads it.
    std::ofstream(folder_ / "config" / "Norvale" / "Ardo.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
        << "\"strInstrumentName\"=\"" << name << "\"\r\n"
        << "\"dwInstrumentIPAddress\"=dword:" << hex << "\r\n";
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  // Held through a pointer, so moving a FetchInLab (as push_back into the vector of runs does)
  // moves only the pointer.
  std::unique_ptr<testfetch::FetchProgram> program_;
};

// The public kSize and SimArgs are what the suite's lab is built from, reached through lab().
class LabOfFifty : public testnet::LabSuite<LabOfFifty> {
 public:  // what the lab of the suite is made of
  static constexpr int kSize = kLabSize;
  static testnet::Lab::SimArgs SimArgs() { return testnet::SampleLogsReadySoon(); }

 protected:
  // Each distinct name gives a separate folder under dir_; calling it twice with one name would
  // share settings and output.
  FetchInLab Fetch(const std::string& name) { return FetchInLab(lab(), dir_.path() / name); }

  // Root of every run's folder.
  testnet::TempDir dir_;
};

// The first, the middle and the last instrument of the lab.
const int kPicked[] = {1, kLabSize / 2, kLabSize};

std::string ConnectedLine(const testnet::LabInstrument& instrument) {
  return "Connected to " + instrument.name + " at " + ilink::DottedText(instrument.address) + " - ";
}

TEST_F(LabOfFifty, TheListHoldsEveryInstrumentAndSaysItIsComplete) {
  FetchInLab fetch = Fetch("list");
  const testfetch::Run run = fetch({"--list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  // nlohmann::json::parse throws on output that is not JSON, which fails the test.
  const nlohmann::json list = nlohmann::json::parse(run.out);
  EXPECT_EQ(list["complete"], true);
  EXPECT_EQ(list["senders_not_kept"], 0);
  std::set<std::string> names;
  for (const auto& item : list["instruments"]) {
    const std::string name = item["name"];
    names.insert(name);
    // Skips a two-character prefix and reads the number, e.g. "QX7" gives 7; std::stoi throws if
    // no digits follow.
    const int k = std::stoi(name.substr(2));
    ASSERT_GE(k, 1);
    ASSERT_LE(k, kLabSize);
    EXPECT_EQ(item["address"], ilink::DottedText(lab().instrument(k).address)) << name;
    EXPECT_EQ(item["host_name"], lab().instrument(k).hostName) << name;
  }
  // The set removes repeated names, so fifty entries here with every number in range means fifty
  // distinct names.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kLabSize)) << run.out;
}

TEST_F(LabOfFifty, AnyInstrumentIsFoundByTheNameGiven) {
  // A fresh folder per instrument, so no run sees settings left by the one before.
  for (const int k : kPicked) {
    FetchInLab fetch = Fetch("named-" + std::to_string(k));
    const testfetch::Run run = fetch({"--instrument", lab().instrument(k).name, "--info"});
    EXPECT_EQ(run.exitCode, 0) << lab().instrument(k).name << ": " << run.Both();
    // rfind at position 0 returns 0 only when stdout begins with the connected line.
    EXPECT_EQ(run.out.rfind(ConnectedLine(lab().instrument(k)), 0), 0u) << run.Both();
  }
}

TEST_F(LabOfFifty, AnyInstrumentIsFoundAgainWhenTheSettingsAddressIsStale) {
  for (const int k : kPicked) {
    FetchInLab fetch = Fetch("stale-" + std::to_string(k));
    // An address in the lab's subnet that no instrument has.
    fetch.StoreSettings(lab().instrument(k).name, ilink::Ipv4Address(198, 51, 100, 254));
    const testfetch::Run run = fetch({"--info"});
    EXPECT_EQ(run.exitCode, 0) << lab().instrument(k).name << ": " << run.Both();
    EXPECT_EQ(run.out.rfind(ConnectedLine(lab().instrument(k)), 0), 0u) << run.Both();
    // The address found is written back, as the dialog does.
    const std::string stored = testfiles::ReadFile(fetch.folder() / "config" / "Norvale" / "Ardo.reg");
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", lab().instrument(k).address);
    EXPECT_NE(stored.find(std::string("dword:") + hex), std::string::npos) << stored;
  }
}

TEST_F(LabOfFifty, ANameNotFoundNamesTheInstrumentOfTheSameNameInAnotherCase) {
  FetchInLab fetch = Fetch("case");
  // A lower-case name for an instrument named "QX7"; exact matching must not accept it.
  const testfetch::Run run = fetch({"--instrument", "qx7", "--info", "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.Both();
  const nlohmann::json report = nlohmann::json::parse(run.out);
  // value() yields "" when "detail" is missing, so the find below fails instead of throwing.
  const std::string detail = report.value("detail", "");
  EXPECT_NE(detail.find("\"QX7\" at 198.51.100.8 answered: the names differ in case"), std::string::npos)
      << detail;
}

TEST_F(LabOfFifty, TwentyRunsAtOnceEachSaveTheirOwnInstrumentsArchive) {
  constexpr int kRuns = 20;
  std::vector<FetchInLab> fetches;
  // Reserving stops reallocation while the vector is filled.
  fetches.reserve(kRuns);
  for (int k = 1; k <= kRuns; ++k) fetches.push_back(Fetch("run-" + std::to_string(k)));
  std::vector<std::unique_ptr<testnet::Process>> running;
  for (int k = 1; k <= kRuns; ++k) {
    FetchInLab& fetch = fetches[static_cast<std::size_t>(k - 1)];
    const fs::path out = fetch.folder() / "out/";
    fs::create_directories(out);
    // All twenty are started before any is waited for, so they run at the same time.
    running.push_back(fetch.Start({"--instrument", lab().instrument(k).name, "--output", out.string()}));
    ASSERT_TRUE(running.back()->started()) << running.back()->error();
  }
  // Collected in start order; index k - 1 matches both vectors.
  for (int k = 1; k <= kRuns; ++k) {
    const auto i = static_cast<std::size_t>(k - 1);
    const testfetch::Run run = fetches[i].Finish(*running[i]);
    const std::string& name = lab().instrument(k).name;
    ASSERT_EQ(run.exitCode, 0) << name << ": " << run.Both();
    // stdout holds the saved archive's path; trailing newlines are stripped before it is used as a
    // path.
    std::string path = run.out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    // The file name must begin with the instrument's name and a dash.
    EXPECT_EQ(fs::path(path).filename().string().rfind(name + "-", 0), 0u) << path;
    const std::string served = testfiles::ReadFile(lab().instrument(k).state / "archive.zip");
    // Checked first so the comparison below cannot pass with two empty files.
    EXPECT_FALSE(served.empty()) << name;
    // Byte-for-byte equal to the archive that instrument's simulator serves from its state folder.
    EXPECT_TRUE(testfiles::ReadFile(path) == served) << name << ": the archive differs from the one served";
  }
}

// A hundred instruments: the search by name of the link itself, for a named instrument
// and for the settings' one, finds the first, the middle and the last within its window.
class LabOfAHundred : public testnet::LabSuite<LabOfAHundred> {
 public:  // what the lab of the suite is made of
  static constexpr int kSize = 100;
  // Default simulator arguments.
  static testnet::Lab::SimArgs SimArgs() { return {}; }

 protected:
  void SetUp() override {
    LabSuite::SetUp();
    // A skipped or failed LabSuite setup leaves no lab to enter.
    if (IsSkipped() || HasFatalFailure()) return;
    // The test thread itself moves into the host namespace, because the link is made in-process,
    // not through tressel-fetch.
    ASSERT_TRUE(lab_->EnterHost());
  }
  void TearDown() override {
    // lab_ can be null when SetUp stopped early; the thread is returned only when there is a lab.
    if (lab_ != nullptr) lab_->LeaveHost();
  }
};

TEST_F(LabOfAHundred, EverySearchFindsTheFirstTheMiddleAndTheLast) {
  testnet::TempDir config;
  // Settings written and read below stay in this temporary folder.
  testnet::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  for (const int k : {1, kSize / 2, kSize}) {
    const testnet::LabInstrument& instrument = lab_->instrument(k);
    {
      // Inner scope: this link is destroyed before the settings are written and a second link is
      // made.
      auto link = ilink::CreateUdpLink();
      ASSERT_NE(link, nullptr);
      EXPECT_TRUE(link->LocateNamed(instrument.name)) << instrument.name;
      EXPECT_EQ(link->instrumentAddress(), instrument.address) << instrument.name;
    }
    // Each byte of the name is widened on its own into the UTF-16 string; each pass overwrites the
    // name stored by the one before.
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(std::u16string(instrument.name.begin(),
                                                                                  instrument.name.end()))));
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    // No name is passed: LocateByName takes it from the settings just written.
    EXPECT_TRUE(ilink::LocateByName(*link)) << "the settings' search for " << instrument.name;
    EXPECT_EQ(link->instrumentAddress(), instrument.address) << instrument.name;
  }
}

}  // namespace

// The fixture itself: made and removed whole.
TEST(LabFixture, RemovesEveryNamespaceItMade) {
  // A non-empty text is the reason the lab cannot be made here; the test is skipped with it.
  const std::string skip = testnet::LabShortfall(3);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string host;
  {
    testnet::Lab lab(3, ARDO_SIM_PATH);
    ASSERT_TRUE(lab.ok()) << lab.error();
    // Kept past the scope so the names can be checked after the lab is destroyed.
    host = lab.hostNamespace();
    EXPECT_TRUE(fs::exists("/run/netns/" + host));
    EXPECT_TRUE(fs::exists("/run/netns/" + lab.instrument(3).ns));
  }
  // Drops the last two characters of the host namespace, e.g. "trs-123-0-h" gives the stem
  // "trs-123-0".
  const std::string stem = host.substr(0, host.size() - 2);
  for (const auto& entry : fs::directory_iterator("/run/netns")) {
    // No namespace whose name begins with the stem and a dash may survive the lab.
    EXPECT_NE(entry.path().filename().string().rfind(stem + "-", 0), 0u) << entry.path();
  }
}
