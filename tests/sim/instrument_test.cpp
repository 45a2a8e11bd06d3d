// The instrument's answers to whole request messages, byte for byte (no framing here).
#include "sim/instrument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/wire/login_codec.h"
#include "link/wire/zu_codec.h"
#include "tests/support/sim_instrument_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_builders.h"

namespace ardo_sim {
namespace {
namespace fs = std::filesystem;
namespace login = ilink::login;
using Bytes = std::vector<std::uint8_t>;

login::LoginTable TestTable() {
  login::LoginTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The cast keeps only the low eight bits, so for example i = 7 gives 270, which is stored as
    // 14.
    table[i] = static_cast<std::uint8_t>(i * 37 + 11);  // a permutation: 37 is odd
  }
  return table;
}

using testwire::LoginRequest;

// Reads the whole reply body in one call, sized by the body's own Size(), so tests can compare
// replies byte for byte.
Bytes Body(const Reply& reply) {
  Bytes out(static_cast<std::size_t>(reply.body->Size()));
  EXPECT_TRUE(reply.body->Read(out.data(), out.size()));
  return out;
}

class InstrumentTest : public testsim::InstrumentFixture {
 protected:
  // The one log written here makes the first archive hold one entry, and prepare_polls=1 makes the
  // first status poll after a prepare answer 07. The two versions set here are the texts that
  // later tests look for at offsets 67 and 13.
  InstrumentTest() : InstrumentFixture(TestTable(), /*prepare_polls=*/1) {
    std::ofstream(dir_.path() / "logs" / "a.log") << "alpha";
    config_.software_version = "4.110.2";
    config_.console_version = "1.5";
  }
  Instrument& Make() {
    // Builds a fresh instrument over the fixture's config, faults, archive, stats and trace. Tests
    // call this again after replacing faults_ so that the new instrument starts from them. state_
    // is not reset here.
    instrument_ = std::make_unique<Instrument>(config_, faults_, *archive_, stats_, trace_);
    return *instrument_;
  }
  Reply Ask(const Bytes& message) {
    if (!instrument_) Make();
    // state_ lives in the fixture, so a login stays in effect for later requests until a test
    // resets it.
    return instrument_->Handle(message.data(), message.size(), &state_);
  }
  Bytes AskBody(const Bytes& message) { return Body(Ask(message)); }
  void LogIn() {
    ASSERT_EQ(AskBody(LoginRequest(config_.login_table, "QX1", "host")), (Bytes{0xF0, 0x00}));
    ASSERT_TRUE(state_.logged_in);
  }
  // Status polls until ready (or the limit); the last status byte.
  std::uint8_t PollUntilReady() {
    Bytes status;
    testwait::WaitUntil([&] {
      // 0x18 is the status request, and 07 is its "preparing" answer. The wait ends on any other
      // byte, or at the test limit.
      status = AskBody({0x18});
      return status[1] != 0x07;
    });
    return status[1];
  }

  std::unique_ptr<Instrument> instrument_;
  ConnectionState state_;
};

TEST_F(InstrumentTest, LoginNeedsTheProofTheNameAndTheSize) {
  const login::LoginTable table = TestTable();
  Bytes wrong_proof = LoginRequest(table, "QX1", "h");
  // Flipping one bit in the proof's last byte must be enough to refuse the login.
  wrong_proof[login::kScrambledOffset + 31] ^= 1;
  login::LoginTable other_table = table;
  // Swapping two entries gives a table that differs in just two places, and a request built with
  // it must still be refused.
  std::swap(other_table[0], other_table[1]);
  Bytes short_one = LoginRequest(table, "QX1", "h");
  // A good request is 197 bytes, so dropping one byte and adding one byte give the 196- and
  // 198-byte cases below.
  short_one.pop_back();
  Bytes long_one = LoginRequest(table, "QX1", "h");
  long_one.push_back(0);
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
  } cases[] = {
      {"good", LoginRequest(table, "QX1", "h"), 0},
      {"wrong proof", wrong_proof, 1},
      {"another table", LoginRequest(other_table, "QX1", "h"), 1},
      {"another name", LoginRequest(table, "QX2", "h"), 1},
      {"196 bytes", short_one, 1},
      {"198 bytes", long_one, 1},
      {"just F0", {0xF0}, 1},
  };
  for (const Case& c : cases) {
    // Reset for each case, so the "good" login does not leave the later cases logged in.
    state_ = ConnectionState();
    const Reply reply = Ask(c.request);
    EXPECT_EQ(Body(reply), (Bytes{0xF0, c.status})) << c.what;
    EXPECT_EQ(state_.logged_in, c.status == 0) << c.what;
  }
  // Every one of the seven requests counts as a login: one accepted and six refused.
  EXPECT_EQ(stats_.Get(Counter::kLogin), 7u);
  EXPECT_EQ(stats_.Get(Counter::kLoginAccepted), 1u);
  EXPECT_EQ(stats_.Get(Counter::kLoginRefused), 6u);
}

