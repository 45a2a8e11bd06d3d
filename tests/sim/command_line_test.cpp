/*
 * Checks how the simulator's command line becomes SimOptions, and how fault texts and request
 * selectors are parsed. Most cases go through Parse, which runs ParseCommandLine on a built argv
 * and captures both output streams, so a test can check the outcome, the filled options and the
 * printed text. A good parse sets outcome.run. Help stops with exit code 0, and a refused value
 * stops with exit code 2 and an error prefixed by the program name. ParseByteSize, ParseFault and
 * ParseRequestSelector are also called directly, each on one string.
 */
#include "sim/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/limits.h"

namespace ardo_sim {
namespace {

// What one parse leaves behind: the outcome, the filled options, and everything written to the
// output and error streams.
struct Parsed {
  CommandLineOutcome outcome;
  SimOptions options;
  std::string out, err;
};

// Prepends a program name as argv[0], since ParseCommandLine takes a full argv. The pointers in
// argv point into the strings of args, which stay unchanged until the call returns.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ardo-sim");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  Parsed parsed;
  std::ostringstream out, err;
  parsed.outcome = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &parsed.options, out, err);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// An empty command line must still run with these defaults: address unset, bind_address 0, and
// both registration and broadcast hearing off.
TEST(SimOptions, DefaultsDescribeTheDemoInstrument) {
  const Parsed p = Parse({});
  ASSERT_TRUE(p.outcome.run);
  EXPECT_EQ(p.options.identity.name, "QX1");
  EXPECT_EQ(p.options.identity.host_name, "qx1-lab");
  EXPECT_EQ(p.options.identity.paired_host, "");
  EXPECT_FALSE(p.options.address.has_value());
  EXPECT_EQ(p.options.bind_address, 0u);
  EXPECT_EQ(p.options.software_version, "4.110.2");
  EXPECT_EQ(p.options.console_version, "1.5");
  EXPECT_EQ(p.options.prepare_ms, 1500u);
  EXPECT_FALSE(p.options.prepare_polls.has_value());
  EXPECT_FALSE(p.options.register_identity);
  EXPECT_FALSE(p.options.hear_broadcasts);
}

TEST(SimOptions, ValuesAreTakenAndConverted) {
  const Parsed p = Parse({"--name",
                          "QX7",
                          "--host-name",
                          "lab-7",
                          "--paired-host",
                          "desk",
                          "--address",
                          "198.51.100.2",
                          "--bind",
                          "169.254.10.2",
                          "--hear-broadcasts",
                          "--prepare-seconds",
                          "0.25",
                          "--prepare-polls",
                          "3",
                          "--archive-bytes",
                          "64M",
                          "--sample-log-size",
                          "2K",
                          "--register-only",
                          "--fault",
                          "refuse-login",
                          "--fault",
                          "drop-after-frame=2"});
  ASSERT_TRUE(p.outcome.run) << p.err;
  EXPECT_EQ(p.options.identity.name, "QX7");
  EXPECT_EQ(p.options.identity.paired_host, "desk");
  EXPECT_EQ(p.options.address, 0xC6336402u);
  EXPECT_EQ(p.options.bind_address, 0xA9FE0A02u);
  EXPECT_TRUE(p.options.hear_broadcasts);
  EXPECT_EQ(p.options.prepare_ms, 250u);
  EXPECT_EQ(p.options.prepare_polls, 3u);
  EXPECT_EQ(p.options.archive_bytes, 64u << 20);
  EXPECT_EQ(p.options.sample_log_size, 2048u);
  EXPECT_TRUE(p.options.register_only);
  EXPECT_TRUE(p.options.register_identity) << "--register-only registers";
  EXPECT_TRUE(p.options.faults.refuse_login);
  // Of the two --fault values only drop-after-frame=2 adds a frame fault, so exactly one entry is
  // expected; refuse-login sets a flag instead.
  ASSERT_EQ(p.options.faults.frame_faults.size(), 1u);
  EXPECT_EQ(p.options.faults.frame_faults[0].frame, 2u);
}

// Help ends the parse without running and with exit code 0. Its text, printed on the output
// stream, must name every option and fault keyword in this list.
TEST(SimOptions, HelpDocumentsEveryOptionAndFault) {
  const Parsed p = Parse({"--help"});
  EXPECT_FALSE(p.outcome.run);
  EXPECT_EQ(p.outcome.exit_code, 0);
  for (const char* word : {"--name",
                           "--host-name",
                           "--paired-host",
                           "--address",
                           "--bind",
                           "--hear-broadcasts",
                           "--software-version",
                           "--console-version",
                           "--probe-ignores-host",
                           "--login-table",
                           "--logs",
                           "--sample-logs",
                           "--sample-log-size",
                           "--state",
                           "--prepare-seconds",
                           "--prepare-polls",
                           "--archive-bytes",
                           "--register",
                           "--register-only",
                           "--stats",
                           "--verbose",
                           "--io-timeout-ms",
                           "--fault",
                           "refuse-login",
                           "wrong-login-echo",
                           "login-reply-bytes",
                           "reply-bytes",
                           "drop-after-frame",
                           "stall-after-frame",
                           "stall-ms",
                           "wrong-index-at",
                           "host-bit-at",
                           "garbage-before-reply",
                           "status-error",
                           "prepare-refused",
                           "no-reply-to",
                           "accept-delay-ms",
                           "accept-after-locate",
                           "stray-datagrams",
                           "downloads_completed"}) {
    EXPECT_NE(p.out.find(word), std::string::npos) << word;
  }
}

// Each case is parsed on its own and must stop with exit code 2 and an error that starts with the
// program name. The two --hear-broadcasts cases show that it is refused both without --bind and
// with a bind address of 0.0.0.0.
TEST(SimOptions, BadValuesAreRefusedWithExitCode2) {
  // A reply of n bytes takes n / 8192 + 1 frames, as host_connection_test counts them. So
  // 536862720 archive bytes need 65535 + 1 = 65536 frames and are refused, while 536862719,
  // accepted below, need 65534 + 1 = 65535.
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option"},
      {"--name", std::string(64, 'n')},
      {"--paired-host", std::string(64, 'p')},
      {"--address", "198.51.100"},
      {"--bind", "256.1.1.1"},
      {"--hear-broadcasts"},  // without an address of its own it would answer for all
      {"--hear-broadcasts", "--bind", "0.0.0.0"},
      {"--archive-bytes", "536862720"},  // 65536 frames
      {"--archive-bytes", "lots"},
      {"--archive-file", "/nonexistent/crafted.zip"},
      {"--prepare-seconds", "-1"},
      {"--io-timeout-ms", "5"},
      {"--fault", "no-such-fault"},
  };
  for (const auto& args : cases) {
    const Parsed p = Parse(args);
    EXPECT_FALSE(p.outcome.run) << args[0];
    EXPECT_EQ(p.outcome.exit_code, 2) << args[0];
    EXPECT_NE(p.err.find("ardo-sim:"), std::string::npos) << args[0];
  }
  // The largest archive that 65535 frames carry is accepted.
  EXPECT_TRUE(Parse({"--archive-bytes", "536862719"}).outcome.run);
  // Names are limited to 63 characters: 63 pass here, while 64 were refused above.
  EXPECT_TRUE(Parse({"--name", std::string(63, 'n')}).outcome.run);
}

