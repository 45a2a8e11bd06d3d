// The program ended while it connects: the dialog's start-up (connect, log in, search by
// name) runs before any window is shown, so there is nothing to close then; what a user
// can do is end the program (the session's end, kill, Ctrl+C in a terminal). It has no
// handler for SIGTERM or SIGINT, so the signal ends it at once — there is no file yet to
// leave behind. The phases after start-up, where the dialog is closed, are in
// tressel_dialog_test.cpp and tests/tool/dialog/main_dialog_test.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "platform/tick.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;

TEST(DialogEnding, EndedWhileItConnectsOrSearchesTheProgramEndsAtOnceAndLeavesNothing) {
  if (!testnet::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testnet::NamespacePair pair(testnet::Cable::kNetwork);
  ASSERT_TRUE(pair.ok()) << pair.error();
  testnet::TempDir config, state;
  const fs::path stats = state.path() / "stats.txt";
  auto count = [&](const std::string& key) {
    const std::string value = testfiles::ReadKeyValues(stats)[key];
    return value.empty() ? 0 : std::atoi(value.c_str());
  };
  const struct Phase {
    const char* what;
    const char* fault;
    std::function<bool()> reached;
  } phases[] = {
      {"logging in", "no-reply-to=F0", [&] { return count("login") >= 1; }},
      {"searching by name", "accept-delay-ms=60000", [&] { return count("locate") >= 1; }},
  };
  const testnet::Environment env = {{"XDG_CONFIG_HOME", config.path().string()},
                                    {"QT_QPA_PLATFORM", "offscreen"}};
  for (const auto& phase : phases) {
    for (int signal : {SIGTERM, SIGINT}) {
      const std::string what = std::string(phase.what) + (signal == SIGINT ? ", SIGINT" : ", SIGTERM");
      std::string error;
      auto sim = testnet::StartSimulator(pair,
                                         {"--register", "--address", "198.51.100.2", "--state",
                                          state.path().string(), "--stats", stats.string(), "--fault",
                                          phase.fault},
                                         env, &error);
      ASSERT_NE(sim, nullptr) << error;
      testnet::Process dialog(pair.hostNamespace(), TRESSEL_PATH, {}, env);
      ASSERT_TRUE(dialog.started()) << dialog.error();
      const auto until = platform::TickCount();
      while (!phase.reached() && platform::ElapsedMs(until, platform::TickCount()) < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(phase.reached()) << what << ": " << dialog.Output();
      ASSERT_TRUE(dialog.running()) << what << ": " << dialog.Output();
      const auto signalled = platform::TickCount();
      ASSERT_EQ(::kill(dialog.pid(), signal), 0);  // our own child, not yet reaped
      EXPECT_EQ(dialog.WaitForExit(std::chrono::seconds(2)), -signal) << what << ": " << dialog.Output();
      EXPECT_LT(platform::ElapsedMs(signalled, platform::TickCount()), 2000u) << what;
    }
  }
}

}  // namespace
