/*
 * Answers one complete host request message. Handle dispatches on the first byte: login is always
 * allowed, and every other request needs the per-connection logged_in flag set by Login. Each
 * answer becomes a ReplySource body, fixed bytes or a streamed source, and fault settings are
 * applied last, either to silence the reply or to resize it. Handle traces one summary line per
 * request and flushes stats. After every frame of a reply has gone out, Delivered records
 * completed archive downloads with the archive.
 */
#include "sim/instrument.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/wire/dotted_address.h"
#include "link/wire/ii_codec.h"
#include "link/wire/name_field.h"
#include "platform/byte_order.h"
#include "sim/limits.h"

namespace ardo_sim {
namespace ii = ilink::ii;
namespace login = ilink::login;
namespace {

// The second reply byte of a refused login, taken from the login codec.
constexpr std::uint8_t kLoginRefusedStatus = login::kStatusRefused;
// Sent instead of the login request byte as the first reply byte when the wrong-login-echo fault
// is set.
constexpr std::uint8_t kWrongLoginEcho = 0xF1;

// Two upper-case hex digits for trace text, so 29 becomes "0x1D".
std::string Hex(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Wraps a short fixed reply, such as a request byte followed by a status, as a reply source.
std::unique_ptr<ReplySource> Bytes(std::initializer_list<std::uint8_t> bytes) {
  return std::make_unique<BytesSource>(std::vector<std::uint8_t>(bytes));
}

// Copies text into a NUL-terminated field of `room` bytes, cutting it to fit.
void PutText(std::vector<std::uint8_t>* out, std::size_t offset, std::size_t room, const std::string& text) {
  // room must be at least 1; with room 32 and 40 characters of text, 31 are copied and byte 31 of
  // the field becomes the terminator.
  const std::size_t n = std::min(text.size(), room - 1);
  std::memcpy(out->data() + offset, text.data(), n);
  (*out)[offset + n] = 0;
}

// Only a label for trace lines; any byte not listed is traced as "unknown".
const char* RequestName(std::uint8_t request) {
  switch (request) {
    case ii::kLoginRequest:
      return "login";
    case ii::kInfoRequest:
      return "info";
    case ii::kConsoleRequest:
      return "console";
    case ii::kArchivePrepareRequest:
      return "prepare";
    case ii::kArchiveStatusRequest:
      return "status";
    case ii::kArchiveDownloadRequest:
      return "download";
    case kEchoRequest:
      return "echo";
    case kSizedReplyRequest:
      return "sized-reply";
    default:
      return "unknown";
  }
}

}  // namespace

// A zero-filled 387-byte reply: the info request byte, then model, name and version fields of 32,
// 34 and 320 bytes, each cut to fit and NUL-terminated.
std::vector<std::uint8_t> InfoReply(const Identity& identity, const std::string& version) {
  std::vector<std::uint8_t> reply(kInfoReplySize, 0);
  reply[0] = ii::kInfoRequest;
  PutText(&reply, kInfoModelOffset, kInfoNameOffset - kInfoModelOffset, kModelText);
  PutText(&reply, kInfoNameOffset, kInfoVersionOffset - kInfoNameOffset, identity.name);
  PutText(&reply, kInfoVersionOffset, kInfoReplySize - kInfoVersionOffset, version);
  return reply;
}

std::string ConsoleCommand(const std::uint8_t* request, std::size_t length) {
  // 0C, 00, tick (2), text length with its terminator (2), text.
  if (length <= 6) return {};
  // The declared length is capped by the bytes that actually arrived; with length 12 and declared
  // 5, available is 5.
  const std::size_t declared = platform::ReadLittleEndian16(request + 4);
  const std::size_t available = std::min(declared, length - 6);
  const std::uint8_t* text = request + 6;
  // The command ends at the first NUL or at the capped length, whichever comes first; "ver\r\0"
  // gives "ver\r".
  const std::uint8_t* end = std::find(text, text + available, std::uint8_t{0});
  return std::string(text, end);
}

std::vector<std::uint8_t> ConsoleReply(const std::uint8_t* request, std::size_t length,
                                       const std::string& console_version) {
  const std::string command = ConsoleCommand(request, length);
  std::string text;
  // Commands match exactly, carriage return included; "ver" without "\r" is an unknown command.
  if (command == "ver\r") {
    text = console_version;
  } else if (command == "help\r") {
    text = "commands: ver help";
  } else {
    text = "unknown command";
  }
  std::vector<std::uint8_t> reply(kConsoleReplySize, 0);
  reply[0] = ii::kConsoleRequest;
  // A request too short to hold its tick gets zeros in those two bytes.
  if (length >= 4) {
    reply[2] = request[2];  // the tick bytes pair a reply with its request
    reply[3] = request[3];
  }
  PutText(&reply, kConsoleTextOffset, kConsoleReplySize - kConsoleTextOffset, text);
  // The stored length counts the terminator and is clipped like the text: "1.5" stores 4, and the
  // field holds at most 505 characters plus the terminator.
  const std::size_t stored = std::min(text.size(), kConsoleReplySize - kConsoleTextOffset - 1) + 1;
  platform::WriteLittleEndian16(static_cast<std::uint16_t>(stored), &reply[4]);
  return reply;
}

std::unique_ptr<ReplySource> Instrument::Login(const std::uint8_t* message, std::size_t length,
                                               ConnectionState* state, std::string* summary) {
  stats_.Add(Counter::kLogin);
  bool accepted = false;
  // Only a request of exactly login::kRequestSize bytes is parsed; any other length is refused
  // without reading its fields.
  if (length != login::kRequestSize) {
    *summary = "refused: " + std::to_string(length) + " bytes, not 197";
  } else {
    const std::string name = ilink::NameFromField(message + login::kInstrumentNameOffset);
    const std::string host = ilink::NameFromField(message + login::kHostNameOffset);
    const std::uint32_t address = platform::ReadLittleEndian32(message + login::kAddressOffset);
    stats_.Set("last_login_name", name);
    stats_.Set("last_login_host", host);
    stats_.Set("last_login_address", ilink::DottedText(address));
    const std::string who = " (name \"" + name + "\", host \"" + host + "\", address " +
                            ilink::DottedText(address) + ")";
    // The proof is checked first, then the instrument name, then the refuse-login fault; the
    // summary names the first check that fails.
    if (!login::ProofMatches(config_.login_table, message, length)) {
      *summary = "refused: the proof does not match the login table" + who;
    } else if (name != config_.identity.name) {
      *summary = "refused: another instrument's name" + who;
    } else if (faults_.refuse_login) {
      *summary = "refused (fault refuse-login)" + who;
    } else {
      accepted = true;
      *summary = "accepted" + who;
    }
  }
  // Set on every login, so a refused login on a connection that was logged in logs it out.
  state->logged_in = accepted;
  stats_.Add(accepted ? Counter::kLoginAccepted : Counter::kLoginRefused);
  const std::uint8_t echo = faults_.wrong_login_echo ? kWrongLoginEcho : ii::kLoginRequest;
  // Always two bytes: the echoed request byte, then 0 when accepted or the refusal status.
  return Bytes({echo, accepted ? std::uint8_t{0} : kLoginRefusedStatus});
}

Reply Instrument::Handle(const std::uint8_t* message, std::size_t length, ConnectionState* state) {
  Reply reply;
  // An empty message is recorded as request 0, which also keys the fault lookups below.
  reply.request = length > 0 ? message[0] : 0;
  const std::uint8_t request = reply.request;
  std::string summary;

  // Login is handled before the logged_in check, so it is the one request a new connection can
  // make.
  if (request == ii::kLoginRequest && length > 0) {
    reply.body = Login(message, length, state, &summary);
  } else if (!state->logged_in) {
    stats_.Add(Counter::kNotLoggedIn);
    summary = "refused: not logged in";
    reply.body = Bytes({request, kReplyNotLoggedIn});
  } else if (length == 0) {
    stats_.Add(Counter::kOther);
    summary = "empty message";
    reply.body = Bytes({0x00, kReplyUnknown});
  } else {
    switch (request) {
      case ii::kInfoRequest:
        stats_.Add(Counter::kInfo);
        summary = "software version \"" + config_.software_version + "\"";
        reply.body = std::make_unique<BytesSource>(InfoReply(config_.identity, config_.software_version));
        break;
      case ii::kConsoleRequest: {
        stats_.Add(Counter::kConsole);
        std::string command = ConsoleCommand(message, length);
        // Control characters are replaced only in the traced summary; the reply is built from the
        // raw message.
        for (char& c : command) {
          if (static_cast<unsigned char>(c) < 0x20) c = '.';
        }
        summary = "command \"" + command + "\"";
        reply.body = std::make_unique<BytesSource>(ConsoleReply(message, length, config_.console_version));
        break;
      }
      case ii::kArchivePrepareRequest: {
        stats_.Add(Counter::kPrepare);
        // 1D 00 <flag>: flag 1 asks for the logs uploaded before as well.
        const std::uint8_t flag = length >= 3 ? message[2] : 0;
        stats_.Set("last_prepare_flag", std::to_string(flag));
        std::string error;
        // The prepare-refused fault answers with its own status without calling the archive at
        // all.
        if (faults_.prepare_refused) {
          summary = "refused (fault prepare-refused)";
          reply.body = Bytes({request, *faults_.prepare_refused});
        } else if (!archive_.Prepare(flag == 1, &error)) {
          summary = "refused: " + error;
          trace_.Problem("prepare: " + error);
          reply.body = Bytes({request, kStatusBuildFailed});
        } else {
          summary = flag == 1 ? "all logs" : "logs not uploaded before";
          reply.body = Bytes({request, 0x00});
        }
        break;
      }
      case ii::kArchiveStatusRequest: {
        stats_.Add(Counter::kStatus);
        std::uint8_t status = archive_.Status();
        if (status == kStatusBuildFailed) {
          summary = "build failed: " + archive_.build_error();
        } else if (status == kStatusReady) {
          const ArchiveFacts facts = archive_.facts();
          stats_.Set("last_archive_bytes", std::to_string(facts.bytes));
          stats_.Set("last_archive_entries", std::to_string(facts.entries));
          // The status-error fault replaces only a ready status; a failed build or preparing state
          // is sent as it is.
          if (faults_.status_error) status = *faults_.status_error;
          summary = "ready, " + std::to_string(facts.entries) + " logs, " + std::to_string(facts.bytes) +
                    " bytes";
        } else {
          summary = status == kStatusPreparing ? "preparing" : "nothing prepared";
        }
        summary += " -> " + Hex(status);
        reply.body = Bytes({request, status});
        break;
      }
      case ii::kArchiveDownloadRequest: {
        stats_.Add(Counter::kDownload);
        std::string error;
        reply.body = archive_.OpenDownload(&error);
        // A download with no archive ready still gets a reply: an empty body, which is not marked
        // as an archive.
        if (reply.body) {
          reply.archive = true;
          summary = "archive of " + std::to_string(reply.body->Size()) + " bytes";
        } else {
          if (!error.empty()) trace_.Problem("download: " + error);
          summary = "no archive ready: empty reply";
          reply.body = std::make_unique<BytesSource>(std::vector<std::uint8_t>());
        }
        break;
      }
      case kEchoRequest:
        stats_.Add(Counter::kEcho);
        summary = "echo";
        reply.body = std::make_unique<BytesSource>(std::vector<std::uint8_t>(message, message + length));
        break;
      case kSizedReplyRequest: {
        // Sized replies share the echo counter.
        stats_.Add(Counter::kEcho);
        // Fewer than five bytes means no size, which is treated as too large; a size over
        // kMaxReplyBytes gets the unknown reply.
        const std::uint64_t n = length >= 5 ? platform::ReadLittleEndian32(message + 1) : kMaxReplyBytes + 1;
        if (n > kMaxReplyBytes) {
          summary = "no size, or too large";
          reply.body = Bytes({request, kReplyUnknown});
        } else {
          summary = std::to_string(n) + " counting bytes";
          reply.body = std::make_unique<CountingSource>(n);
        }
        break;
      }
      default:
        stats_.Add(Counter::kOther);
        summary = "unknown request";
        reply.body = Bytes({request, kReplyUnknown});
        break;
    }
  }

  // Fault overrides apply after the normal answer, so the stats above are already counted;
  // clearing archive keeps Delivered from recording a download.
  if (faults_.SilentTo(request)) {
    reply.send = false;
    reply.archive = false;
    summary += "; no reply (fault)";
  } else if (const auto size = faults_.ReplySize(request)) {
    // The resized body wraps the original one, and the archive flag is cleared because the host no
    // longer receives the archive whole.
    reply.body = std::make_unique<ResizedSource>(std::move(reply.body), *size);
    reply.archive = false;
    summary += "; reply resized (fault)";
  }
  trace_.Request("tcp " + Hex(request) + " " + RequestName(request) + " (" + std::to_string(length) +
                 " bytes): " + summary +
                 (reply.send ? "; reply " + std::to_string(reply.body->Size()) + " bytes" : ""));
  stats_.Flush();
  return reply;
}

void Instrument::Delivered(const Reply& reply) {
  // Only the archive body sent whole counts; every other delivered reply is ignored.
  if (!reply.archive) return;
  stats_.Add(Counter::kDownloadsCompleted);
  std::string error;
  // A failure to update the uploaded list is traced only; the download still counts as completed.
  if (!archive_.DownloadCompleted(&error)) trace_.Problem("uploaded list: " + error);
  stats_.Set("uploaded_logs", std::to_string(archive_.uploaded_count()));
  trace_.Request("tcp 0x19 download complete");
  stats_.Flush();
}

}  // namespace ardo_sim
