/*
 * Turns the simulator's arguments into SimOptions with CLI11. Some options are written straight
 * into SimOptions; the others are read as text or into locals and checked and converted after
 * parsing, so that an option left out keeps the SimOptions default. Checks run one after another,
 * and the first failure prints one line to err and returns exit code 2. A help request prints the
 * help, with the instrument-behaviour footer and FaultHelpText, to out and returns code 0 without
 * running.
 */
#include "sim/command_line.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <ostream>
#include <vector>

#include "link/wire/dotted_address.h"
#include "sim/limits.h"

namespace ardo_sim {
namespace {

// Longest accepted name, in bytes: ValidName compares std::string sizes, so a multi-byte UTF-8
// character counts once per byte.
constexpr std::size_t kMaxName = 63;

// The raw string starts with a line break, so the footer begins on its own line below the option
// list. FaultHelpText is appended after it.
const char* const kFooter = R"(
Replies the instrument chooses itself:
  Before a successful login every request but F0 is answered <request> FE (an empty
  message counts as request 00). Unknown requests get <request> FF. The information reply
  (387 bytes) holds 02, a model text at 1, the name at 33 and the software version at 67;
  the console reply (519 bytes) holds 0C 00, the request's tick bytes, the text length at 4
  and the text at 13: the console version for "ver\r", a short list for "help\r", else
  "unknown command". Prepare 1D 00 <flag> (flag 1: include logs uploaded before) answers
  1D 00; status 18 answers 07 while preparing, 00 when ready, 01 when nothing was prepared,
  02 when the archive could not be built. A download 19 with no archive ready is answered
  with an empty message. A login whose proof, name or size (197 bytes) is wrong: F0 01.
  Test requests, after login: E1 echoes the whole message; E2 <uint32 LE n> answers n bytes
  in which byte k is k mod 251.
  A LocateByName for another name is answered with status 1. Probe answers 0 when the
  name matches and, if a paired host is set, the presented host name is that host.

Counters (--stats FILE, rewritten as key=value lines after every request):
  discover locate probe udp_ignored connections login login_accepted login_refused
  info console prepare status download downloads_completed echo other not_logged_in
  protocol_errors host_flag_warnings uploaded_logs last_prepare_flag last_archive_bytes
  last_archive_entries last_login_name last_login_host last_login_address

)";

// Prints which option is wrong and returns false. The limit is the byte count from kMaxName.
bool ValidName(const std::string& text, const char* option, std::ostream& err) {
  if (text.size() > kMaxName) {
    err << "ardo-sim: " << option << " is longer than " << kMaxName << " characters\n";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    err << "ardo-sim: " << option << " holds a NUL character\n";
    return false;
  }
  return true;
}

}  // namespace

// An optional final K, M or G, in either case, multiplies by 2^10, 2^20 or 2^30, so "4k" gives
// 4096. Other suffixes such as "12KB" fail because from_chars stops before the letters.
std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  switch (text.back()) {
    case 'k':
    case 'K':
      multiplier = 1ull << 10;
      break;
    case 'm':
    case 'M':
      multiplier = 1ull << 20;
      break;
    case 'g':
    case 'G':
      multiplier = 1ull << 30;
      break;
    default:
      break;
  }
  if (multiplier != 1) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A lone "K" is empty after the suffix is removed and is refused. A '+', a '-', a space or a
  // number beyond 64 bits makes from_chars fail or stop early.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Guards the multiplication. For G the bound is (2^64-1)/2^30 = 2^34-1, so 17179869184G (2^34
  // GiB) is refused.
  if (value > UINT64_MAX / multiplier) return std::nullopt;
  return value * multiplier;
}

CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, SimOptions* options, std::ostream& out,
                                    std::ostream& err) {
  SimOptions& o = *options;
  CLI::App app(
      "ardo-sim: a simulated instrument for tressel. It answers discovery (Discover,\n"
      "LocateByName, Probe) on UDP port 23125 and the instrument protocol (login,\n"
      "information, console, log archive) in II frames on TCP port 23124, one connection\n"
      "at a time. It prints \"ardo-sim: ready\" once both ports are served and stops\n"
      "cleanly on SIGINT or SIGTERM.",
      "ardo-sim");
  app.get_formatter()->column_width(34);

  // An empty string means the option was not given, and the matching SimOptions field is then left
  // alone.
  std::string address_text, bind_text, login_table, logs, state, stats, archive_file;
  std::string sample_size_text, archive_bytes_text;
  // Unlike the fields left alone, this default is always converted into prepare_ms below, even
  // when the option is absent.
  double prepare_seconds = 1.5;
  std::uint32_t prepare_polls = 0;
  std::vector<std::string> fault_texts;

  app.add_option("--name", o.identity.name, "Instrument name (default QX1)");
  app.add_option("--host-name", o.identity.host_name, "Instrument host name (default qx1-lab)");
  app.add_option("--paired-host", o.identity.paired_host,
                 "Paired host name in Discover replies (default: none)");
  app.add_option("--address", address_text,
                 "Address reported in Discover and LocateByName replies (default: the first "
                 "non-loopback IPv4 adapter's)")
      ->type_name("IPV4");
  app.add_option("--bind", bind_text,
                 "Address to bind both ports to (default: any; a socket bound to a unicast "
                 "address receives no broadcasts)")
      ->type_name("IPV4");
  app.add_flag("--hear-broadcasts", o.hear_broadcasts,
               "With --bind: also answer discovery broadcasts, heard on a second UDP socket "
               "that other simulators of the same network share; replies leave from the bound "
               "address, which is also the reported one unless --address is given (several "
               "instruments on one network)");
  app.add_option("--software-version", o.software_version,
                 "Software version text at offset 67 of the information reply, as sent "
                 "(default 4.110.2)");
  app.add_option("--console-version", o.console_version,
                 "Version text of the console's \"ver\" command, as sent (default 1.5)");
  app.add_flag("--probe-ignores-host", o.probe_ignores_host,
               "Probe answers 0 whenever the name matches, whatever host is presented");
  app.add_option("--login-table", login_table,
                 "Login table file, 256 bytes (default: login-table.bin beside the program, "
                 "or ../share/tressel/)")
      ->type_name("FILE");
  app.add_option("--logs", logs,
                 "Folder of log files served in archives: its regular files, hidden ones "
                 "skipped (default: logs/ in the state folder)")
      ->type_name("DIR");
  app.add_option("--sample-logs", o.sample_logs,
                 "Create N sample log files (sample-NNNN.log) in the logs folder, those "
                 "missing only")
      ->type_name("N");
  app.add_option("--sample-log-size", sample_size_text,
                 "Size of each sample log (K/M/G suffix; default: sizes vary from 1 to 14 "
                 "KiB)")
      ->type_name("BYTES");
  app.add_option("--state", state,
                 "State folder: the archive and the list of uploaded logs (default: a new "
                 "temporary folder, removed at exit)")
      ->type_name("DIR");
  app.add_option("--prepare-seconds", prepare_seconds,
                 "Status answers 07 for this long after a prepare (default 1.5; 0 allowed)")
      ->type_name("SECONDS");
  app.add_option("--prepare-polls", prepare_polls,
                 "Status answers 07 to this many polls after a prepare instead (overrides "
                 "--prepare-seconds)")
      ->type_name("N");
  app.add_option("--archive-file", archive_file,
                 "Serve this file, byte for byte, as the archive instead of building a zip "
                 "(a crafted or damaged archive); at most 536862719 bytes (65535 frames)")
      ->type_name("FILE");
  app.add_option("--archive-bytes", archive_bytes_text,
                 "Serve a deterministic pseudo-random blob of N bytes (K/M/G suffix) instead "
                 "of a zip, generated while streaming; at most 536862719 (65535 frames)")
      ->type_name("BYTES");
  app.add_flag("--register", o.register_identity,
               "Write name, host name and address into the settings store "
               "(Software\\Norvale\\Ardo under $XDG_CONFIG_HOME), then serve");
  app.add_flag("--register-only", o.register_only, "Like --register, then exit");
  app.add_option("--stats", stats,
                 "Counters file, key=value per line, replaced atomically "
                 "after every request")
      ->type_name("FILE");
  app.add_flag("--verbose", o.verbose, "Print one line per request on stdout");
  app.add_option("--io-timeout-ms", o.io_timeout_ms,
                 "How long a host may leave a frame, a message or an acknowledgement "
                 "unfinished before the connection is dropped (default 5000)")
      ->type_name("MS");
  app.add_option("--fault", fault_texts,
                 "Misbehave as NAME[=VALUE] says (repeatable; see "
                 "Faults below)")
      ->type_name("NAME[=VALUE]");
  app.footer(std::string(kFooter) + FaultHelpText() + "\n");

  // In CLI11, CallForHelp derives from ParseError, so its catch must come first. Otherwise --help
  // would be reported as an error with code 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {false, 0};
  } catch (const CLI::ParseError& e) {
    err << "ardo-sim: " << e.what() << "\nRun with --help for the options.\n";
    return {false, 2};
  }

  auto fail = [&](const std::string& why) {
    err << "ardo-sim: " << why << "\n";
    return CommandLineOutcome{false, 2};
  };
  // The || stops at the first bad name, so only that one is reported.
  if (!ValidName(o.identity.name, "--name", err) || !ValidName(o.identity.host_name, "--host-name", err) ||
      !ValidName(o.identity.paired_host, "--paired-host", err)) {
    return {false, 2};
  }
  if (!address_text.empty()) {
    o.address = ilink::ParseStrictDottedAddress(address_text);
    if (!o.address) return fail("--address: not an IPv4 address: " + address_text);
  }
  if (!bind_text.empty()) {
    const auto bind = ilink::ParseStrictDottedAddress(bind_text);
    if (!bind) return fail("--bind: not an IPv4 address: " + bind_text);
    o.bind_address = *bind;
  }
  if (o.hear_broadcasts && o.bind_address == 0) {
    return fail("--hear-broadcasts: needs --bind with the instrument's own address");
  }
  if (!login_table.empty()) o.login_table = login_table;
  if (!logs.empty()) o.logs_dir = logs;
  // The size is read now, so a missing or oversized archive file fails at startup. The error_code
  // overload reports the failure instead of throwing.
  if (!archive_file.empty()) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(archive_file, ec);
    if (ec) return fail("--archive-file: " + archive_file + ": " + ec.message());
    if (size > kMaxReplyBytes)
      return fail("--archive-file: more than 536862719 bytes (65535 frames): " + archive_file);
    o.archive_file = archive_file;
  }
  if (!state.empty()) o.state_dir = state;
  if (!stats.empty()) o.stats_file = stats;
  if (!sample_size_text.empty()) {
    o.sample_log_size = ParseByteSize(sample_size_text);
    // The bound 1<<32 is inclusive: "4G" is accepted, while "4097M" is just above it and refused.
    if (!o.sample_log_size || *o.sample_log_size > (std::uint64_t{1} << 32)) {
      return fail("--sample-log-size: a size up to 4G: " + sample_size_text);
    }
  }
  if (o.sample_logs > 100000) return fail("--sample-logs: at most 100000");
  if (!archive_bytes_text.empty()) {
    o.archive_bytes = ParseByteSize(archive_bytes_text);
    if (!o.archive_bytes || *o.archive_bytes > kMaxReplyBytes) {
      return fail("--archive-bytes: a size up to 536862719 bytes (65535 frames): " + archive_bytes_text);
    }
  }
  // Written as a negated comparison so that NaN, which fails every comparison, is refused along
  // with negative values.
  if (!(prepare_seconds >= 0.0) || prepare_seconds > 3600.0) {
    return fail("--prepare-seconds: between 0 and 3600");
  }
  // lround rounds to the nearest millisecond: 1.5 gives 1500, 0.0004 gives 0, and the 3600-second
  // maximum gives 3600000, well within uint32.
  o.prepare_ms = static_cast<std::uint32_t>(std::lround(prepare_seconds * 1000.0));
  // Checked by count rather than by value, so an explicit --prepare-polls 0 still replaces the
  // SimOptions value.
  if (app.count("--prepare-polls") > 0) o.prepare_polls = prepare_polls;
  if (o.io_timeout_ms < 100 || o.io_timeout_ms > 600000) {
    return fail("--io-timeout-ms: between 100 and 600000");
  }
  // --register-only needs everything --register does, so it sets that flag too.
  if (o.register_only) o.register_identity = true;
  // Faults are parsed in the order given into o.faults. The first text ParseFault refuses stops
  // the parse with the message ParseFault wrote.
  for (const std::string& text : fault_texts) {
    std::string error;
    if (!ParseFault(text, &o.faults, &error)) return fail(error);
  }
  return {true, 0};
}

}  // namespace ardo_sim
