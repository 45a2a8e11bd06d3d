#pragma once
// The instrument link over TCP port 23124: messages cut into II frames (link/wire/ii_codec.h),
// stop-and-wait flow control by the acknowledgement byte 0x06, the connection with its
// login (Connect), and the streamed archive download (DownloadToFile).
//
// Thread contract
// - The caller's thread: every public operation. Only one caller thread may use a link at
//   a time (the dialog thread and the retrieval worker take turns).
// - The communication thread (one per link, for its whole life): starts a receive thread
//   for each connection, lets go of a connection once it has been disconnected, and sends
//   the frames that Send queues in sendBuffer.
// - The receive thread (one per connection): drains the socket into receiveBuffer, turns
//   a lone 0x06 into ackEvent, and disconnects when the instrument closes the connection
//   or the socket fails. While a reply is being collected (Receive or DownloadToFile runs
//   on the caller's thread), it also does the whole critical path of each frame itself: it
//   takes the frame out of receiveBuffer, checks it, and sends the acknowledgement on the
//   socket at once; then it hands the frame to the caller through one of sixteen frame
//   slots, and the caller copies or writes the payloads while the next frames are on their
//   way. No thread hand-off lies between a frame's arrival and its acknowledgement. The
//   caller is woken once eight slots are full, a frame waits for a slot, or the reply has
//   ended (each wake-up costs two thread switches on the processor the receive thread
//   needs); a slower instrument's frames are taken when the caller's deadline wait runs
//   out, which still finds them within the deadline, since each frame taken renews it. When the caller is behind (every slot full) a whole frame waits in
//   receiveBuffer unacknowledged, and the caller takes it as soon as it frees a slot, so a
//   slow file also slows the instrument, as stop-and-wait intends.
// - Out of step: a request that got no whole answer in time (Send not acknowledged or not
//   sent, Receive without its reply), or a download that did not reach its last frame,
//   leaves the connection out of step: the instrument may still answer it, or still be
//   sending, and a later request would take those bytes for its own reply. No request is
//   sent on such a connection any more (Send and DownloadToFile refuse at once, sending
//   nothing); its owner disconnects it, and the next Connect makes a fresh one.
// - Cancel: WatchCancel gives a flag (a retrieval's cancel) that every wait of Send,
//   Receive and DownloadToFile watches. A signal handler can set such a flag but wake no
//   one, so while a flag is watched the waits last at most kCancelSliceMs at a time; a set
//   flag ends the operation within that, and leaves the connection out of step. A download
//   whose last frame has arrived is no longer cancelled: its frames are handed over whole.
// - Shared state: sendBuffer (sendLock), receiveBuffer, the reply being collected and the
//   frame slots (receiveLock), the current connection (connectionLock), the right to write
//   on the socket (writeLock), and the auto-reset events. A frame slot handed to the caller
//   is the caller's alone until it hands it back.
//
// Lock order: sendLock, then receiveLock, then connectionLock. writeLock is taken with no
// other lock held (the communication thread after copying sendBuffer out, an
// acknowledgement after receiveLock is released), so no thread ever waits for a lock while
// it blocks on the socket. connectionLock is held only to read or swap the current
// connection. Every lock wait gives up after 1000 ms, the protocol's own reply deadline: a
// lock held that long means the link is stuck, and the operation then fails with its code
// instead of hanging.
//
// Time limits and why
// - 1000 ms (kFrameDeadlineMs): a reply's first frame must come within 1000 ms of the start
//   of Receive (for DownloadToFile, of the return of its request), each further frame
//   within 1000 ms of the one before; the instrument answers within milliseconds, so a
//   longer silence means it stopped. The caller sleeps on frameEvent with the remaining
//   time, it never polls.
// - 1000 ms (kSendTimeoutMs): Send's wait for the acknowledgement after each frame that
//   announces more, and for the communication thread's "sent" after the last one.
// - 50 ms (kCancelSliceMs): the longest single wait while a cancel flag is watched, so that
//   a cancel is seen within a tenth of a second whatever the link waits for; twenty
//   wake-ups a second cost nothing next to the waits they cut.
// - 60 us (kReplySpinMicros): after acknowledging a frame the receive thread looks for the
//   next one without sleeping for up to this long (Socket::ReceiveSoon), then blocks. The
//   instrument answers an acknowledgement within a few tens of microseconds, and waking a
//   sleeping thread on a machine whose idle processors halt costs about as much again; the
//   look never runs while the link is idle or waits for a first frame (a status poll, a
//   reply that does not come), only between two frames of one reply. It costs at most that
//   much processor time per frame. When the looks stop paying (the frame takes longer, or
//   another busy thread wants this processor) the thread stops looking for a while; while
//   another download of the same process is under way (several links at once), it does
//   not look at all.
// - Connect: 12 connection attempts 10 ms apart, then a search by name (ordinary network);
//   500 ms after the connection is up before the login, so that the instrument's side is
//   ready for it. An instrument chosen by name or address (SetConnectTarget) gets one
//   round of 12 attempts and no search afterwards.
// All of them but the look read the link's clock (platform::Clock, SystemClock() unless the
// constructor is given another; SetConnectClock gives Connect another), so a test can run
// them on a manual clock.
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
#include "link/wire/ii_codec.h"
#include "link/instrument_interface.h"
#include "link/wire/login_codec.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace ilink {