TEST_F(InstrumentTest, LoginRecordsWhoLoggedIn) {
  // The address is reported most significant byte first: A9 is 169, FE is 254, 0A is 10 and 01 is
  // 1.
  AskBody(LoginRequest(config_.login_table, "QX1", "desk-7", 0xA9FE0A01));
  EXPECT_EQ(stats_.Text("last_login_name"), "QX1");
  EXPECT_EQ(stats_.Text("last_login_host"), "desk-7");
  EXPECT_EQ(stats_.Text("last_login_address"), "169.254.10.1");
}

TEST_F(InstrumentTest, LoginFaults) {
  const Bytes good = LoginRequest(config_.login_table, "QX1", "h");
  faults_.refuse_login = true;
  EXPECT_EQ(AskBody(good), (Bytes{0xF0, 0x01}));
  EXPECT_FALSE(state_.logged_in);

  faults_ = Faults();
  faults_.wrong_login_echo = true;
  Make();
  // A wrong echo gives F1 as the first byte of the reply, while the status byte still says
  // accepted.
  EXPECT_EQ(AskBody(good), (Bytes{0xF1, 0x00}));
  EXPECT_TRUE(state_.logged_in) << "the instrument took the login; the host will not";

  // The reply is cut or padded with zeros to n bytes: 0 gives an empty body, 1 gives just F0, and
  // 8 gives F0 00 followed by six zeros.
  for (std::uint32_t n : {0u, 1u, 3u, 8u}) {
    faults_ = Faults();
    std::string error;
    ASSERT_TRUE(ParseFault("login-reply-bytes=" + std::to_string(n), &faults_, &error));
    Make();
    Bytes expected{0xF0, 0x00};
    expected.resize(n, 0);
    EXPECT_EQ(AskBody(good), expected) << n;
  }
}

TEST_F(InstrumentTest, EveryRequestBeforeLoginIsRefused) {
  for (const Bytes& request : {Bytes{0x02}, Bytes{0x0C, 0, 0, 0, 5, 0, 'v', 'e', 'r', '\r', 0},
                               Bytes{0x1D, 0, 0}, Bytes{0x18}, Bytes{0x19}, Bytes{0xE1, 1}, Bytes{0x55}}) {
    // Before login, each request is answered with its own first byte followed by FE, and the
    // request is not handled.
    EXPECT_EQ(AskBody(request), (Bytes{request[0], 0xFE})) << int{request[0]};
  }
  // An empty request has no first byte to echo, so the reply starts with 00.
  EXPECT_EQ(AskBody({}), (Bytes{0x00, 0xFE}));
  AskBody(LoginRequest(config_.login_table, "QX2", "h"));
  EXPECT_EQ(AskBody({0x02}), (Bytes{0x02, 0xFE})) << "a refused login does not count";
  // Nine refusals: the seven listed requests, the empty one and the 0x02 sent after the refused
  // login. The login request itself is not counted here.
  EXPECT_EQ(stats_.Get(Counter::kNotLoggedIn), 9u);
  EXPECT_EQ(stats_.Get(Counter::kInfo), 0u);
  EXPECT_EQ(stats_.Get(Counter::kPrepare), 0u);
}

