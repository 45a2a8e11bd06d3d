// The TCP link's frame transport: its two threads, Send, Receive and DownloadToFile.
// Connect, Disconnect and the login are in tcp_connect.cpp.
#include "link/tcp_instrument_interface.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "link/login_table.h"
#include "platform/tick.h"
#include "platform/timed_lock.h"

namespace ilink {

namespace {

constexpr std::chrono::milliseconds kLockWait{1000};
// Reply deadline: a frame must follow the previous one (or the request) within this time.
constexpr std::uint32_t kFrameDeadlineMs = 1000;
// The wait of Send for the acknowledgement or for the communication thread's "sent".
constexpr std::uint32_t kSendWaitMs = 1000;
constexpr std::size_t kReceiveChunk = 8192;

// True when frame extraction would now do something: a whole frame is held, or the front
// is not a frame and the buffer would be discarded. A frame arrives in two receive calls
// (8192 bytes, then the rest), and only the second one is worth waking the caller for.
bool Extractable(const std::uint8_t* buffer, std::uint32_t count) {
  if (count < ii::kHeaderSize) return false;
  if (buffer[0] != 'I' || buffer[1] != 'I') return true;
  const std::uint32_t length = buffer[5] | static_cast<std::uint32_t>(buffer[6]) << 8;
  return length > ii::kMaxPayload || count >= ii::kHeaderSize + length;
}

}  // namespace

CTCPInstrumentInterface::CTCPInstrumentInterface() {
  loginTable_ = LoadLoginTable(&loginTableError_);
  Start();
}

CTCPInstrumentInterface::CTCPInstrumentInterface(std::optional<login::LoginTable> table,
                                                 std::string tableError)
    : loginTable_(std::move(table)), loginTableError_(std::move(tableError)) {
  Start();
}

void CTCPInstrumentInterface::Start() {
  try {
    communicationThread_ = std::thread([this] { CommunicationThread(); });
  } catch (const std::system_error&) {
    throw kThreadStartFailed;
  }
}

CTCPInstrumentInterface::~CTCPInstrumentInterface() {
  quitEvent_.Set();
  // Shutting the connection down ends a send that blocks on a peer that does not read, so
  // the communication thread sees quitEvent and the joins below end.
  ConnectionPtr connection;
  if (platform::TryLockFor(socketLock_, kLockWait)) {
    connection = std::move(socket_);
    socket_.reset();
    socketLock_.unlock();
  }
  if (connection) connection->socket.Shutdown();
  communicationThread_.join();
  // Only the communication thread starts receive threads, so none can start any more.
  if (receiveThread_.joinable()) receiveThread_.join();
}

void CTCPInstrumentInterface::SetInstrumentAddress(std::uint32_t address) {
  CInstrumentInterface::SetInstrumentAddress(address);
  peerAddress_ = address;
}

CTCPInstrumentInterface::ConnectionPtr CTCPInstrumentInterface::CurrentConnection() const {
  if (!platform::TryLockFor(socketLock_, kLockWait)) return nullptr;
  ConnectionPtr connection = socket_;
  socketLock_.unlock();
  return connection;
}

bool CTCPInstrumentInterface::connected() const { return CurrentConnection() != nullptr; }

void CTCPInstrumentInterface::Install(ConnectionPtr connection) {
  receiveStartFailed_ = false;
  ConnectionPtr previous;
  if (platform::TryLockFor(socketLock_, kLockWait)) {
    previous = std::exchange(socket_, std::move(connection));
    socketLock_.unlock();
  }
  // Callers install only on a closed link; should one ever replace a connection, the old
  // one is ended like any other, so that its receive thread can be joined.
  if (previous) previous->socket.Shutdown();
  connectEvent_.Set();
}

void CTCPInstrumentInterface::Drop(const ConnectionPtr& connection) {
  if (!connection) return;
  if (platform::TryLockFor(socketLock_, kLockWait)) {
    if (socket_ == connection) socket_.reset();
    socketLock_.unlock();
  }
  connection->socket.Shutdown();
  disconnectEvent_.Set();
}

bool CTCPInstrumentInterface::AttachConnectedSocket(platform::Socket socket) {
  if (!socket.valid() || connected()) return false;
  if (!socket.SetNonBlocking(false).ok()) return false;
  static_cast<void>(socket.SetNoDelay(true));  // without it, only slower
  Install(std::make_shared<Connection>(std::move(socket)));
  return true;
}

// ---------------------------------------------------------------- threads

bool CTCPInstrumentInterface::StartReceiveThread(const ConnectionPtr& connection) {
  // The previous connection was shut down when it was dropped, so its thread has ended
  // or is about to.
  if (receiveThread_.joinable()) receiveThread_.join();
  if (failReceiveStart_) return false;
  try {
    receiveThread_ = std::thread([this, connection] { ReceiveThread(connection); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CTCPInstrumentInterface::CommunicationThread() {
  ConnectionPtr taken;  // the connection this thread sends on; empty when not connected
  for (;;) {
    const int event =
        platform::WaitAny({&connectEvent_, &disconnectEvent_, &quitEvent_, &sendRequestEvent_},
                          platform::kWaitForever);
    switch (event) {
      case 0: {  // connectEvent
        taken = CurrentConnection();
        if (taken && !StartReceiveThread(taken)) {
          // Nobody could catch an exception here: fail this connection instead, and let
          // Connect report it.
          receiveStartFailed_ = true;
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
        if (!platform::TryLockFor(sendLock_, kLockWait)) break;
        const std::uint32_t length = sendLength_;
        std::memcpy(outgoing_.data(), sendBuffer_.data(), length);
        sendLength_ = 0;
        sendLock_.unlock();
        if (length > 0 && !taken->socket.SendAll(outgoing_.data(), length).ok()) {
          Drop(taken);
          taken.reset();
          break;
        }
        sendDoneEvent_.Set();
        break;
      }
      default:
        break;
    }
  }
}

void CTCPInstrumentInterface::ReceiveThread(ConnectionPtr connection) {
  std::uint8_t chunk[kReceiveChunk];
  for (;;) {
    std::size_t received = 0;
    const platform::SocketStatus status =
        connection->socket.Receive(chunk, sizeof(chunk), &received);
    if (!status.ok()) {  // an error, or this side shut the connection down
      Drop(connection);
      return;
    }
    if (received == 0) {  // the instrument closed the connection
      Drop(connection);
      return;
    }
    if (received == 1 && chunk[0] == ii::kAck) {
      ackEvent_.Set();
      continue;
    }
    if (!platform::TryLockFor(receiveLock_, kLockWait)) continue;  // dropped
    const bool fits = received <= receiveBuffer_.size() - receiveCount_;
    if (fits) {
      std::memcpy(receiveBuffer_.data() + receiveCount_, chunk, received);
      receiveCount_ += static_cast<std::uint32_t>(received);
    }
    const bool worthALook = fits && Extractable(receiveBuffer_.data(), receiveCount_);
    receiveLock_.unlock();
    if (worthALook) bytesArrivedEvent_.Set();
  }
}

// ---------------------------------------------------------------- data path

ii::ExtractResult CTCPInstrumentInterface::ExtractFrame(ii::FrameHeader* header) {
  if (!platform::TryLockFor(receiveLock_, kLockWait)) return ii::ExtractResult::kNothing;
  const ii::ExtractResult result =
      ii::ExtractFrame(receiveBuffer_.data(), &receiveCount_, frame_.data(), header);
  receiveLock_.unlock();
  return result;
}

void CTCPInstrumentInterface::EmptyReceiveBuffer() {
  if (!platform::TryLockFor(receiveLock_, kLockWait)) return;  // the buffer keeps its contents
  receiveCount_ = 0;
  receiveLock_.unlock();
}

void CTCPInstrumentInterface::QueueAcknowledgement() {
  if (!platform::TryLockFor(sendLock_, kLockWait)) return;
  sendBuffer_[0] = ii::kAck;
  sendLength_ = 1;
  EmptyReceiveBuffer();
  sendLock_.unlock();
  sendRequestEvent_.Set();
}

void CTCPInstrumentInterface::WaitForBytes(std::uint32_t noted) {
  const std::uint32_t elapsed = platform::ElapsedMs(noted, platform::TickCount());
  if (elapsed > kFrameDeadlineMs) return;
  // One millisecond past the deadline, since the deadline passes only when more than
  // kFrameDeadlineMs have gone by.
  bytesArrivedEvent_.Wait(kFrameDeadlineMs + 1 - elapsed);
}

std::int32_t CTCPInstrumentInterface::Send(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr) return kCannotSendMessage;
  const std::uint64_t frames = ii::FrameCount(length);
  if (frames > ii::kMaxFrames) return kOutMessageSize;
  for (std::uint32_t index = 0; index < frames; ++index) {
    const std::size_t offset = std::size_t{index} * ii::kMaxPayload;
    const std::size_t size = std::min<std::size_t>(ii::kMaxPayload, length - offset);
    if (!platform::TryLockFor(sendLock_, kLockWait)) return kCannotSendMessage;
    sendLength_ = static_cast<std::uint32_t>(
        ii::EncodeFrame(ii::HostFrameFlags(index, length), static_cast<std::uint16_t>(index),
                        data + offset, size, sendBuffer_.data()));
    EmptyReceiveBuffer();
    sendLock_.unlock();
    sendRequestEvent_.Set();
    const bool more = index + 1u < frames;
    platform::AutoResetEvent& done = more ? ackEvent_ : sendDoneEvent_;
    if (!done.Wait(kSendWaitMs)) return kCannotSendMessage;
  }
  return kNoError;
}

std::int32_t CTCPInstrumentInterface::Receive(std::uint8_t* reply, std::uint32_t* replyLength,
                                              std::uint32_t capacity) {
  if (replyLength == nullptr) return kCannotReadResponse;
  *replyLength = 0;
  std::uint32_t expected = 0;  // frames taken so far, accepted or not
  bool more = true;
  std::uint32_t noted = platform::TickCount();
  for (;;) {
    ii::FrameHeader header;
    const ii::ExtractResult extracted = ExtractFrame(&header);
    if (extracted == ii::ExtractResult::kFrame) {
      if (ii::AcceptedByHost(header, static_cast<std::uint16_t>(expected))) {
        more = (header.flags & ii::kFlagMore) != 0;
        *replyLength += header.length;
        const std::uint64_t offset = std::uint64_t{expected} * ii::kMaxPayload;
        if (*replyLength <= capacity && reply != nullptr && offset + header.length <= capacity) {
          std::memcpy(reply + offset, frame_.data() + ii::kHeaderSize, header.length);
        }
      }
      ++expected;
      noted = platform::TickCount();
      if (more) {
        // A message has at most 65535 frames; an instrument that keeps announcing more
        // would otherwise hold the caller for ever.
        if (expected >= ii::kMaxFrames) return kCannotReadResponse;
        QueueAcknowledgement();
      }
    }
    if (platform::ElapsedMs(noted, platform::TickCount()) > kFrameDeadlineMs) {
      return kCannotReadResponse;
    }
    if (!more) return kNoError;
    if (extracted != ii::ExtractResult::kFrame) WaitForBytes(noted);
  }
}

std::int32_t CTCPInstrumentInterface::DownloadToFile(const DownloadSink& sink,
                                                     const std::atomic<bool>* cancel) {
  static constexpr std::uint8_t kRequest[] = {ii::kArchiveDownloadRequest};
  if (!sink) return kCannotSendMessage;
  const std::int32_t sent = Send(kRequest, sizeof(kRequest));
  if (sent != kNoError) return sent;
  std::uint32_t expected = 0;
  std::uint32_t noted = platform::TickCount();
  for (;;) {
    if (cancel != nullptr && cancel->load()) return kDownloadCancelled;
    ii::FrameHeader header;
    const ii::ExtractResult extracted = ExtractFrame(&header);
    if (extracted == ii::ExtractResult::kFrame) {
      // A frame out of step ends the archive early: it is truncated, not complete.
      if (!ii::AcceptedByHost(header, static_cast<std::uint16_t>(expected))) {
        return kDownloadFrameRejected;
      }
      const bool more = (header.flags & ii::kFlagMore) != 0;
      ++expected;
      noted = platform::TickCount();
      if (more) {
        if (expected >= ii::kMaxFrames) return kDownloadFrameRejected;
        // Acknowledge before writing, so that the next frame travels while this one is
        // written; the payload is already out of the receive buffer.
        QueueAcknowledgement();
      }
      if (header.length > 0 && !sink(frame_.data() + ii::kHeaderSize, header.length)) {
        return kDownloadWriteFailed;
      }
      if (!more) return kNoError;
      continue;
    }
    if (platform::ElapsedMs(noted, platform::TickCount()) > kFrameDeadlineMs) {
      return kCannotReadResponse;
    }
    WaitForBytes(noted);
  }
}

std::int32_t CTCPInstrumentInterface::DownloadToFile(std::FILE* file,
                                                     const std::atomic<bool>* cancel) {
  if (file == nullptr) return kCannotSendMessage;
  const std::int32_t result = DownloadToFile(
      [file](const std::uint8_t* data, std::size_t length) {
        return std::fwrite(data, 1, length, file) == length;
      },
      cancel);
  if (result == kNoError && std::fflush(file) != 0) return kDownloadWriteFailed;
  return result;
}

// ---------------------------------------------------------------- process-wide link

namespace {

std::timed_mutex globalLock;
CTCPInstrumentInterface* globalLink = nullptr;

}  // namespace

CTCPInstrumentInterface* GetInstrumentInterface() {
  if (!platform::TryLockFor(globalLock, kLockWait)) return nullptr;
  std::unique_lock<std::timed_mutex> lock(globalLock, std::adopt_lock);
  if (globalLink == nullptr) {
    // An InterfaceException passes to the caller; new releases the memory itself.
    globalLink = new (std::nothrow) CTCPInstrumentInterface();
  }
  return globalLink;
}

void DestroyInstrumentInterface() {
  CTCPInstrumentInterface* link = nullptr;
  if (platform::TryLockFor(globalLock, kLockWait)) {
    link = globalLink;
    globalLink = nullptr;
    globalLock.unlock();
  }
  delete link;
}

}  // namespace ilink