// Results of DownloadToFile. 0, -2 and -4 are the link's own codes; the others lie outside
// the result-code table, since they say something no exchange of the link can. Every
// result other than kDownloadComplete means the archive is incomplete; the instrument may
// still be in the middle of sending it, so the link is out of step afterwards.
enum DownloadResult : std::int32_t {
  // The last frame arrived and the output took every byte.
  kDownloadComplete = kNoError,
  // The request could not be sent (the link is closed or out of step, or the send did not
  // complete), or no file or sink was given.
  kDownloadNotSent = kCannotSendMessage,
  // No frame within 1000 ms of the request or of the previous frame.
  kDownloadNoFrame = kCannotReadResponse,
  // The cancel flag was found set before the last frame had arrived.
  kDownloadCancelled = -100,
  // The output did not take the bytes: the sink returned false, or a write or the final
  // flush of a FILE* failed or was short.
  kDownloadWriteFailed = -101,
  // A frame that is not accepted (an index out of step, a host's frame, or one not marked
  // as the instrument's) ended the archive before its last frame, or the archive runs past
  // the 65535 frames a message can have. The archive is cut short, so this is no success.
  kDownloadFrameRejected = -102,
};

// Takes the payload of one frame of the archive (length > 0); false when the bytes could
// not be stored, which stops the download with kDownloadWriteFailed.
using DownloadSink = std::function<bool(const std::uint8_t* data, std::size_t length)>;

class CTCPInstrumentInterface : public CInstrumentInterface {
 public:
  static constexpr std::uint32_t kBufferSize = 16384;
  static constexpr std::uint32_t kLockTimeoutMs = 1000;
  static constexpr std::uint32_t kSendTimeoutMs = 1000;
  static constexpr std::uint32_t kFrameDeadlineMs = 1000;
  static constexpr std::uint32_t kReplySpinMicros = 60;
  static constexpr std::uint32_t kCancelSliceMs = 50;
  static constexpr std::uint32_t kFrameSlots = 16;
  static constexpr std::uint32_t kWakeAt = kFrameSlots / 2;

  // Loads the login table (LoadLoginTable) and starts the communication thread. Throws
  // InterfaceException (kThreadStartFailed when the thread cannot be started). A missing
  // or wrong-sized login table does not throw: every Connect then fails with -1 and
  // lastConnectError() says why. Every deadline, pause and wait reads `clock`.
  explicit CTCPInstrumentInterface(platform::Clock& clock = platform::SystemClock());
  // The same with the table given: nothing means "no table", with tableError as the
  // reason Connect reports.
  CTCPInstrumentInterface(std::optional<login::LoginTable> table, std::string tableError,
                          platform::Clock& clock = platform::SystemClock());
  ~CTCPInstrumentInterface() override;

  // 0 when connected and logged in (at once when already connected); -1 when no
  // connection could be opened, the login table is missing, or the login was refused or
  // answered wrongly; -18 on a direct cable when the login failed but the instrument
  // still answers a probe; -2 or -4 when the login exchange did not complete. The flag is
  // ignored. Runs on the caller's thread and takes at least 500 ms when it connects.
  std::int32_t Connect(int flag) override;
  // Marks the link closed and shuts the connection down; the threads let go of it.
  void Disconnect() override;
  // -2 for null data, when a frame is not sent in time, or at once (nothing sent) when the
  // link is closed or out of step; -3 when the message needs more than 65535 frames
  // (nothing is queued then); 0 otherwise. A failure after the first frame was queued
  // leaves the connection out of step.
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override;
  // -4 for a null reply-length pointer or when no frame arrives in time; 0 otherwise,
  // with the full length of the reply in *replyLength even when it exceeds the capacity
  // (then the frames that do not fit are not copied). reply may be null. A -4 (no reply,
  // or not all of it, in time) leaves the connection out of step.
  std::int32_t Receive(std::uint8_t* reply, std::uint32_t* replyLength, std::uint32_t capacity) override;