TEST_F(InstrumentTest, InformationReplyHoldsTheVersionAtOffset67) {
  LogIn();
  const Bytes reply = AskBody({0x02});
  // The information reply has a fixed size of 387 bytes, with NUL-terminated texts at offsets 1
  // (model), 33 (login name) and 67 (version).
  ASSERT_EQ(reply.size(), 387u);
  EXPECT_EQ(reply[0], 0x02);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[67])), "4.110.2");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[33])), "QX1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[1])), kModelText);
  EXPECT_EQ(stats_.Get(Counter::kInfo), 1u);

  // A 500-character version is cut to fit between offset 67 and the last byte, so it keeps 319
  // characters (offsets 67 to 385) and byte 386 stays 0.
  const Bytes long_text = InfoReply(config_.identity, std::string(500, '9'));
  ASSERT_EQ(long_text.size(), 387u);
  EXPECT_EQ(long_text[385], '9');
  EXPECT_EQ(long_text[386], 0) << "the text is cut so that its terminator fits";
  const Bytes odd = InfoReply(config_.identity, ": 4.110.");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&odd[67])), ": 4.110.") << "as given";
}

TEST_F(InstrumentTest, ConsoleAnswersVerWithTheVersionAtOffset13) {
  LogIn();
  // Bytes 2 and 3 are a tick that is echoed back. Bytes 4 and 5 hold a little-endian length of 5,
  // covering "ver\r" and its NUL.
  const Bytes ver{0x0C, 0x00, 0x34, 0x12, 0x05, 0x00, 'v', 'e', 'r', '\r', 0x00};
  const Bytes reply = AskBody(ver);
  ASSERT_EQ(reply.size(), 519u);
  EXPECT_EQ(reply[0], 0x0C);
  EXPECT_EQ(reply[2], 0x34) << "tick echoed";
  EXPECT_EQ(reply[3], 0x12);
  // The reply's length byte counts "1.5" plus its terminator, which gives 4.
  EXPECT_EQ(reply[4], 4) << "text length with its terminator";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[13])), "1.5");

  auto text_of = [&](const Bytes& request) {
    const Bytes r = AskBody(request);
    EXPECT_EQ(r.size(), 519u);
    return std::string(reinterpret_cast<const char*>(&r[13]));
  };
  EXPECT_EQ(text_of({0x0C, 0, 0, 0, 6, 0, 'h', 'e', 'l', 'p', '\r', 0}), "commands: ver help");
  // A command is recognised only with its trailing carriage return.
  EXPECT_EQ(text_of({0x0C, 0, 0, 0, 4, 0, 'v', 'e', 'r', 0}), "unknown command") << "no \\r";
  EXPECT_EQ(text_of({0x0C, 0, 0, 0, 0xFF, 0xFF, 'v', 'e', 'r', '\r'}), "1.5")
      << "a length field past the message reads what is there";
  EXPECT_EQ(text_of({0x0C}), "unknown command");
  // The command text keeps its "\r" but not the trailing NUL.
  EXPECT_EQ(ConsoleCommand(ver.data(), ver.size()), "ver\r");
}

