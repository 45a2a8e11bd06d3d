/*
 * reference-server: the instrument of the download benchmark, as plain as it can be. One
 * thread, one connection at a time, blocking calls that each ask for exactly the bytes
 * they need. It answers the requests a host makes before and for a download: login 0xF0
 * ("F0 00"), information 0x02 (387 bytes, software version "9.0.0" at offset 67), console
 * 0x0C (519 bytes, the request's three bytes after the code echoed, version "1.0" at
 * offset 13), prepare 0x1D ("1D 00"), status 0x18 ("18 00": ready) and download 0x19:
 * the archive, -s bytes of pseudo-random content made once at the start (the same for
 * the same size every time), sent frame by frame, each frame with "more" waiting for the
 * host's 0x06. Any other request gets "<code> FF".
 *
 * Every download is timed here, from the request to the last frame handed to the kernel,
 * and printed as "download K: bytes=B frames=F seconds=S MB/s=M us/frame=U": one meter for
 * every host measured against it. A new connection replaces one that is idle between
 * messages. It ends after -n downloads or -t seconds.
 *
 * usage: reference-server [-a ADDR] [-s SIZE] [-n COUNT] [-t SECONDS] [-p]
 *   -p  poll for the host's bytes instead of sleeping in recv (a "spinning" side)
 */
#include "frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

enum { kKeep = 64 * 1024, kWait = 10 };

static int spin;

static void OutOfTime(int signal_number) {
  static const char text[] = "reference-server: time limit reached\n";
  (void)signal_number;
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  _exit(3);
}

/* Reads one host message (its first kKeep bytes kept), acknowledging each frame that
 * has "more": 0 with *length; -2 when the host closed before a frame; -1 otherwise. */
static int ReadMessage(int fd, uint8_t* message, size_t* length) {
  static uint8_t overflow[kMaxPayload];
  size_t total = 0;
  for (unsigned index = 0; index < kMaxFrames; index++) {
    uint8_t header[kHeader];
    const int got = ReadAll(fd, header, kHeader, spin, kWait);
    if (got != 0) return got == -2 && index == 0 ? -2 : -1;
    const unsigned flags = header[2], payload = Little16(header + 5);
    if (header[0] != 'I' || header[1] != 'I' || !(flags & kFlagHost) || (flags & kFlagInstrument) ||
        Little16(header + 3) != index || payload > kMaxPayload) {
      fprintf(stderr, "reference-server: frame %u of a request is malformed\n", index);
      return -1;
    }
    uint8_t* into = total + payload <= kKeep ? message + total : overflow;
    if (ReadAll(fd, into, payload, spin, kWait) != 0) return -1;
    total += payload;
    if (!(flags & kFlagMore)) {
      *length = total;
      return 0;
    }
    const uint8_t ack = kAck;
    if (send(fd, &ack, 1, MSG_NOSIGNAL) != 1) return -1;
  }
  return -1;
}

/* Sends one message as its frames: the number of frames, or -1. */
static long SendMessage(int fd, const uint8_t* data, size_t length) {
  const size_t frames = length / kMaxPayload + 1;
  if (frames > kMaxFrames) return -1;
  for (size_t index = 0; index < frames; index++) {
    const size_t offset = index * kMaxPayload;
    const size_t payload = length - offset < kMaxPayload ? length - offset : kMaxPayload;
    const int more = index + 1 < frames;
    uint8_t header[kHeader];
    PutHeader(header, kFlagInstrument | (more ? kFlagMore : 0), (unsigned)index, (unsigned)payload);
    if (SendFrame(fd, header, data + offset, payload) != 0) return -1;
    if (more) {
      uint8_t ack = 0;
      if (ReadAll(fd, &ack, 1, spin, kWait) != 0 || ack != kAck) {
        fprintf(stderr, "reference-server: no acknowledgement after frame %zu\n", index);
        return -1;
      }
    }
  }
  return (long)frames;
}

static uint8_t* MakeArchive(size_t size) {
  uint8_t* archive = malloc(size > 0 ? size : 1);
  uint64_t state = 0x7265666572656e63ull; /* xorshift64*, a fixed seed */
  for (size_t i = 0; archive != NULL && i < size; i++) {
    if (i % 8 == 0) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
    }
    archive[i] = (uint8_t)((state * 0x2545F4914F6CDD1Dull) >> (8 * (i % 8)));
  }
  return archive;
}