  // Requests the archive (0x19) and hands each frame's payload to the output as it
  // arrives, with fixed memory. cancel (the watched flag when none is given) is watched
  // while frames are awaited and between them, until the last frame has arrived: from
  // then on the frames already taken are handed over whole, and the result is
  // kDownloadComplete. Refused (kDownloadNotSent, nothing sent) on a link that is closed
  // or out of step; every other result but kDownloadComplete leaves the connection out of
  // step. The FILE* overload writes with fwrite and flushes at the end; the file stays open.
  [[nodiscard]] DownloadResult DownloadToFile(std::FILE* file, const std::atomic<bool>* cancel = nullptr);
  [[nodiscard]] DownloadResult DownloadToFile(const DownloadSink& sink,
                                              const std::atomic<bool>* cancel = nullptr);

  // Also keeps peerEndpoint in step with the address.
  void SetInstrumentAddress(std::uint32_t address) override;

  // Which instrument the next Connect goes to (the settings' one unless told otherwise);
  // called on the caller's thread before Connect. It stays in force for later Connects.
  void SetConnectTarget(const ConnectTarget& target) { connectTarget = target; }
  // The clock of Connect's polls and pauses and of the UDP links it makes for discovery
  // and searches (the link's own unless told otherwise), so that a test can count them.
  void SetConnectClock(platform::Clock& given) { connectClock = &given; }

  // Why the last Connect failed, in words for people; empty after a success.
  const std::string& lastConnectError() const { return connectError; }
  // What the last Connect could not do without failing, in words for people (an address
  // found by the search that could not be stored); empty when there was nothing.
  const std::string& lastSettingsWarning() const { return settingsWarning; }
  // True while the link holds a connection (between Connect and Disconnect or the end of
  // the connection).
  bool connected() const;
  // True while the link holds a connection that is out of step (see above): nothing more
  // is sent on it, and its owner disconnects it.
  bool outOfStep() const;

  // The flag that Send, Receive and DownloadToFile watch from now on (null: none). The
  // flag must outlive the watch; called on the caller's thread, between operations.
  void WatchCancel(const std::atomic<bool>* cancel) { watchedCancel = cancel; }

  // Test seams, for tests of the frame transport without discovery and login.
  // Takes an already connected TCP socket as the link's connection (made blocking, with
  // TCP_NODELAY) and starts receiving on it. False when the link is already connected or
  // the socket is not valid.
  [[nodiscard]] bool AttachConnectedSocket(platform::Socket socket);
  // Makes the communication thread behave as if the next receive threads could not be
  // started, so that the failing path of Connect can be tested.
  void FailReceiveThreadStartForTesting(bool fail) { failReceiveStart = fail; }

 private:
  // One TCP connection. Any thread may shut it down; the descriptor closes when the last
  // holder lets go.
  struct Connection {
    explicit Connection(platform::Socket s) : socket(std::move(s)) {}
    platform::Socket socket;
    // Set when a request on it went unanswered; a new connection starts in step.
    std::atomic<bool> outOfStep{false};
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // A frame taken for the caller: the whole frame as it arrived, and its place in the reply.
  struct FrameSlot {
    ii::FrameHeader header;
    std::uint32_t position = 0;  // frames of the reply taken before this one
    std::array<std::uint8_t, ii::kMaxFrame> bytes{};
  };

  // What the caller's thread is collecting; the receive thread takes frames only for it.
  enum class Collecting : std::uint8_t { kNothing, kReply, kArchive };

  // The reply being collected, under receiveLock.
  struct IncomingReply {
    Collecting what = Collecting::kNothing;
    std::uint32_t expected = 0;  // frames taken so far (the index the next one must have)
    bool more = true;            // the last frame taken announced more
    std::uint32_t noted = 0;     // clock time of the request or of the last frame taken
    bool ended = false;          // no frame is taken any more: result says why
    std::int32_t result = kNoError;
    bool held = false;         // a frame waits in receiveBuffer for a free slot
    std::uint32_t first = 0;   // the oldest filled slot
    std::uint32_t filled = 0;  // slots handed to the caller and not given back
  };

  // What taking frames left to do once receiveLock is released.
  struct Taken {
    bool acknowledge = false;  // send 0x06 now
    bool wake = false;         // the caller has something new: set frameEvent
    bool due = false;          // more bytes of this reply are due within microseconds
  };