// An existing file is accepted and kept as the path given. /proc/self/exe exists for every running
// process on Linux, so the test needs no file of its own.
TEST(SimOptions, AnArchiveFileIsServedAsItIs) {
  const Parsed p = Parse({"--archive-file", "/proc/self/exe"});
  ASSERT_TRUE(p.outcome.run) << p.err;
  EXPECT_EQ(p.options.archive_file, std::filesystem::path("/proc/self/exe"));
}

// A size is a decimal count with an optional k, M or G suffix in binary units; lowercase k is
// accepted too. Fractions, signs, bare or unknown suffixes and counts too large to hold give an
// empty optional.
TEST(SimOptions, Sizes) {
  EXPECT_EQ(ParseByteSize("0"), 0u);
  EXPECT_EQ(ParseByteSize("4096"), 4096u);
  EXPECT_EQ(ParseByteSize("64k"), 65536u);
  EXPECT_EQ(ParseByteSize("511M"), 511ull << 20);
  EXPECT_EQ(ParseByteSize("1G"), 1ull << 30);
  for (const char* bad : {"", "M", "1.5M", "-1", "12Q", "99999999999999999999"}) {
    EXPECT_FALSE(ParseByteSize(bad).has_value()) << bad;
  }
}

// Every fault text is applied to the same Faults, so the checks below see all of them together.
// Selectors are hex codes, with or without 0x, or discovery names: 18 means 0x18 and E1 means
// 0xE1.
TEST(SimFaults, EachFaultSetsWhatItNames) {
  Faults f;
  std::string error;
  for (const char* text :
       {"refuse-login", "wrong-login-echo", "login-reply-bytes=3", "reply-bytes=02:400",
        "reply-bytes=discover:202", "drop-after-frame=4", "stall-after-frame=0@02", "wrong-index-at=1@0x19",
        "host-bit-at=2@E1", "stall-ms=900", "garbage-before-reply=18", "status-error=0x09", "prepare-refused",
        "no-reply-to=18", "no-reply-to=probe", "accept-delay-ms=300", "accept-after-locate",
        "stray-datagrams=2"}) {
    ASSERT_TRUE(ParseFault(text, &f, &error)) << text << ": " << error;
  }
  EXPECT_TRUE(f.refuse_login);
  EXPECT_TRUE(f.wrong_login_echo);
  // login-reply-bytes sets the size for code 0xF0, the login reply code seen in
  // host_connection_test. reply-bytes sets a size per selector. Codes and discovery kinds without
  // a rule give an empty optional.
  EXPECT_EQ(f.ReplySize(std::uint8_t{0xF0}), 3u);
  EXPECT_EQ(f.ReplySize(std::uint8_t{0x02}), 400u);
  EXPECT_EQ(f.ReplySize(DiscoveryRequest::kDiscover), 202u);
  EXPECT_FALSE(f.ReplySize(DiscoveryRequest::kLocate).has_value());
  EXPECT_FALSE(f.ReplySize(std::uint8_t{0x18}).has_value());
  // drop-after-frame=4 has no @selector, and the 0x02 check shows it then applies to 0x19 only. A
  // frame fault matches only its own frame number.
  EXPECT_TRUE(f.FrameFaultAt(FrameFaultKind::kDropAfter, 0x19, 4));
  EXPECT_FALSE(f.FrameFaultAt(FrameFaultKind::kDropAfter, 0x19, 3));
  EXPECT_FALSE(f.FrameFaultAt(FrameFaultKind::kDropAfter, 0x02, 4)) << "download by default";
  EXPECT_TRUE(f.FrameFaultAt(FrameFaultKind::kStallAfter, 0x02, 0));
  EXPECT_TRUE(f.FrameFaultAt(FrameFaultKind::kWrongIndexAt, 0x19, 1));
  EXPECT_TRUE(f.FrameFaultAt(FrameFaultKind::kHostBitAt, 0xE1, 2));
  EXPECT_EQ(f.stall_ms, 900u);
  // garbage-before-reply=18 selects only 0x18, while the bare form used on g below selects every
  // code checked.
  EXPECT_TRUE(f.GarbageBefore(0x18));
  EXPECT_FALSE(f.GarbageBefore(0x19));
  // status-error reads 0x09 as 9, and a bare prepare-refused sets 1.
  EXPECT_EQ(f.status_error, 9);
  EXPECT_EQ(f.prepare_refused, 1);
  EXPECT_TRUE(f.SilentTo(std::uint8_t{0x18}));
  EXPECT_FALSE(f.SilentTo(std::uint8_t{0x19}));
  EXPECT_TRUE(f.SilentTo(DiscoveryRequest::kProbe));
  EXPECT_FALSE(f.SilentTo(DiscoveryRequest::kDiscover));
  EXPECT_EQ(f.accept_delay_ms, 300u);
  EXPECT_TRUE(f.accept_after_locate);
  EXPECT_EQ(f.stray_datagrams, 2u);

  // A fresh Faults shows what the two faults that may omit their value do without it.
  Faults g;
  ASSERT_TRUE(ParseFault("garbage-before-reply", &g, &error));
  EXPECT_TRUE(g.GarbageBefore(0x02) && g.GarbageBefore(0x19));
  ASSERT_TRUE(ParseFault("stray-datagrams", &g, &error));
  EXPECT_EQ(g.stray_datagrams, 1u);
}