TEST_F(InstrumentTest, UnknownAndTestRequests) {
  LogIn();
  // After login, an unknown request gets FF. Before login the same request gets FE.
  EXPECT_EQ(AskBody({0x55, 1, 2}), (Bytes{0x55, 0xFF}));
  EXPECT_EQ(AskBody({}), (Bytes{0x00, 0xFF}));
  Bytes echo(20000);
  for (std::size_t i = 0; i < echo.size(); ++i) echo[i] = static_cast<std::uint8_t>(i * 7);
  echo[0] = kEchoRequest;
  EXPECT_EQ(AskBody(echo), echo);
  // Bytes 1 to 4 are a little-endian length: 01 20 00 00 is 0x2001, which is 8193.
  const Bytes sized = AskBody({kSizedReplyRequest, 0x01, 0x20, 0x00, 0x00});  // 8193
  ASSERT_EQ(sized.size(), 8193u);
  // The sized reply counts modulo 251, like CountingSource, so byte 8192 holds 8192 - 32*251 =
  // 160.
  EXPECT_EQ(sized[8192], 8192 % 251);
  EXPECT_EQ(Ask({kSizedReplyRequest, 0, 0, 0, 0}).body->Size(), 0u);
  // A length field shorter than four bytes, or the value 0xFFFFFFFF, is refused with FF instead of
  // producing a reply.
  EXPECT_EQ(AskBody({kSizedReplyRequest, 1}), (Bytes{kSizedReplyRequest, 0xFF}));
  EXPECT_EQ(AskBody({kSizedReplyRequest, 0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{kSizedReplyRequest, 0xFF}));
}

TEST_F(InstrumentTest, ArchiveCycleMarksLogsUploadedOnlyWhenDelivered) {
  LogIn();
  EXPECT_EQ(AskBody({0x18}), (Bytes{0x18, 0x01})) << "nothing prepared";
  // Before any prepare, a download request gives an empty message rather than an error byte.
  EXPECT_EQ(Ask({0x19}).body->Size(), 0u) << "no archive: an empty message";
  EXPECT_EQ(AskBody({0x1D, 0x00, 0x00}), (Bytes{0x1D, 0x00}));
  EXPECT_EQ(stats_.Text("last_prepare_flag"), "0");
  // The first poll after a prepare reports 07 because the fixture sets prepare_polls to 1.
  EXPECT_EQ(AskBody({0x18}), (Bytes{0x18, 0x07}));
  EXPECT_EQ(PollUntilReady(), 0x00);
  Reply download = Ask({0x19});
  ASSERT_TRUE(download.archive);
  // 22 bytes is an empty zip, so a larger body means the archive holds the fixture's log.
  EXPECT_GT(download.body->Size(), 22u);
  EXPECT_EQ(stats_.Text("last_archive_entries"), "1");
  // Handing out the download does not mark anything. Only Delivered does, once the reply has gone
  // out.
  EXPECT_EQ(store_.UploadedCount(), 0u);
  instrument_->Delivered(download);
  EXPECT_EQ(store_.UploadedCount(), 1u);
  EXPECT_EQ(stats_.Get(Counter::kDownloadsCompleted), 1u);
  EXPECT_EQ(stats_.Text("uploaded_logs"), "1");

  // The flag is the third byte: 1D 00 01 asks for the uploaded log again.
  EXPECT_EQ(AskBody({0x1D, 0x00, 0x01}), (Bytes{0x1D, 0x00}));
  EXPECT_EQ(stats_.Text("last_prepare_flag"), "1");
  EXPECT_EQ(PollUntilReady(), 0x00);
  EXPECT_EQ(stats_.Text("last_archive_entries"), "1");
  EXPECT_EQ(AskBody({0x1D, 0x00, 0x00}), (Bytes{0x1D, 0x00}));
  EXPECT_EQ(PollUntilReady(), 0x00);
  // With flag 0, the log that was already delivered is left out, so the new archive has no
  // entries.
  EXPECT_EQ(stats_.Text("last_archive_entries"), "0");
  EXPECT_EQ(stats_.Get(Counter::kPrepare), 3u);
}

TEST_F(InstrumentTest, ArchiveFaults) {
  faults_.prepare_refused = 0x05;
  faults_.status_error = 0x09;
  LogIn();
  // The refusal's value is sent as the prepare reply's status byte, and nothing is prepared.
  EXPECT_EQ(AskBody({0x1D, 0x00, 0x00}), (Bytes{0x1D, 0x05}));
  EXPECT_EQ(AskBody({0x18}), (Bytes{0x18, 0x01})) << "nothing was prepared";

  // Only the fault is cleared, on the same instrument, so the refusal stops while the status fault
  // stays set.
  faults_.prepare_refused.reset();
  EXPECT_EQ(AskBody({0x1D, 0x00, 0x00}), (Bytes{0x1D, 0x00}));
  EXPECT_EQ(AskBody({0x18}), (Bytes{0x18, 0x07})) << "preparing is still 07";
  // The status fault replaces only the ready answer 00. The preparing answer 07 is left as it is.
  EXPECT_EQ(PollUntilReady(), 0x09) << "ready is answered with the fault's value";
}

TEST_F(InstrumentTest, SilentAndResizedRepliesStillCount) {
  std::string error;
  ASSERT_TRUE(ParseFault("no-reply-to=18", &faults_, &error));
  ASSERT_TRUE(ParseFault("reply-bytes=02:400", &faults_, &error));
  LogIn();
  const Reply silent = Ask({0x18});
  // The request is still handled and counted, but the reply is marked not to be sent.
  EXPECT_FALSE(silent.send);
  EXPECT_EQ(stats_.Get(Counter::kStatus), 1u);
  const Bytes longer = AskBody({0x02});
  // The 387-byte information reply is padded with zeros to 400 bytes, and its contents stay where
  // they were.
  ASSERT_EQ(longer.size(), 400u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&longer[67])), "4.110.2");
  EXPECT_EQ(longer[399], 0);
}

}  // namespace
}  // namespace ardo_sim