  void Start();
  void CommunicationThread();
  void ReceiveThread(ConnectionPtr link);
  bool StartReceiveThread(const ConnectionPtr& link);

  ConnectionPtr CurrentConnection() const;
  // Takes the connection out of the link (closed from now on); null when there was none.
  ConnectionPtr TakeConnection();
  // Puts a new connection in place and tells the communication thread.
  void Install(ConnectionPtr fresh);
  // Ends this connection if it is still the link's one (a late report about an earlier
  // connection never ends a newer one), and tells the communication thread.
  void Drop(const ConnectionPtr& link);

  // Discards unread received bytes; called with sendLock held.
  void EmptyReceiveBuffer();

  // Starts collecting a reply (the clock noted now) and takes the frames already held;
  // false when receiveLock could not be had.
  bool BeginReply(Collecting what);
  void EndReply();
  // Takes whole frames out of receiveBuffer into free slots as the reply being collected
  // needs them; called with receiveLock held, by the receive thread after each arrival and
  // by the caller when it begins or frees a slot.
  Taken TakeFrames();
  // Sends 0x06 under writeLock; a failed send ends the connection.
  void SendAcknowledgement(const ConnectionPtr& link);
  // The next frame of the reply, waiting for it up to its deadline; null when the reply
  // has ended, with the reason in *result (0, -4, or a DownloadResult). A set cancel
  // ends it with kDownloadCancelled, unless the reply's last frame has arrived.
  const FrameSlot* NextFrame(std::int32_t* result, const std::atomic<bool>* cancel);
  // Waits for the event up to `ms` on the link's clock, in slices while a cancel is
  // given; false when the time ran out or the cancel was seen.
  bool WaitWatching(platform::AutoResetEvent& event, std::uint32_t ms, const std::atomic<bool>* cancel);
  // Marks the current connection out of step (nothing when there is none).
  void PutOutOfStep();
  // Gives the slot NextFrame returned back, and takes a frame that waited for it.
  void ReleaseFrame();

  std::int32_t Fail(std::string reason);
  std::int32_t LogIn(bool directCable);

  platform::Clock& clock;

  // Events, in creation order, and the reply's own.
  platform::AutoResetEvent connectEvent;
  platform::AutoResetEvent disconnectEvent;
  platform::AutoResetEvent ackEvent;
  platform::AutoResetEvent quitEvent;
  platform::AutoResetEvent sendDoneEvent;
  platform::AutoResetEvent sendRequestEvent;
  // The receive thread took a frame for the caller, or the reply ended.
  platform::AutoResetEvent frameEvent;

  // The connection; empty when closed.
  mutable std::timed_mutex connectionLock;
  ConnectionPtr connection;
  // Held for every write on the socket: frames from the communication thread,
  // acknowledgements from whichever thread took the frame.
  std::timed_mutex writeLock;

  std::optional<login::LoginTable> loginTable;
  std::string loginTableError;

  std::timed_mutex receiveLock;
  std::array<std::uint8_t, kBufferSize> receiveBuffer{};
  std::uint32_t receiveCount = 0;
  IncomingReply incoming;
  std::array<FrameSlot, kFrameSlots> frameSlots{};

  std::timed_mutex sendLock;
  std::array<std::uint8_t, kBufferSize> sendBuffer{};
  std::uint32_t sendLength = 0;

  // The communication thread's copy of the bytes being sent.
  std::array<std::uint8_t, kBufferSize> outgoing{};

  struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = ii::kPort;
  } peerEndpoint;
  std::string connectError;
  std::string settingsWarning;
  ConnectTarget connectTarget;
  platform::Clock* connectClock = &clock;  // declared after clock

  // A retrieval's cancel (WatchCancel); read only by the caller's thread.
  const std::atomic<bool>* watchedCancel = nullptr;

  std::atomic<bool> failReceiveStart{false};
  std::atomic<bool> receiveStartFailed{false};

  // Joined by the communication thread before it starts the next one, and by the
  // destructor after the communication thread has ended.
  std::thread receiveThread;
  std::thread communicationThread;
};

// The process-wide TCP link: the first call creates it; later calls return the same one.
// A construction that throws InterfaceException leaves nothing stored and the exception
// passes to the caller; when memory cannot be had, nothing is stored and null returned.
CTCPInstrumentInterface* GetInstrumentInterface();
// Destroys the process-wide link (its owner calls this when done; nothing happens when
// there is none). GetInstrumentInterface is not called afterwards, except by tests.
void DestroyInstrumentInterface();

}  // namespace ilink