// Each text must fail, and its error must contain the text itself. Flag faults refuse a value and
// valued faults need one. status-error must lie in 1 to 255, stray-datagrams refuses 17, and frame
// numbers refuse 65535. Frame faults refuse a discovery selector, and a selector above 0xFF such
// as 123 is refused.
TEST(SimFaults, MalformedFaultsAreRefusedWithTheirText) {
  for (const char* text : {"",
                           "refuse-login=1",
                           "login-reply-bytes",
                           "login-reply-bytes=x",
                           "login-reply-bytes=536862720",
                           "reply-bytes=02",
                           "reply-bytes=zz:3",
                           "reply-bytes=locate:513",
                           "drop-after-frame",
                           "drop-after-frame=65535",
                           "drop-after-frame=1@discover",
                           "drop-after-frame=1@123",
                           "stall-ms=-4",
                           "status-error=0",
                           "status-error=256",
                           "prepare-refused=0",
                           "no-reply-to=",
                           "no-reply-to=nothing",
                           "accept-delay-ms=",
                           "accept-after-locate=1",
                           "stray-datagrams=17",
                           "frobnicate"}) {
    Faults f;
    std::string error;
    EXPECT_FALSE(ParseFault(text, &f, &error)) << text;
    EXPECT_NE(error.find(text), std::string::npos) << "the message quotes the fault: " << error;
  }
}

// Numbers are read as hex, with an optional 0x and in either case, up to 0xFF. Names such as
// Locate and probe are matched without regard to case and mark a discovery selector. Empty input,
// a bare 0x, 0x100, non-hex digits and unknown names give an empty optional.
TEST(SimFaults, RequestSelectors) {
  EXPECT_EQ(ParseRequestSelector("19")->code, 0x19);
  EXPECT_EQ(ParseRequestSelector("0x1d")->code, 0x1D);
  EXPECT_EQ(ParseRequestSelector("F0")->code, 0xF0);
  EXPECT_EQ(ParseRequestSelector("0")->code, 0x00);
  EXPECT_FALSE(ParseRequestSelector("19")->discovery);
  EXPECT_TRUE(ParseRequestSelector("Locate")->discovery);
  EXPECT_EQ(ParseRequestSelector("probe")->kind, DiscoveryRequest::kProbe);
  for (const char* bad : {"", "0x", "100", "g1", "discovery"}) {
    EXPECT_FALSE(ParseRequestSelector(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ardo_sim
