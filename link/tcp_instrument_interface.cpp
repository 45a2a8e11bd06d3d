// The TCP link's frame transport: its two threads, Send, Receive and DownloadToFile.
// Connect, Disconnect and the login are in tcp_connect.cpp.
#include "link/tcp_instrument_interface.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "link/wire/login_table.h"
#include "platform/tick.h"
#include "platform/timed_lock.h"

namespace ilink {

namespace {

constexpr std::chrono::milliseconds kLockWait{CTCPInstrumentInterface::kLockTimeoutMs};
// One receive call takes up to a whole frame, so that a frame that arrived whole is taken
// in one call.
constexpr std::size_t kReceiveChunk = ii::kMaxFrame;
// After a look that did not pay, the receive thread blocks at once for this many frames,
// twice as many after each further one (up to kMaxSpinRest): with another busy thread on
// the processor, or an instrument slower than the look, each look only costs.
constexpr std::uint32_t kSpinRest = 64;
constexpr std::uint32_t kMaxSpinRest = 1u << 16;
// Downloads under way in this process, over all links. With more than one, the processor a
// receive thread would look on is wanted by the others' threads (tressel-fetch --all), so
// no receive thread looks: each waits for its frame asleep.
std::atomic<int> downloadsUnderWay{0};
struct DownloadUnderWay {
  DownloadUnderWay() { downloadsUnderWay.fetch_add(1); }
  ~DownloadUnderWay() { downloadsUnderWay.fetch_sub(1); }
};

}  // namespace

CTCPInstrumentInterface::CTCPInstrumentInterface(platform::Clock& linkClock) : clock(linkClock) {
  loginTable = LoadLoginTable(&loginTableError);
  Start();
}

CTCPInstrumentInterface::CTCPInstrumentInterface(std::optional<login::LoginTable> table, std::string tableError,
                                                 platform::Clock& linkClock)
    : clock(linkClock), loginTable(table), loginTableError(std::move(tableError)) {
  Start();
}

void CTCPInstrumentInterface::Start() {
  try {
    communicationThread = std::thread([this] { CommunicationThread(); });
  } catch (const std::system_error&) {
    throw kThreadStartFailed;
  }
}

CTCPInstrumentInterface::~CTCPInstrumentInterface() {
  quitEvent.Set();
  // Shutting the connection down ends a send that blocks on a peer that does not read, so
  // the communication thread sees quitEvent and the joins below end.
  const ConnectionPtr last = TakeConnection();
  if (last) last->socket.Shutdown();
  communicationThread.join();
  // Only the communication thread starts receive threads, so none can start any more.
  if (receiveThread.joinable()) receiveThread.join();
}

void CTCPInstrumentInterface::SetInstrumentAddress(std::uint32_t address) {
  CInstrumentInterface::SetInstrumentAddress(address);
  peerEndpoint.address = address;
}

CTCPInstrumentInterface::ConnectionPtr CTCPInstrumentInterface::CurrentConnection() const {
  platform::TimedLock lock(connectionLock, kLockWait);
  return lock.owns_lock() ? connection : nullptr;
}

CTCPInstrumentInterface::ConnectionPtr CTCPInstrumentInterface::TakeConnection() {
  platform::TimedLock lock(connectionLock, kLockWait);
  return lock.owns_lock() ? std::exchange(connection, nullptr) : nullptr;
}

bool CTCPInstrumentInterface::connected() const { return CurrentConnection() != nullptr; }

bool CTCPInstrumentInterface::outOfStep() const {
  const ConnectionPtr current = CurrentConnection();
  return current && current->outOfStep.load();
}

void CTCPInstrumentInterface::PutOutOfStep() {
  const ConnectionPtr current = CurrentConnection();
  if (current) current->outOfStep = true;
}

void CTCPInstrumentInterface::Install(ConnectionPtr fresh) {
  receiveStartFailed = false;
  ConnectionPtr previous;
  {
    platform::TimedLock lock(connectionLock, kLockWait);
    if (lock.owns_lock()) previous = std::exchange(connection, std::move(fresh));
  }
  // Callers install only on a closed link; should one ever replace a connection, the old
  // one is ended like any other, so that its receive thread can be joined.
  if (previous) previous->socket.Shutdown();
  connectEvent.Set();
}

void CTCPInstrumentInterface::Drop(const ConnectionPtr& link) {
  if (!link) return;
  {
    platform::TimedLock lock(connectionLock, kLockWait);
    if (lock.owns_lock() && connection == link) connection.reset();
  }
  link->socket.Shutdown();
  disconnectEvent.Set();
}

bool CTCPInstrumentInterface::AttachConnectedSocket(platform::Socket socket) {
  if (!socket.valid() || connected()) return false;
  if (!socket.SetNonBlocking(false).ok()) return false;
  static_cast<void>(socket.SetNoDelay(true));  // without it, only slower
  Install(std::make_shared<Connection>(std::move(socket)));
  return true;
}

// ---------------------------------------------------------------- threads

bool CTCPInstrumentInterface::StartReceiveThread(const ConnectionPtr& link) {
  // The previous connection was shut down when it was dropped, so its thread has ended
  // or is about to.
  if (receiveThread.joinable()) receiveThread.join();
  if (failReceiveStart) return false;
  try {
    receiveThread = std::thread([this, link] { ReceiveThread(link); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CTCPInstrumentInterface::CommunicationThread() {
  ConnectionPtr taken;  // the connection this thread sends on; empty when not connected
  for (;;) {
    const int event = platform::WaitAny({&connectEvent, &disconnectEvent, &quitEvent, &sendRequestEvent},
                                        platform::kWaitForever);
    switch (event) {
      case 0: {  // connectEvent
        taken = CurrentConnection();
        if (taken && !StartReceiveThread(taken)) {
          // Nobody could catch an exception here: fail this connection instead, and let
          // Connect report it.
          receiveStartFailed = true;
          Drop(taken);
          taken.reset();
        }
        break;
      }
      case 1: {  // disconnectEvent
        // Let go only of a connection that has been disconnected: a disconnection of an
        // earlier connection may be reported after a newer one was taken.
        if (taken && CurrentConnection() != taken) {
          taken->socket.Shutdown();
          taken.reset();
        }
        break;
      }
      case 2:  // quitEvent
        return;
      case 3: {  // sendRequestEvent
        if (!taken) break;
        std::uint32_t length = 0;
        {
          platform::TimedLock lock(sendLock, kLockWait);
          if (!lock.owns_lock()) break;  // nothing sent; the waiting Send gives up
          length = sendLength;
          std::memcpy(outgoing.data(), sendBuffer.data(), length);
          sendLength = 0;
        }
        if (length > 0) {
          bool sent = false;
          {
            platform::TimedLock lock(writeLock, kLockWait);
            if (!lock.owns_lock()) break;  // as above
            sent = taken->socket.SendAll(outgoing.data(), length).ok();
          }
          if (!sent) {
            Drop(taken);
            taken.reset();
            break;
          }
        }
        sendDoneEvent.Set();
        break;
      }
      default:
        break;
    }
  }
}

void CTCPInstrumentInterface::ReceiveThread(ConnectionPtr link) {
  std::array<std::uint8_t, kReceiveChunk> chunk;
  bool due = false;           // bytes of the reply being collected are due within microseconds
  std::uint32_t resting = 0;  // frames left before the next look
  std::uint32_t rest = kSpinRest;
  for (;;) {
    std::size_t received = 0;
    platform::SocketStatus status;
    if (due && resting == 0 && downloadsUnderWay.load(std::memory_order_relaxed) <= 1) {
      platform::Socket::SpinReport look;
      status = link->socket.ReceiveSoon(chunk.data(), chunk.size(), &received, kReplySpinMicros, &look);
      if (look.caught) {
        rest = kSpinRest;
      } else {
        resting = rest;
        rest = std::min(rest * 2, kMaxSpinRest);
      }
    } else {
      if (due) --resting;
      status = link->socket.Receive(chunk.data(), chunk.size(), &received);
    }
    if (!status.ok()) {  // an error, or this side shut the connection down
      Drop(link);
      return;
    }
    if (received == 0) {  // the instrument closed the connection
      Drop(link);
      return;
    }
    if (received == 1 && chunk[0] == ii::kAck) {
      ackEvent.Set();
      continue;
    }
    Taken taken;
    {
      platform::TimedLock lock(receiveLock, kLockWait);
      if (!lock.owns_lock()) continue;  // dropped
      if (received <= kBufferSize - receiveCount) {
        std::memcpy(receiveBuffer.data() + receiveCount, chunk.data(), received);
        receiveCount += static_cast<std::uint32_t>(received);
      }
      taken = TakeFrames();
    }
    due = taken.due;
    // The acknowledgement first: it is what the instrument waits for.
    if (taken.acknowledge) SendAcknowledgement(link);
    if (taken.wake) frameEvent.Set();
  }
}

// ---------------------------------------------------------------- data path

void CTCPInstrumentInterface::EmptyReceiveBuffer() {
  platform::TimedLock lock(receiveLock, kLockWait);
  if (lock.owns_lock()) receiveCount = 0;  // not obtained: the buffer keeps its contents
}

CTCPInstrumentInterface::Taken CTCPInstrumentInterface::TakeFrames() {
  Taken taken;
  IncomingReply& r = incoming;
  if (r.what == Collecting::kNothing || r.ended) return taken;
  bool took = false;
  while (!r.ended && !taken.acknowledge) {
    ii::FrameHeader header;
    const ii::ExtractResult peeked = ii::PeekFrame(receiveBuffer.data(), receiveCount, &header);
    if (peeked == ii::ExtractResult::kDiscarded) receiveCount = 0;
    if (peeked != ii::ExtractResult::kFrame) {
      // Part of a frame is here: the rest follows at once.
      taken.due = receiveCount > 0;
      break;
    }
    const bool accepted = ii::AcceptedByHost(header, static_cast<std::uint16_t>(r.expected));
    if (r.what == Collecting::kArchive && !accepted) {
      // A frame out of step ends the archive early: it is cut short, not complete.
      static_cast<void>(ii::ExtractFrame(receiveBuffer.data(), &receiveCount, nullptr, &header));
      r.ended = true;
      r.result = kDownloadFrameRejected;
      took = true;
      break;
    }
    // Only an accepted frame has a payload to hand over; a receive skips the others but
    // counts them, and still acknowledges them while more is announced.
    if (accepted && r.filled == kFrameSlots) {
      r.held = true;  // the caller takes it when it frees a slot
      took = true;
      break;
    }
    FrameSlot& slot = frameSlots[(r.first + r.filled) % kFrameSlots];
    static_cast<void>(
        ii::ExtractFrame(receiveBuffer.data(), &receiveCount, accepted ? slot.bytes.data() : nullptr, &header));
    r.noted = clock.Now();
    took = true;
    if (accepted) {
      slot.header = header;
      slot.position = r.expected;
      r.more = (header.flags & ii::kFlagMore) != 0;
      ++r.filled;
    }
    ++r.expected;
    if (!r.more) {
      r.ended = true;
      r.result = kNoError;
    } else if (r.expected >= ii::kMaxFrames) {
      // A message has at most 65535 frames; an instrument that keeps announcing more would
      // otherwise hold the caller for ever. The archive's last payload is not written then.
      r.ended = true;
      if (r.what == Collecting::kArchive) {
        --r.filled;
        r.result = kDownloadFrameRejected;
      } else {
        r.result = kCannotReadResponse;
      }
    } else {
      // Queuing an acknowledgement discards the unread bytes behind the frame.
      receiveCount = 0;
      taken.acknowledge = true;
      taken.due = true;
    }
  }
  // The caller is woken for a batch of frames, not for each: one wake-up (two switches of
  // this processor's threads) per kWakeAt frames instead of per frame.
  taken.wake = took && (r.ended || r.held || r.filled >= kWakeAt);
  return taken;
}

void CTCPInstrumentInterface::SendAcknowledgement(const ConnectionPtr& link) {
  if (!link) return;
  static constexpr std::uint8_t kAck[] = {ii::kAck};
  bool sent = false;
  {
    platform::TimedLock lock(writeLock, kLockWait);
    if (!lock.owns_lock()) return;  // not sent: the reply runs into its deadline
    sent = link->socket.SendAll(kAck, sizeof kAck).ok();
  }
  if (!sent) {
    Drop(link);
    return;
  }
  // Like every completed send of the link (a later Send may then find it set already).
  sendDoneEvent.Set();
}

bool CTCPInstrumentInterface::BeginReply(Collecting what) {
  Taken taken;
  {
    platform::TimedLock lock(receiveLock, kLockWait);
    if (!lock.owns_lock()) return false;
    incoming = IncomingReply{};
    incoming.what = what;
    incoming.noted = clock.Now();
    taken = TakeFrames();
  }
  if (taken.acknowledge) SendAcknowledgement(CurrentConnection());
  return true;
}

void CTCPInstrumentInterface::EndReply() {
  platform::TimedLock lock(receiveLock, kLockWait);
  if (lock.owns_lock()) incoming = IncomingReply{};
}

bool CTCPInstrumentInterface::WaitWatching(platform::AutoResetEvent& event, std::uint32_t ms,
                                           const std::atomic<bool>* cancel) {
  if (cancel == nullptr) return clock.Wait(event, ms);
  const std::uint32_t start = clock.Now();
  for (;;) {
    if (cancel->load()) return false;
    const std::uint32_t elapsed = platform::ElapsedMs(start, clock.Now());
    if (elapsed >= ms) return false;
    if (clock.Wait(event, std::min(ms - elapsed, kCancelSliceMs))) return true;
  }
}

const CTCPInstrumentInterface::FrameSlot* CTCPInstrumentInterface::NextFrame(std::int32_t* result,
                                                                             const std::atomic<bool>* cancel) {
  for (;;) {
    std::uint32_t wait = 0;
    {
      platform::TimedLock lock(receiveLock, kLockWait);
      if (!lock.owns_lock()) {
        *result = kCannotReadResponse;  // stuck: no frame can be taken
        return nullptr;
      }
      const IncomingReply& r = incoming;
      // Once the last frame has arrived the instrument has sent everything (and may count
      // it as delivered): a cancel then no longer throws away what is here.
      const bool arrivedWhole = r.ended && r.result == kNoError;
      if (cancel != nullptr && cancel->load() && !arrivedWhole) {
        *result = kDownloadCancelled;
        return nullptr;
      }
      if (r.filled > 0) return &frameSlots[r.first];
      if (r.ended) {
        *result = r.result;
        return nullptr;
      }
      const std::uint32_t elapsed = platform::ElapsedMs(r.noted, clock.Now());
      if (elapsed > kFrameDeadlineMs) {
        *result = kCannotReadResponse;
        return nullptr;
      }
      // One millisecond past the deadline, since it passes only when more than
      // kFrameDeadlineMs have gone by.
      wait = kFrameDeadlineMs + 1 - elapsed;
      // A cancel set by a signal handler wakes no one: look at it every slice.
      if (cancel != nullptr) wait = std::min(wait, kCancelSliceMs);
    }
    static_cast<void>(clock.Wait(frameEvent, wait));  // either way, look again
  }
}

void CTCPInstrumentInterface::ReleaseFrame() {
  Taken taken;
  {
    platform::TimedLock lock(receiveLock, kLockWait);
    if (!lock.owns_lock()) return;  // the slot stays taken; the reply runs into its deadline
    IncomingReply& r = incoming;
    if (r.filled == 0) return;
    r.first = (r.first + 1) % kFrameSlots;
    --r.filled;
    if (r.held) {
      r.held = false;
      taken = TakeFrames();
    }
  }
  if (taken.acknowledge) SendAcknowledgement(CurrentConnection());
}

std::int32_t CTCPInstrumentInterface::Send(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr) return kCannotSendMessage;
  if (ii::FrameCount(length) > ii::kMaxFrames) return kOutMessageSize;
  // Nothing goes out on a closed connection, nor on one out of step: the instrument may
  // still answer an earlier request there, and its late reply would pass for this one's.
  const ConnectionPtr link = CurrentConnection();
  if (!link || link->outOfStep) return kCannotSendMessage;
  const std::atomic<bool>* cancel = watchedCancel;
  if (cancel != nullptr && cancel->load()) return kCannotSendMessage;
  std::int32_t result = kNoError;
  const ii::CutResult cut = ii::CutMessage(
      ii::Sender::kHost, data, length, [&](const ii::MessageFrame& frame, const std::uint8_t* payload) {
        {
          platform::TimedLock lock(sendLock, kLockWait);
          if (!lock.owns_lock()) {
            result = kCannotSendMessage;
            return false;
          }
          sendLength = static_cast<std::uint32_t>(
              ii::EncodeFrame(frame.flags, frame.index, payload, frame.length, sendBuffer.data()));
          EmptyReceiveBuffer();
        }
        sendRequestEvent.Set();
        platform::AutoResetEvent& done = frame.more ? ackEvent : sendDoneEvent;
        if (!WaitWatching(done, kSendTimeoutMs, cancel)) {
          result = kCannotSendMessage;
          return false;
        }
        return true;
      });
  if (cut == ii::CutResult::kTooLong) return kOutMessageSize;
  // Part of the message may have gone out, and the instrument may still answer it.
  if (result != kNoError) link->outOfStep = true;
  return result;
}

std::int32_t CTCPInstrumentInterface::Receive(std::uint8_t* reply, std::uint32_t* replyLength,
                                              std::uint32_t capacity) {
  if (replyLength == nullptr) return kCannotReadResponse;
  *replyLength = 0;
  if (!BeginReply(Collecting::kReply)) {
    PutOutOfStep();
    return kCannotReadResponse;
  }
  const std::atomic<bool>* cancel = watchedCancel;
  for (;;) {
    std::int32_t result = kNoError;
    const FrameSlot* slot = NextFrame(&result, cancel);
    if (slot == nullptr) {
      EndReply();
      if (result == kNoError) return kNoError;
      // The reply, or the rest of it, may still come, and would be taken for the next one.
      PutOutOfStep();
      return kCannotReadResponse;
    }
    const std::uint32_t length = slot->header.length;
    *replyLength += length;
    const std::uint64_t offset = std::uint64_t{slot->position} * ii::kMaxPayload;
    if (*replyLength <= capacity && reply != nullptr && offset + length <= capacity) {
      std::memcpy(reply + offset, slot->bytes.data() + ii::kHeaderSize, length);
    }
    ReleaseFrame();
  }
}

DownloadResult CTCPInstrumentInterface::DownloadToFile(const DownloadSink& sink,
                                                       const std::atomic<bool>* cancel) {
  static constexpr std::uint8_t kRequest[] = {ii::kArchiveDownloadRequest};
  if (!sink) return kDownloadNotSent;
  if (cancel == nullptr) cancel = watchedCancel;
  const DownloadUnderWay counted;
  // A 1-byte message can fail only to be sent (-2); Send refuses a connection that is
  // closed or out of step, so no download starts behind an unanswered request.
  if (Send(kRequest, sizeof(kRequest)) != kNoError) return kDownloadNotSent;
  // Whatever ends the archive early, the instrument may still be sending it.
  auto unfinished = [this](DownloadResult result) {
    EndReply();
    PutOutOfStep();
    return result;
  };
  if (!BeginReply(Collecting::kArchive)) return unfinished(kDownloadNoFrame);
  for (;;) {
    std::int32_t result = kNoError;
    const FrameSlot* slot = NextFrame(&result, cancel);
    if (slot == nullptr) {
      if (result == kNoError) {
        EndReply();
        return kDownloadComplete;
      }
      return unfinished(static_cast<DownloadResult>(result));
    }
    // Written while the next frame, acknowledged already, is on its way.
    const std::size_t length = slot->header.length;
    if (length > 0 && !sink(slot->bytes.data() + ii::kHeaderSize, length)) {
      return unfinished(kDownloadWriteFailed);
    }
    ReleaseFrame();
  }
}

DownloadResult CTCPInstrumentInterface::DownloadToFile(std::FILE* file, const std::atomic<bool>* cancel) {
  if (file == nullptr) return kDownloadNotSent;
  const DownloadResult result =
      DownloadToFile([file](const std::uint8_t* data,
                            std::size_t length) { return std::fwrite(data, 1, length, file) == length; },
                     cancel);
  if (result == kDownloadComplete && std::fflush(file) != 0) return kDownloadWriteFailed;
  return result;
}

// ---------------------------------------------------------------- process-wide link

namespace {

std::timed_mutex globalLock;
CTCPInstrumentInterface* globalLink = nullptr;

}  // namespace

CTCPInstrumentInterface* GetInstrumentInterface() {
  platform::TimedLock lock(globalLock, kLockWait);
  if (!lock.owns_lock()) return nullptr;
  if (globalLink == nullptr) {
    // An InterfaceException passes to the caller; new releases the memory itself.
    globalLink = new (std::nothrow) CTCPInstrumentInterface();
  }
  return globalLink;
}

void DestroyInstrumentInterface() {
  CTCPInstrumentInterface* link = nullptr;
  {
    platform::TimedLock lock(globalLock, kLockWait);
    if (lock.owns_lock()) link = std::exchange(globalLink, nullptr);
  }
  delete link;
}

}  // namespace ilink
