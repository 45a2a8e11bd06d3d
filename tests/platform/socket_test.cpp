/*
 * Exercises the platform Socket wrapper over loopback UDP and TCP: datagram exchange and
 * truncation, timeouts, address-in-use and refused errors, non-blocking connect and accept, a
 * shutdown that wakes a receive blocked on another thread, and moving ownership of a handle.
 * BoundUdp and the TcpPair fixture build the sockets the tests start from. Failing calls are
 * checked both for their SocketError and for a message that begins with the system call's name.
 * Waits are bounded by testing_limits::kExchange, so a lost packet fails a test instead of hanging
 * it. Tests that block a thread use BlockingCall so that the wake-up is sent only once the receive
 * has gone to sleep.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"
#include "tests/support/blocking_call.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

// Everything here stays on 127.0.0.1 with ports the system picks.
namespace {

using platform::Socket;
using platform::SocketError;
using platform::SocketStatus;

// The loopback address in the integer form the Socket calls take and report; LocalEndpoint and
// ReceiveFrom results are compared against this same value.
constexpr std::uint32_t kLoopback = 0x7F000001u;

// Converts a chrono limit to the millisecond count that WaitReadable takes. The cast keeps only
// the low 32 bits of the count.
std::uint32_t WaitMs(std::chrono::milliseconds limit) { return static_cast<std::uint32_t>(limit.count()); }

// A UDP socket bound to 127.0.0.1 on a port of the system's choosing.
struct BoundUdp {
  // Left invalid if OpenUdp fails; the constructor records the failure but carries on.
  Socket socket;
  // Stays 0 until LocalEndpoint reports the port the system chose.
  std::uint16_t port = 0;

  // Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions cannot be used in a
  // constructor. A failure is recorded, and the test then runs with whatever socket resulted.
  BoundUdp() {
    SocketStatus status;
    socket = Socket::OpenUdp(&status);
    EXPECT_TRUE(status.ok()) << status.message;
    // Port 0 lets the system pick a free port, which LocalEndpoint then reads back.
    EXPECT_TRUE(socket.Bind(kLoopback, 0).ok());
    std::uint32_t address = 0;
    EXPECT_TRUE(socket.LocalEndpoint(&address, &port).ok());
    EXPECT_EQ(address, kLoopback);
    // A nonzero port shows that the bind really took place and that the system assigned the port.
    EXPECT_NE(port, 0);
  }
};

TEST(SocketLibrary, ReportsVersionTwoTwoAndAHostNameThatFitsItsField) {
  platform::SocketLibraryVersion version;
  // The library must be started before HostName is called; StopSocketLibrary at the end balances
  // this start.
  ASSERT_TRUE(platform::StartSocketLibrary(&version));
  EXPECT_EQ(version.major, 2);
  EXPECT_EQ(version.minor, 2);
  std::string name;
  ASSERT_TRUE(platform::HostName(&name));
  EXPECT_FALSE(name.empty());
  // The name must be at most 63 characters and hold no embedded NUL, which would cut it short when
  // it is used as a C string.
  EXPECT_LE(name.size(), 63u);
  EXPECT_EQ(name.find('\0'), std::string::npos);
  platform::StopSocketLibrary();
}

TEST(UdpSocket, DatagramRoundTripReportsSenderAndLength) {
  BoundUdp receiver;
  BoundUdp sender;
  // Only the receiver is non-blocking. Its second ReceiveFrom must therefore return kWouldBlock
  // rather than hang.
  ASSERT_TRUE(receiver.socket.SetNonBlocking(true).ok());

  const std::string payload = "ZU hello";
  std::size_t sent = 0;
  ASSERT_TRUE(sender.socket.SendTo(payload.data(), payload.size(), kLoopback, receiver.port, &sent).ok());
  EXPECT_EQ(sent, payload.size());

  // Waiting for readability first keeps the non-blocking receive from racing the delivery of the
  // datagram.
  ASSERT_TRUE(receiver.socket.WaitReadable(WaitMs(testing_limits::kExchange)));
  char buffer[64] = {};
  std::size_t received = 0;
  std::uint32_t from = 0;
  const SocketStatus status = receiver.socket.ReceiveFrom(buffer, sizeof buffer, &received, &from);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(std::string(buffer, received), payload);
  EXPECT_EQ(from, kLoopback);

  // Nothing more waiting: a non-blocking receive says so instead of blocking.
  EXPECT_EQ(receiver.socket.ReceiveFrom(buffer, sizeof buffer, &received, &from).error,
            SocketError::kWouldBlock);
  // The earlier call set received to 8, the length of "ZU hello". Reading 0 here proves that a
  // would-block result clears the count.
  EXPECT_EQ(received, 0u);
}

TEST(UdpSocket, DatagramLargerThanTheBufferIsReportedAndLost) {
  BoundUdp receiver;
  BoundUdp sender;
  // 100 bytes against a 10-byte buffer forces truncation. The 4-byte "next" sent after it fits.
  const std::vector<char> big(100, 'x');
  const std::string small = "next";
  ASSERT_TRUE(sender.socket.SendTo(big.data(), big.size(), kLoopback, receiver.port, nullptr).ok());
  ASSERT_TRUE(sender.socket.SendTo(small.data(), small.size(), kLoopback, receiver.port, nullptr).ok());

  char buffer[10] = {};
  // The sentinel 99 proves that a truncated receive writes 0 rather than leaving the count
  // untouched.
  std::size_t received = 99;
  ASSERT_TRUE(receiver.socket.WaitReadable(WaitMs(testing_limits::kExchange)));
  // Passing nullptr for the sender address is allowed; only the count and the status are wanted.
  const SocketStatus truncated = receiver.socket.ReceiveFrom(buffer, sizeof buffer, &received, nullptr);
  EXPECT_EQ(truncated.error, SocketError::kTruncated);
  // rfind with position 0 returns 0 only when the message starts with the prefix, so this works as
  // a starts-with check.
  EXPECT_EQ(truncated.message.rfind("recvfrom: ", 0), 0u) << truncated.message;
  EXPECT_EQ(received, 0u);

  // The cut datagram is gone whole; the next one arrives intact.
  ASSERT_TRUE(receiver.socket.WaitReadable(WaitMs(testing_limits::kExchange)));
  // The second datagram is read intact, which shows the cut one was dropped whole rather than left
  // partly queued.
  ASSERT_TRUE(receiver.socket.ReceiveFrom(buffer, sizeof buffer, &received, nullptr).ok());
  EXPECT_EQ(std::string(buffer, received), small);
}

// This is the boundary case for the previous test: 16 bytes into a 16-byte buffer must report
// success, not kTruncated.
TEST(UdpSocket, DatagramThatExactlyFillsTheBufferIsNotTruncated) {
  BoundUdp receiver;
  BoundUdp sender;
  const std::string payload(16, 'y');
  ASSERT_TRUE(sender.socket.SendTo(payload.data(), payload.size(), kLoopback, receiver.port, nullptr).ok());
  char buffer[16] = {};
  std::size_t received = 0;
  ASSERT_TRUE(receiver.socket.WaitReadable(WaitMs(testing_limits::kExchange)));
  ASSERT_TRUE(receiver.socket.ReceiveFrom(buffer, sizeof buffer, &received, nullptr).ok());
  EXPECT_EQ(received, sizeof buffer);
}

TEST(UdpSocket, WaitReadableTimesOutWhenNothingArrives) {
  BoundUdp receiver;
  const auto start = platform::TickCount();
  EXPECT_FALSE(receiver.socket.WaitReadable(50));
  // Expects at least 49 ms for a 50 ms wait, which leaves one millisecond for tick rounding.
  EXPECT_GE(platform::ElapsedMs(start, platform::TickCount()), 49u);
}

TEST(UdpSocket, SecondBindToAPortInUseIsAddressInUse) {
  BoundUdp first;
  SocketStatus status;
  Socket second = Socket::OpenUdp(&status);
  ASSERT_TRUE(status.ok());
  // The second socket sets no reuse option, so binding the first socket's port must fail.
  const SocketStatus bind = second.Bind(kLoopback, first.port);
  EXPECT_EQ(bind.error, SocketError::kAddressInUse);
  EXPECT_EQ(bind.message, "bind: Address already in use");
}

TEST(UdpSocket, ShutdownWakesAReceiveBlockedOnAnotherThread) {
  BoundUdp receiver;
  // The promise carries the receive's status out of the blocked thread, and the future lets the
  // main thread wait on it with a bound.
  std::promise<SocketStatus> outcome;
  auto done = outcome.get_future();
  testwait::BlockingCall call;
  std::thread blocked([&] {
    char buffer[16];
    std::size_t received = 0;
    // Marks that the thread is about to enter the blocking call; WaitUntilBlocked on the main
    // thread pairs with this mark.
    call.Entering();
    outcome.set_value(receiver.socket.ReceiveFrom(buffer, sizeof buffer, &received, nullptr));
  });
  EXPECT_TRUE(call.WaitUntilBlocked()) << "the receive never went to sleep";
  receiver.socket.Shutdown();
  // The wait is bounded by kExchange, so a shutdown that fails to wake the receive is reported
  // instead of waited on forever.
  const bool woke = done.wait_for(testing_limits::kExchange) == std::future_status::ready;
  // Sending a datagram to the receiver releases the blocked receive, so join below can return.
  if (!woke) {
    // Free the thread so that the test fails instead of hanging.
    BoundUdp sender;
    static_cast<void>(sender.socket.SendTo("x", 1, kLoopback, receiver.port, nullptr));
  }
  // Joins before any fatal assertion, because returning while the std::thread is still joinable
  // would call std::terminate.
  blocked.join();
  ASSERT_TRUE(woke);
  // kClosed separates a receive ended by this socket's own shutdown from one that received data.
  EXPECT_EQ(done.get().error, SocketError::kClosed);
}

// A listener on 127.0.0.1 and one connection to it, made with a non-blocking connect.
class TcpPair : public ::testing::Test {
 protected:
  // Order matters. The listener is bound and listening before the client connects, and Accept
  // takes the connection before the client's connect is confirmed.
  void SetUp() override {
    SocketStatus status;
    listener_ = Socket::OpenTcp(&status);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(listener_.SetReuseAddress(true).ok());
    ASSERT_TRUE(listener_.Bind(kLoopback, 0).ok());
    ASSERT_TRUE(listener_.Listen(4).ok());
    // Passes nullptr for the address because only the chosen port is needed.
    ASSERT_TRUE(listener_.LocalEndpoint(nullptr, &port_).ok());

    client_ = Socket::OpenTcp(&status);
    ASSERT_TRUE(status.ok());
    // The client is non-blocking, so Connect returns kInProgress instead of waiting for the
    // handshake.
    ASSERT_TRUE(client_.SetNonBlocking(true).ok());
    const SocketStatus first = client_.Connect(kLoopback, port_);
    // On loopback the connect may also complete at once, so success is accepted as well.
    ASSERT_TRUE(first.ok() || first.error == SocketError::kInProgress) << first.message;

    std::uint32_t peer = 0;
    // The listener is still blocking, so Accept waits here until the client's connection arrives.
    server_ = listener_.Accept(&status, &peer);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(peer, kLoopback);

    // Asking again reports the connection as up; polled with a bound, as the link does.
    // The call that first sees the connection complete reports success; the one after it
    // "already connected".
    SocketStatus again;
    // The predicate keeps looping on kInProgress and also on success, the call that first sees the
    // connection complete. It stops only on another error. Traced: kInProgress, then ok, then
    // kAlreadyConnected ends the loop.
    testwait::WaitUntil([&] {
      again = client_.Connect(kLoopback, port_);
      return again.error != SocketError::kInProgress && !again.ok();
    });
    // Checks that the loop ended on kAlreadyConnected and not on some other connect error.
    ASSERT_EQ(again.error, SocketError::kAlreadyConnected) << again.message;
    // Each test starts with a blocking client; tests that need non-blocking mode set it
    // themselves.
    ASSERT_TRUE(client_.SetNonBlocking(false).ok());
  }

  // Kept open for the fixture's lifetime; Accept drew server_ from it.
  Socket listener_;
  // The connecting end of the pair.
  Socket client_;
  // The accepted end of the pair; the peer of client_.
  Socket server_;
  std::uint16_t port_ = 0;
};

TEST_F(TcpPair, BytesSentArriveInOrder) {
  ASSERT_TRUE(client_.SetNoDelay(true).ok());
  const std::string message = "II\x01\x04 frame";
  ASSERT_TRUE(client_.SendAll(message.data(), message.size()).ok());
  std::string got;
  char buffer[64];
  // TCP may deliver the message in several pieces, so receives are appended until every byte has
  // arrived, in at most 10 rounds.
  for (int attempt = 0; attempt < 10 && got.size() < message.size(); ++attempt) {
    ASSERT_TRUE(server_.WaitReadable(WaitMs(testing_limits::kExchange)));
    std::size_t received = 0;
    ASSERT_TRUE(server_.Receive(buffer, sizeof buffer, &received).ok());
    got.append(buffer, received);
  }
  EXPECT_EQ(got, message);
}

TEST_F(TcpPair, SendAllDeliversMoreThanTheSocketBuffersHoldFromANonBlockingSocket) {
  // 4 MiB (4 << 20 = 4194304 bytes).
  std::vector<unsigned char> data(4u << 20);
  // The byte i*7 repeats every 256 bytes, and i/251 shifts that pattern every 251 bytes, so a
  // dropped, repeated or reordered chunk shows up as a mismatch.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7u + i / 251u);
  // In non-blocking mode SendAll must keep going when the socket buffers are full, rather than
  // returning after a partial send.
  ASSERT_TRUE(client_.SetNonBlocking(true).ok());

  std::vector<unsigned char> got;
  // The reader drains the data on another thread. Without it, SendAll would fill both socket
  // buffers and never finish.
  std::thread reader([&] {
    std::vector<unsigned char> buffer(65536);
    const auto start = platform::TickCount();
    // The whole read is bounded by kExchange in total, not just each single wait.
    while (got.size() < data.size() &&
           platform::ElapsedMs(start, platform::TickCount()) < testing_limits::kExchange.count()) {
      if (!server_.WaitReadable(WaitMs(testing_limits::kExchange))) break;
      std::size_t received = 0;
      // A failed receive or a zero-byte read, meaning the peer closed, ends the reader.
      if (!server_.Receive(buffer.data(), buffer.size(), &received).ok() || received == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
    }
  });
  const SocketStatus sent = client_.SendAll(data.data(), data.size());
  // Joined before any fatal assertion, for the same std::terminate reason as in the UDP shutdown
  // test.
  reader.join();
  ASSERT_TRUE(sent.ok()) << sent.message;
  // Uses EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print two 4 MiB vectors.
  EXPECT_TRUE(got == data);
}

TEST_F(TcpPair, PeerClosingGivesZeroBytesWithoutError) {
  server_.Close();
  ASSERT_TRUE(client_.WaitReadable(WaitMs(testing_limits::kExchange)));
  char buffer[8];
  // The sentinel 99 shows that the end of the stream sets the count to 0.
  std::size_t received = 99;
  const SocketStatus status = client_.Receive(buffer, sizeof buffer, &received);
  // A peer's orderly close is a successful receive of zero bytes, not an error.
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(received, 0u);
}

TEST_F(TcpPair, SendingToAClosedPeerFailsWithoutSigpipe) {
  server_.Close();
  // The first send may still be taken; the peer's reset makes a later one fail. A SIGPIPE
  // would end the test program here.
  SocketStatus status;
  // Sends are retried until one fails. The first may be buffered before the peer's reset comes
  // back.
  testwait::WaitUntil([&] {
    status = client_.Send("abcd", 4, nullptr);
    return !status.ok();
  });
  ASSERT_FALSE(status.ok());
  // The failure's message is expected to start with the send call's name.
  EXPECT_EQ(status.message.rfind("send: ", 0), 0u) << status.message;
}

TEST_F(TcpPair, ShutdownWakesAReceiveBlockedOnAnotherThread) {
  std::promise<SocketStatus> outcome;
  auto done = outcome.get_future();
  testwait::BlockingCall call;
  std::thread blocked([&] {
    char buffer[16];
    std::size_t received = 0;
    call.Entering();
    outcome.set_value(server_.Receive(buffer, sizeof buffer, &received));
  });
  EXPECT_TRUE(call.WaitUntilBlocked()) << "the receive never went to sleep";
  // Timing starts just before Shutdown, so the bound below measures only how long the wake-up
  // took.
  const auto start = platform::TickCount();
  server_.Shutdown();
  const bool woke = done.wait_for(testing_limits::kExchange) == std::future_status::ready;
  if (!woke) client_.Close();  // frees the thread: the test fails instead of hanging
  blocked.join();
  ASSERT_TRUE(woke);
  // A wake within a second ties the return to Shutdown, which happens well inside kExchange.
  EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()), 1000u);
  // Our own shutdown is not mistaken for the peer closing.
  EXPECT_EQ(done.get().error, SocketError::kClosed);
  // The peer sees the end of the stream.
  char buffer[4];
  // The sentinel 99 shows that the client's receive sets the count to 0.
  std::size_t received = 99;
  // Shutting down the server end also ends the stream toward the client, which reads it as zero
  // bytes without error.
  ASSERT_TRUE(client_.WaitReadable(WaitMs(testing_limits::kExchange)));
  EXPECT_TRUE(client_.Receive(buffer, sizeof buffer, &received).ok());
  EXPECT_EQ(received, 0u);
}

TEST_F(TcpPair, AReceiveSoonLooksForItsBoundThenBlocksAndReceiveNowNeverWaits) {
  char buffer[16];
  std::size_t received = 99;
  // With nothing queued, ReceiveNow returns kWouldBlock at once, even though the socket is
  // blocking.
  EXPECT_EQ(server_.ReceiveNow(buffer, sizeof buffer, &received).error, SocketError::kWouldBlock);
  EXPECT_EQ(received, 0u);

  // Bytes that are there already come from the look.
  ASSERT_TRUE(client_.SendAll("ab", 2).ok());
  // Waiting first makes sure the bytes are queued before ReceiveSoon's look begins.
  ASSERT_TRUE(server_.WaitReadable(WaitMs(testing_limits::kExchange)));
  Socket::SpinReport report;
  // 1000 is the look's bound, in microseconds as the 50 us case below states. report.caught is set
  // when the look itself found the bytes.
  ASSERT_TRUE(server_.ReceiveSoon(buffer, sizeof buffer, &received, 1000, &report).ok());
  EXPECT_EQ(std::string(buffer, received), "ab");
  EXPECT_TRUE(report.caught);

  // Bytes that come long after a 50 us look are still received, by the blocking call: they
  // are sent only once the receiving thread sleeps in the kernel, which the look never does.
  testwait::BlockingCall call;
  // Records whether the sender saw the receiving thread asleep before it sent.
  bool sentAfterItSlept = false;
  // This thread sends only after the receiving thread sleeps in ReceiveSoon's blocking stage. By
  // then the 50 us look has ended.
  std::thread late([&] {
    sentAfterItSlept = call.WaitUntilBlocked();
    EXPECT_TRUE(client_.SendAll("cd", 2).ok());
  });
  // Marks this thread as entering the blocking call that the late thread waits on.
  call.Entering();
  ASSERT_TRUE(server_.ReceiveSoon(buffer, sizeof buffer, &received, 50, &report).ok());
  // Joined before the checks, so sentAfterItSlept is final when it is read.
  late.join();
  EXPECT_EQ(std::string(buffer, received), "cd");
  EXPECT_TRUE(sentAfterItSlept) << "the receive never went to sleep";
  // caught false shows that the bytes came through the blocking stage and not the look.
  EXPECT_FALSE(report.caught) << "the look had ended before the bytes were sent";

  // The end of the stream and a shut-down socket end it like Receive.
  client_.Close();
  // After the peer closes, ReceiveSoon reports zero bytes with success, the same as Receive.
  ASSERT_TRUE(server_.ReceiveSoon(buffer, sizeof buffer, &received, 1000, &report).ok());
  EXPECT_EQ(received, 0u);
  server_.Shutdown();
  // After this socket's own shutdown it reports kClosed, again the same as Receive.
  EXPECT_EQ(server_.ReceiveSoon(buffer, sizeof buffer, &received, 1000, &report).error, SocketError::kClosed);
}

TEST_F(TcpPair, ReceiveTimeoutBoundsABlockingReceive) {
  // Bounds each blocking receive on server_ to 50 ms.
  ASSERT_TRUE(server_.SetReceiveTimeout(50).ok());
  char buffer[4];
  std::size_t received = 0;
  const auto start = platform::TickCount();
  // A blocking receive that times out reports kWouldBlock.
  EXPECT_EQ(server_.Receive(buffer, sizeof buffer, &received).error, SocketError::kWouldBlock);
  // Expects at least 45 ms, which leaves 5 ms of slack below the 50 ms timeout.
  EXPECT_GE(platform::ElapsedMs(start, platform::TickCount()), 45u);
}

TEST(TcpSocket, ConnectToAPortNobodyListensOnIsRefused) {
  // A bound socket that never listens keeps the port from being reused meanwhile.
  SocketStatus status;
  // Bound but never listening, the holder keeps its port from any other socket, so nothing can be
  // listening on it when the connect is made.
  Socket holder = Socket::OpenTcp(&status);
  ASSERT_TRUE(holder.Bind(kLoopback, 0).ok());
  std::uint16_t port = 0;
  ASSERT_TRUE(holder.LocalEndpoint(nullptr, &port).ok());

  Socket client = Socket::OpenTcp(&status);
  // The client is blocking, so Connect returns the final refusal rather than kInProgress.
  const SocketStatus connect = client.Connect(kLoopback, port);
  EXPECT_EQ(connect.error, SocketError::kRefused);
  EXPECT_EQ(connect.message, "connect: Connection refused");
}

TEST(TcpSocket, NonBlockingAcceptWithNoneWaitingWouldBlock) {
  SocketStatus status;
  Socket listener = Socket::OpenTcp(&status);
  ASSERT_TRUE(listener.Bind(kLoopback, 0).ok());
  ASSERT_TRUE(listener.Listen(1).ok());
  ASSERT_TRUE(listener.SetNonBlocking(true).ok());
  // With no connection waiting, a non-blocking Accept returns an invalid Socket and sets the
  // status.
  Socket accepted = listener.Accept(&status, nullptr);
  EXPECT_FALSE(accepted.valid());
  EXPECT_EQ(status.error, SocketError::kWouldBlock);
  EXPECT_EQ(status.message.rfind("accept: ", 0), 0u) << status.message;
}

TEST(SocketOwnership, CallsOnAClosedSocketReportClosedWithTheCallName) {
  Socket closed;
  EXPECT_FALSE(closed.valid());
  struct Case {
    SocketStatus status;
    const char* call;
  };
  char buffer[4];
  std::size_t count = 0;
  // Each call is made on the never-opened socket while the array is built. Every message must
  // start with its system call's name and then ": ".
  const Case cases[] = {
      {closed.Bind(kLoopback, 0), "bind: "},
      {closed.Listen(1), "listen: "},
      {closed.Connect(kLoopback, 1), "connect: "},
      {closed.SendTo("x", 1, kLoopback, 1, &count), "sendto: "},
      {closed.ReceiveFrom(buffer, sizeof buffer, &count, nullptr), "recvfrom: "},
      {closed.Send("x", 1, &count), "send: "},
      {closed.Receive(buffer, sizeof buffer, &count), "recv: "},
      {closed.SetBroadcast(true), "setsockopt(SO_BROADCAST): "},
      {closed.LocalEndpoint(nullptr, nullptr), "getsockname: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error, SocketError::kClosed) << c.call;
    EXPECT_EQ(c.status.message.rfind(c.call, 0), 0u) << c.status.message;
  }
  // On a closed socket WaitReadable returns false at once instead of waiting.
  EXPECT_FALSE(closed.WaitReadable(0));
  // Shutdown and Close on a closed socket are expected to return quietly; they have no status to
  // check.
  closed.Shutdown();
  closed.Close();
}

TEST(SocketOwnership, MovingHandsOverTheHandleAndAssignmentClosesTheOldOne) {
  BoundUdp a;
  BoundUdp b;
  // Saved before a.socket is replaced, to show later that this port was freed.
  const std::uint16_t old_port = a.port;

  // Moving leaves the source invalid, so only one Socket owns the handle.
  Socket moved(std::move(b.socket));
  EXPECT_FALSE(b.socket.valid());  // NOLINT(bugprone-use-after-move): that is the point
  EXPECT_TRUE(moved.valid());

  // Move assignment closes a's previous handle before it takes over moved's handle.
  a.socket = std::move(moved);
  EXPECT_FALSE(moved.valid());  // NOLINT(bugprone-use-after-move)
  std::uint16_t port = 0;
  ASSERT_TRUE(a.socket.LocalEndpoint(nullptr, &port).ok());
  // a.socket now holds b's former handle, so it reports b's port.
  EXPECT_EQ(port, b.port);

  // a's first socket was closed by the assignment: its port can be bound again.
  SocketStatus status;
  Socket again = Socket::OpenUdp(&status);
  // Binding the old port succeeds only because the assignment closed the socket that held it.
  EXPECT_TRUE(again.Bind(kLoopback, old_port).ok());

  a.socket.Close();
  a.socket.Close();  // a second close is a no-op
  EXPECT_FALSE(a.socket.valid());
}

}  // namespace