int main(int argc, char** argv) {
  const char* address = "127.0.0.1";
  size_t size = 256u << 20;
  long downloads = 1, seconds = 120;
  for (int option; (option = getopt(argc, argv, "a:s:n:t:p")) != -1;) {
    if (option == 'a') address = optarg;
    else if (option == 's' && ParseSize(optarg, &size) == 0) continue;
    else if (option == 'n') downloads = strtol(optarg, NULL, 10);
    else if (option == 't') seconds = strtol(optarg, NULL, 10);
    else if (option == 'p') spin = 1;
    else {
      fprintf(stderr, "usage: reference-server [-a ADDR] [-s SIZE] [-n COUNT] [-t SECONDS] [-p]\n");
      return 2;
    }
  }
  if (optind != argc || downloads < 1 || seconds < 1 || size / kMaxPayload + 1 > kMaxFrames) {
    fprintf(stderr, "reference-server: bad arguments (at most 65535 frames: 536862719 bytes)\n");
    return 2;
  }
  signal(SIGALRM, OutOfTime);
  signal(SIGPIPE, SIG_IGN);
  alarm((unsigned)seconds);
  setvbuf(stdout, NULL, _IOLBF, 0);
  uint8_t* archive = MakeArchive(size);
  static uint8_t message[kKeep];
  static uint8_t info[387], console[519];
  info[0] = 0x02;
  memcpy(info + 67, "9.0.0", 6);
  console[0] = 0x0C;
  memcpy(console + 13, "1.0", 4);

  struct sockaddr_in where;
  memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_port = htons(kPort);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (archive == NULL || inet_pton(AF_INET, address, &where.sin_addr) != 1 || listener < 0 ||
      bind(listener, (struct sockaddr*)&where, sizeof where) != 0 || listen(listener, 4) != 0) {
    fprintf(stderr, "reference-server: cannot listen on %s:%d: %s\n", address, kPort, strerror(errno));
    return 1;
  }
  printf("reference-server: listening on %s:%d, archive %zu bytes (%zu frames), %ld download(s)%s\n", address,
         kPort, size, size / kMaxPayload + 1, downloads, spin ? ", spinning" : "");

  long done = 0;
  int fd = -1;
  while (done < downloads) {
    if (fd < 0) {
      fd = accept(listener, NULL, NULL);
      if (fd < 0) continue;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      struct timeval wait = {kWait, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    /* Between two messages: a new connection replaces the idle one. */
    struct pollfd ready[2] = {{fd, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) continue;
    if (!(ready[0].revents & (POLLIN | POLLHUP | POLLERR)) && (ready[1].revents & POLLIN)) {
      close(fd);
      fd = -1;
      continue;
    }
    size_t length = 0;
    if (ReadMessage(fd, message, &length) != 0) {
      close(fd);
      fd = -1;
      continue;
    }
    const double start = Seconds();
    const unsigned code = length > 0 ? message[0] : 0;
    uint8_t other[2] = {(uint8_t)code, 0xFF};
    const uint8_t* reply = other;
    size_t reply_length = 2;
    static const uint8_t login[2] = {0xF0, 0x00}, prepare[2] = {0x1D, 0x00}, status[2] = {0x18, 0x00};
    switch (code) {
      case 0xF0:
        reply = login;
        break;
      case 0x1D:
        reply = prepare;
        break;
      case 0x18:
        reply = status;
        break;
      case 0x02:
        reply = info;
        reply_length = sizeof info;
        break;
      case 0x0C:
        if (length >= 4) memcpy(console + 1, message + 1, 3);
        reply = console;
        reply_length = sizeof console;
        break;
      case 0x19:
        reply = archive;
        reply_length = size;
        break;
      default:
        break;
    }
    const long frames = SendMessage(fd, reply, reply_length);
    if (frames < 0) {
      close(fd);
      fd = -1;
      continue;
    }
    if (code == 0x19) {
      const double took = Seconds() - start;
      done++;
      printf("download %ld: bytes=%zu frames=%ld seconds=%.6f MB/s=%.2f us/frame=%.2f\n", done, size, frames,
             took, (double)size / took / 1e6, took * 1e6 / (double)frames);
    }
  }
  if (fd >= 0) {
    /* Let the host read the last frame before the connection goes. */
    shutdown(fd, SHUT_WR);
    struct pollfd closing = {fd, POLLIN, 0};
    uint8_t drain[256];
    for (int i = 0; i < 10 && poll(&closing, 1, 200) >= 0; i++) {
      if ((closing.revents & POLLIN) && recv(fd, drain, sizeof drain, 0) <= 0) break;
    }
    close(fd);
  }
  close(listener);
  free(archive);
  return 0;
}
