// Choosing the instrument with tressel-fetch on a network that holds two (two ardo-sims on
// one veth pair, each bound to an address of its own): --list, --instrument found and not
// found, --address; and that a run with either choice leaves the shared settings exactly
// as the instrument's other software wrote them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"

namespace {

namespace fs = std::filesystem;

// True when part occurs anywhere in text; an empty part always matches, since find of an empty
// string returns 0.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits text at each '\n' and drops the newline. A last piece with no newline after it is
// dropped, so "a\nb" gives only {"a"}, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start moves past each newline found, and the loop stops at the first search that finds none.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Two simulators share one network and are reached from the host side of the pair. The second
// instrument address is added once per suite. Each test gets its own settings folder, state
// folders and output folder, and starts its simulators only through StartBoth.
class FetchChoose : public testnet::OrdinaryNetworkFixture {
 protected:
  // The extra address is added only when the pair is usable. SetUp then fails each test that would
  // run without it, so no simulator is started on an address that is missing.
  static void SetUpTestSuite() {
    OrdinaryNetworkFixture::SetUpTestSuite();
    if (PairUsable()) secondAddress_ = pair().AddInstrumentAddress("198.51.100.3/24");
  }
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    // Nothing more is set up once the base fixture has skipped or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(secondAddress_);
    // The fetch program gets the same XDG_CONFIG_HOME as the simulators, so all of them read and
    // write the one settings file under config_.
    fetch_ = std::make_unique<testfetch::FetchProgram>(pair(), Env());
  }
  void TearDown() override {
    // The simulators and the program are released before the base fixture tears down the network
    // pair they run on.
    qx1_.reset();
    qx2_.reset();
    fetch_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  // QX1 at .2 is the instrument of the settings (it registers itself there); QX2 at .3
  // shares the network and is in no settings.
  void StartBoth() {
    // Only QX1 registers and names a paired host. It alone is in the settings, and its list line
    // carries desk-1 where QX2's carries "-".
    qx1_ = Sim("QX1", "198.51.100.2", {"--register", "--paired-host", "desk-1"});
    qx2_ = Sim("QX2", "198.51.100.3", {});
    ASSERT_TRUE(qx1_ && qx2_);
    // --register writes before "ready": the settings are as the other software left them.
    settings_ = testfiles::ReadFile(SettingsFile());
    ASSERT_TRUE(Contains(settings_, "QX1")) << settings_;
  }
  std::unique_ptr<testnet::Process> Sim(const std::string& name, const std::string& address,
                                        std::vector<std::string> extra) {
    // Each simulator binds only its own address, answers broadcast searches, keeps its state in
    // its own folder, serves 2 sample logs and is ready at once (0 prepare seconds). It counts
    // each request by key in its own stats file, which Stat reads.
    std::vector<std::string> args = {"--name",
                                     name,
                                     "--host-name",
                                     name + "-lab",
                                     "--bind",
                                     address,
                                     "--hear-broadcasts",
                                     "--state",
                                     State(name).string(),
                                     "--sample-logs",
                                     "2",
                                     "--prepare-seconds",
                                     "0",
                                     "--stats",
                                     Stats(name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The state folder must exist before start, since only its path is passed.
    fs::create_directories(State(name));
    std::string error;
    auto sim = testnet::StartSimulator(pair(), args, Env(), &error);
    // EXPECT rather than ASSERT, because this method returns a value; a null result is then caught
    // by the ASSERT_TRUE in StartBoth.
    EXPECT_NE(sim, nullptr) << error;
    return sim;
  }

  testnet::Environment Env() const { return {{"XDG_CONFIG_HOME", config_.path().string()}}; }
  fs::path SettingsFile() const { return config_.path() / "Norvale" / "Ardo.reg"; }
  fs::path State(const std::string& name) const { return dir_.path() / name; }
  fs::path Stats(const std::string& name) const { return dir_.path() / (name + ".stats"); }
  // A key missing from the stats file reads as empty and becomes "0", so a request that was never
  // made compares equal to "0".
  std::string Stat(const std::string& name, const std::string& key) const {
    const std::string value = testfiles::ReadKeyValues(Stats(name))[key];
    return value.empty() ? "0" : value;
  }
  fs::path Out(const std::string& name) const { return out_.path() / name; }

  // Static inline, because the static SetUpTestSuite sets it; it stays false when the pair is
  // unusable.
  static inline bool secondAddress_ = false;
  testnet::TempDir config_, dir_, out_;
  std::string settings_;
  std::unique_ptr<testnet::Process> qx1_, qx2_;
  std::unique_ptr<testfetch::FetchProgram> fetch_;
};

// Each list line holds name, host name, address, paired host or "-", and the adapter with its own
// address, tab separated and in that order.
TEST_F(FetchChoose, ListShowsBothInstrumentsOneLineEach) {
  StartBoth();
  auto run = (*fetch_)({"--list"});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  const auto lines = Lines(run.out);
  const std::string adapter = pair().hostInterface() + " (198.51.100.1)";
  EXPECT_EQ(lines, (std::vector<std::string>{"QX1\tQX1-lab\t198.51.100.2\tdesk-1\t" + adapter,
                                             "QX2\tQX2-lab\t198.51.100.3\t-\t" + adapter}))
      << run.Both();
  // The count sentence goes to stderr, so stdout carries only the list lines.
  EXPECT_TRUE(Contains(run.err, "2 instruments answered on 1 wired adapter.")) << run.err;

  run = (*fetch_)({"--list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["outcome"]["word"], "listed");
  ASSERT_EQ(json["instruments"].size(), 2u);
  EXPECT_EQ(json["instruments"][0]["name"], "QX1");
  EXPECT_EQ(json["instruments"][0]["paired_host"], "desk-1");
  EXPECT_EQ(json["instruments"][1]["name"], "QX2");
  EXPECT_EQ(json["instruments"][1]["address"], "198.51.100.3");
  EXPECT_EQ(json["instruments"][1]["adapter"]["description"], pair().hostInterface());
  EXPECT_EQ(testfiles::ReadFile(SettingsFile()), settings_);
}

TEST_F(FetchChoose, ListWithNoInstrumentIsAnEmptyAnswer) {
  // Without StartBoth no simulator runs. The answer is empty but still exit 0, and the JSON still
  // names the one adapter that was searched.
  auto run = (*fetch_)({"--list"});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Contains(run.err, "No instrument answered on 1 wired adapter.")) << run.err;
  run = (*fetch_)({"--list", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["instruments"], nlohmann::json::array());
  EXPECT_EQ(json["adapters"].size(), 1u);
}

TEST_F(FetchChoose, InstrumentByNameFetchesFromThatOneAndLeavesTheSettings) {
  StartBoth();
  // Chosen by name, only QX2 serves the download. QX1's zero login count shows that the settings'
  // instrument was never contacted.
  const auto run = (*fetch_)({"--instrument", "QX2", "--json", "--output", Out("qx2.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["instrument"]["name"], "QX2");
  EXPECT_EQ(json["instrument"]["address"], "198.51.100.3");
  EXPECT_EQ(json["log_files"], 2);
  EXPECT_EQ(Stat("QX2", "downloads_completed"), "1");
  EXPECT_EQ(Stat("QX1", "login"), "0") << "the instrument of the settings was not asked";
  EXPECT_EQ(testfiles::ReadFile(SettingsFile()), settings_) << "byte for byte as the other software wrote it";
}

TEST_F(FetchChoose, AnInstrumentThatNoOneAnswersForIsExitOne) {
  StartBoth();
  // QX9 is no simulator's name. The run ends with exit 1, nothing on stdout, no file in the output
  // folder, and no login on either simulator.
  const auto run = (*fetch_)({"--instrument", "QX9", "--output", Out("qx9.zip").string()});
  EXPECT_EQ(run.exitCode, 1) << run.Both();
  EXPECT_TRUE(Contains(run.err, "Can't connect to instrument.")) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(testfiles::FolderNames(out_.path()), std::vector<std::string>{});
  EXPECT_EQ(Stat("QX1", "login"), "0");
  EXPECT_EQ(Stat("QX2", "login"), "0");
  EXPECT_EQ(testfiles::ReadFile(SettingsFile()), settings_);
}

TEST_F(FetchChoose, AnAddressIsReachedWithoutDiscovery) {
  StartBoth();
  // The login presents --instrument's name, else the settings' (QX1's), which QX2 refuses.
  auto run = (*fetch_)(
      {"--address", "198.51.100.3", "--instrument", "QX2", "--output", Out("qx2.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(run.out, Out("qx2.zip").string() + "\n");
  EXPECT_EQ(testfiles::EntriesIn(Out("qx2.zip")), 2);
  EXPECT_EQ(Stat("QX2", "downloads_completed"), "1");
  // Without --instrument the login presents the settings' name. QX2 refuses it, which is counted
  // once as login_refused.
  run = (*fetch_)({"--address", "198.51.100.3", "--output", Out("settings-name.zip").string()});
  EXPECT_EQ(run.exitCode, 1) << run.Both();
  EXPECT_EQ(Stat("QX2", "login_refused"), "1");
  // .2 holds QX1, the settings' own instrument, so the default name is accepted there.
  run = (*fetch_)({"--address", "198.51.100.2", "--output", Out("qx1.zip").string()});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(Stat("QX1", "downloads_completed"), "1");
  // Zero discover, locate and probe counts on both simulators show that --address skipped every
  // kind of search.
  for (const char* sim : {"QX1", "QX2"}) {
    EXPECT_EQ(Stat(sim, "discover"), "0") << sim;
    EXPECT_EQ(Stat(sim, "locate"), "0") << sim;
    EXPECT_EQ(Stat(sim, "probe"), "0") << sim;
  }
  EXPECT_EQ(testfiles::ReadFile(SettingsFile()), settings_);
}

}  // namespace
