// The program tressel itself, as a user and assistive technology meet it: started in the
// host namespace of a pair with ardo-sim as the instrument, on an X display (Xvfb), its
// windows read and its buttons pressed through AT-SPI (tests/gui/atspi-driver over a
// private session bus, tests/gui/run-with-atspi). Nothing of the program is replaced: the
// save prompt is Qt's own file dialog, and the archive lands where it offered to put it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each look starts a Python program, so the looks are this far apart.
constexpr auto kLook = 300ms;
constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(testing_limits::kProcess) * 3;

// One driver command; its answer without the line end, or nothing when the item is not
// there.
std::optional<std::string> Ask(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TRESSEL_ATSPI_DRIVER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (!testnet::RunProgram(argv, &output, 20s)) return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// Waits until the driver's answer satisfies `good`; the last answer.
std::string AskUntil(const std::vector<std::string>& args,
                     const std::function<bool(const std::string&)>& good) {
  std::string last = "(not there)";
  testwait::WaitUntil(
      [&] {
        const auto answer = Ask(args);
        if (answer) last = *answer;
        return answer && good(*answer);
      },
      kLimit, kLook);
  return last;
}

class AtspiDialog : public testnet::OrdinaryNetworkFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a display and a session bus: run through run-under-xvfb and run-with-atspi";
    }
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(home_.path() / "Documents");
  }
  void TearDown() override {
    if (tressel_) tressel_->Stop();
    sim_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  testnet::Environment Env() const {
    return {{"XDG_CONFIG_HOME", config_.path().string()},
            {"HOME", home_.path().string()},
            {"QT_QPA_PLATFORM", "xcb"}};
  }
  void StartSim(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--register", "--address", "198.51.100.2", "--state", state_.path().string(), "--sample-logs", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    sim_ = testnet::StartSimulator(pair(), args, {{"XDG_CONFIG_HOME", config_.path().string()}}, &error);
    ASSERT_NE(sim_, nullptr) << error;
  }
  void StartTressel() {
    tressel_ = std::make_unique<testnet::Process>(pair().hostNamespace(), TRESSEL_PATH,
                                                  std::vector<std::string>{}, Env());
    ASSERT_TRUE(tressel_->started()) << tressel_->error();
  }

  testnet::TempDir config_, state_, home_;
  std::unique_ptr<testnet::Process> sim_;
  std::unique_ptr<testnet::Process> tressel_;
};

TEST_F(AtspiDialog, ARetrievalThroughTheOfferedNameSaysWhatWasSaved) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--prepare-seconds", "2"}));
  ASSERT_NO_FATAL_FAILURE(StartTressel());
  // The dialog's two lines are its first two text items.
  EXPECT_EQ(AskUntil({"text", "text", "1"}, [](const std::string& t) { return t == "Connected"; }), "Connected")
      << tressel_->Output();
  EXPECT_EQ(Ask({"text", "text", "0"}).value_or(""), "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]");
  EXPECT_EQ(Ask({"enabled", "Include Previously Uploaded Logs"}).value_or(""), "yes");

  ASSERT_TRUE(Ask({"press", "Get Log Files"}));
  // Qt's save dialog, with the default name filled in.
  const std::regex offered(R"(QX1-\d{8}-\d{6}\.zip)");
  std::string name;
  testwait::WaitUntil(
      [&] {
        for (int i = 0; i < 8; ++i) {
          const auto text = Ask({"text", "text", std::to_string(i)});
          if (text && std::regex_match(*text, offered)) {
            name = *text;
            return true;
          }
        }
        return false;
      },
      kLimit, kLook);
  ASSERT_FALSE(name.empty()) << "no default name offered; windows: " << Ask({"windows"}).value_or("?");
  ASSERT_TRUE(Ask({"press", "Save"}));

  // While the instrument prepares, the check box waits with the buttons.
  EXPECT_EQ(AskUntil({"enabled", "Include Previously Uploaded Logs"},
                     [](const std::string& t) { return t == "no"; }),
            "no");
  EXPECT_EQ(Ask({"enabled", "Get Log Files"}).value_or(""), "no");

  // Saved in Documents, under the offered name, and the status line says so.
  const std::string status = AskUntil({"text", "text", "1"},
                                      [](const std::string& t) { return t.rfind("Done", 0) == 0; });
  EXPECT_TRUE(std::regex_match(status, std::regex(R"(Done - 3 log files \([0-9.]+ kB\) saved as )" + name)))
      << status;
  EXPECT_TRUE(fs::exists(home_.path() / "Documents" / name)) << name;
  EXPECT_EQ(testfiles::EntriesIn(home_.path() / "Documents" / name), 3);
  EXPECT_EQ(Ask({"enabled", "Include Previously Uploaded Logs"}).value_or(""), "yes");
  ASSERT_TRUE(Ask({"press", "Done"}));
  EXPECT_EQ(tressel_->WaitForExit(30s), 0) << tressel_->Output();
}

TEST_F(AtspiDialog, CannotConnectOffersTheReasonAsDetails) {
  // The settings name an instrument at an address where nothing answers.
  fs::create_directories(config_.path() / "Norvale");
  std::ofstream(config_.path() / "Norvale" / "Ardo.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
         "\"strInstrumentName\"=\"QX1\"\r\n\"dwInstrumentIPAddress\"=dword:c6336402\r\n";
  ASSERT_NO_FATAL_FAILURE(StartTressel());
  EXPECT_EQ(AskUntil({"name", "label", "0"}, [](const std::string& t) { return !t.empty(); }),
            "Can't connect to instrument.")
      << tressel_->Output();
  EXPECT_TRUE(Ask({"name", "push button", "1"}).value_or("").rfind("Show Details", 0) == 0);
  const std::string details = Ask({"text", "text", "0"}).value_or("");
  EXPECT_NE(details.find("198.51.100.2"), std::string::npos) << details;
  ASSERT_TRUE(Ask({"press", "OK"}));
  EXPECT_EQ(tressel_->WaitForExit(30s), 1) << tressel_->Output();
}

}  // namespace
