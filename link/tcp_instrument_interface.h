#pragma once
// The instrument link over TCP port 23124: messages cut into II frames (link/ii_codec.h),
// stop-and-wait flow control by the acknowledgement byte 0x06, the connection with its
// login (Connect), and the streamed archive download (DownloadToFile).
//
// Threads
// - The caller's thread: every public operation. Only one caller thread may use a link at
//   a time (the dialog thread and the retrieval worker take turns).
// - The communication thread (one per link, for its whole life): owns the sending side.
//   It sends what the caller queued in sendBuffer, starts a receive thread for each
//   connection, and lets go of a connection once it has been disconnected.
// - The receive thread (one per connection): drains the socket into receiveBuffer, turns
//   a lone 0x06 into ackEvent, and disconnects when the instrument closes the connection.
// The threads share only sendBuffer (sendLock), receiveBuffer (receiveLock), the current
// connection (socketLock) and the auto-reset events.
//
// Lock order: sendLock, then receiveLock, then socketLock; socketLock is held only to
// read or swap the current connection and never while waiting for anything else. Every
// lock wait gives up after 1000 ms, the protocol's own reply deadline: a lock held that
// long means the link is stuck, and the operation then fails with its code instead of
// hanging.
//
// Time limits
// - Send: 1000 ms for the acknowledgement after each frame that announces more, and for
//   the communication thread's "sent" after the last one.
// - Receive and DownloadToFile: 1000 ms for the first frame, then 1000 ms from each frame
//   to the next. The caller's thread sleeps on a "bytes arrived" event with the remaining
//   time instead of polling.
// - Connect: 12 connection attempts 10 ms apart, then a search by name (ordinary network);
//   500 ms after the connection is up before the login, so that the instrument's side is
//   ready for it. An instrument chosen by name or address (SetConnectTarget) gets one
//   round of 12 attempts and no search afterwards.
//
// A connection is closed by shutting its socket down (which ends a blocking send or
// receive on the other threads at once) and the descriptor itself is released only when
// the last thread holding the connection lets go of it, so no thread ever uses a closed
// or reused descriptor. Destruction shuts the connection down and joins both threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "link/connect_target.h"
#include "link/ii_codec.h"
#include "link/instrument_interface.h"
#include "link/login_codec.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace ilink {

// Results of DownloadToFile besides 0 (the last frame arrived and every byte was taken),
// -2 (the request could not be sent, or no file or sink was given) and -4 (no frame
// within 1000 ms of the request or of the previous frame). Every result other than 0
// means the archive is incomplete; the instrument may still be in the middle of sending
// it, so the caller disconnects before the next request.
//
// A frame that is not accepted (an index out of step, a host's frame, or one not marked
// as the instrument's) ended the download before its last frame, or the archive runs
// past the 65535 frames a message can have.
inline constexpr std::int32_t kDownloadFrameRejected = kReturnMismatch;  // -6
// The cancel flag was found set between two frames.
inline constexpr std::int32_t kDownloadCancelled = kBigMessageDeclined;  // -16
// The output did not take the bytes: the sink returned false, or a write or the final
// flush of a FILE* failed or was short.
inline constexpr std::int32_t kDownloadWriteFailed = kCannotSendBigPayload;  // -17

// Takes the payload of one frame of the archive (length > 0); false when the bytes could
// not be stored, which stops the download with kDownloadWriteFailed.
using DownloadSink = std::function<bool(const std::uint8_t* data, std::size_t length)>;

class CTCPInstrumentInterface : public CInstrumentInterface {
 public:
  // Loads the login table (LoadLoginTable) and starts the communication thread. Throws
  // InterfaceException (kThreadStartFailed when the thread cannot be started). A missing
  // or wrong-sized login table does not throw: every Connect then fails with -1 and
  // lastConnectError() says why.
  CTCPInstrumentInterface();
  // The same with the table given: nothing means "no table", with tableError as the
  // reason Connect reports.
  CTCPInstrumentInterface(std::optional<login::LoginTable> table, std::string tableError);
  ~CTCPInstrumentInterface() override;

  // 0 when connected and logged in (at once when already connected); -1 when no
  // connection could be opened, the login table is missing, or the login was refused or
  // answered wrongly; -18 on a direct cable when the login failed but the instrument
  // still answers a probe; -2 or -4 when the login exchange did not complete. The flag is
  // ignored. Runs on the caller's thread and takes at least 500 ms when it connects.
  std::int32_t Connect(int flag) override;
  // Marks the link closed and shuts the connection down; the threads let go of it.
  void Disconnect() override;
  // -2 for null data or when a frame is not sent in time; -3 when the message needs more
  // than 65535 frames (nothing is queued then); 0 otherwise.
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override;
  // -4 for a null reply-length pointer or when no frame arrives in time; 0 otherwise,
  // with the full length of the reply in *replyLength even when it exceeds the capacity
  // (then the frames that do not fit are not copied). reply may be null.
  std::int32_t Receive(std::uint8_t* reply, std::uint32_t* replyLength,
                       std::uint32_t capacity) override;

  // Requests the archive (0x19) and hands each frame's payload to the output as it
  // arrives, with fixed memory. cancel, when given, is read between frames. Results as
  // listed above the class. The FILE* overload writes with fwrite and flushes at the end;
  // the file stays open.
  std::int32_t DownloadToFile(std::FILE* file, const std::atomic<bool>* cancel = nullptr);
  std::int32_t DownloadToFile(const DownloadSink& sink, const std::atomic<bool>* cancel = nullptr);

  // Also keeps peerEndpoint in step with the address.
  void SetInstrumentAddress(std::uint32_t address) override;

  // Which instrument the next Connect goes to (the settings' one unless told otherwise);
  // called on the caller's thread before Connect. It stays in force for later Connects.
  void SetConnectTarget(const ConnectTarget& target) { connectTarget_ = target; }
  // The clock of Connect's polls and pauses and of the UDP links it makes for discovery
  // and searches (SystemClock() unless told otherwise), so that a test can count them.
  void SetConnectClock(platform::Clock& clock) { connectClock_ = &clock; }

  // Why the last Connect failed, in words for people; empty after a success.
  const std::string& lastConnectError() const { return lastConnectError_; }
  // What the last Connect could not do without failing, in words for people (an address
  // found by the search that could not be stored); empty when there was nothing.
  const std::string& lastSettingsWarning() const { return lastSettingsWarning_; }
  // True while the link holds a connection (between Connect and Disconnect or the end of
  // the connection).
  bool connected() const;

  // Test seams, for tests of the frame transport without discovery and login.
  // Takes an already connected TCP socket as the link's connection (made blocking, with
  // TCP_NODELAY) and starts receiving on it. False when the link is already connected or
  // the socket is not valid.
  bool AttachConnectedSocket(platform::Socket socket);
  // Makes the communication thread behave as if the next receive threads could not be
  // started, so that the failing path of Connect can be tested.
  void FailReceiveThreadStartForTesting(bool fail) { failReceiveStart_ = fail; }

 private:
  // One TCP connection. Any thread may shut it down; the descriptor closes when the last
  // holder lets go.
  struct Connection {
    explicit Connection(platform::Socket s) : socket(std::move(s)) {}
    platform::Socket socket;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  void Start();
  void CommunicationThread();
  void ReceiveThread(ConnectionPtr connection);
  bool StartReceiveThread(const ConnectionPtr& connection);

  ConnectionPtr CurrentConnection() const;
  // Puts a new connection in place and tells the communication thread.
  void Install(ConnectionPtr connection);
  // Ends this connection if it is still the link's one (a late report about an earlier
  // connection never ends a newer one), and tells the communication thread.
  void Drop(const ConnectionPtr& connection);

  // Frame extraction under receiveLock.
  ii::ExtractResult ExtractFrame(ii::FrameHeader* header);
  // Discards unread received bytes; called with sendLock held.
  void EmptyReceiveBuffer();
  void QueueAcknowledgement();
  // Sleeps until bytes arrive or the 1000 ms since `noted` have passed.
  void WaitForBytes(std::uint32_t noted);

  std::int32_t Fail(std::string reason);
  std::int32_t LogIn(bool directCable);

  // Events, in creation order.
  platform::AutoResetEvent connectEvent_;
  platform::AutoResetEvent disconnectEvent_;
  platform::AutoResetEvent ackEvent_;
  platform::AutoResetEvent quitEvent_;
  platform::AutoResetEvent sendDoneEvent_;
  platform::AutoResetEvent sendRequestEvent_;
  platform::AutoResetEvent bytesArrivedEvent_;

  // The connection; empty when closed.
  mutable std::timed_mutex socketLock_;
  ConnectionPtr socket_;

  std::optional<login::LoginTable> loginTable_;
  std::string loginTableError_;

  std::timed_mutex receiveLock_;
  std::array<std::uint8_t, 16384> receiveBuffer_{};
  std::uint32_t receiveCount_ = 0;

  std::timed_mutex sendLock_;
  std::array<std::uint8_t, 16384> sendBuffer_{};
  std::uint32_t sendLength_ = 0;

  // The caller's thread's copy of the frame being examined.
  std::array<std::uint8_t, ii::kMaxFrame> frame_{};
  // The communication thread's copy of the bytes being sent.
  std::array<std::uint8_t, 16384> outgoing_{};

  std::uint32_t peerAddress_ = 0;  // peerEndpoint: this address, port ii::kPort
  ConnectTarget connectTarget_;
  platform::Clock* connectClock_ = &platform::SystemClock();
  std::string lastConnectError_;
  std::string lastSettingsWarning_;

  std::atomic<bool> failReceiveStart_{false};
  std::atomic<bool> receiveStartFailed_{false};

  // Joined by the communication thread before it starts the next one, and by the
  // destructor after the communication thread has ended.
  std::thread receiveThread_;
  std::thread communicationThread_;
};

// The process-wide TCP link: the first call creates it; later calls return the same one.
// A construction that throws InterfaceException leaves nothing stored and the exception
// passes to the caller; when memory cannot be had, nothing is stored and null returned.
CTCPInstrumentInterface* GetInstrumentInterface();
// Destroys the process-wide link (its owner calls this when done; nothing happens when
// there is none). GetInstrumentInterface is not called afterwards, except by tests.
void DestroyInstrumentInterface();

}  // namespace ilink
