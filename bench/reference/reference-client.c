/*
 * reference-client: the host the download benchmark measures tressel against, as plain
 * as it can be. One thread: it logs in (0xF0), asks for the archive (0x19, one frame),
 * then for each frame reads exactly the 7 header bytes and exactly the payload with
 * blocking calls, checks the header (magic, the instrument's flag, not the host's, the
 * index), writes the payload from its one 8 KiB buffer to -o FILE (else drops it), and
 * acknowledges each frame that has "more" with 0x06 in a send of its own.
 * It prints "bytes=B frames=F seconds=S MB/s=M us/frame=U", timed from just before the
 * request to the last frame.
 *
 * usage: reference-client [-a ADDR] [-o FILE] [-s SIZE] [-t SECONDS] [-p]
 *   -s  the size the archive must have (a check)
 *   -p  poll for the frames instead of sleeping in recv (a "spinning" host)
 */
#include "frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

enum { kWait = 5 };

static void OutOfTime(int signal_number) {
  static const char text[] = "reference-client: time limit reached\n";
  (void)signal_number;
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  _exit(3);
}

static int Request(int fd, const uint8_t* payload, size_t length) {
  uint8_t header[kHeader];
  PutHeader(header, kFlagHost, 0, (unsigned)length);
  return SendFrame(fd, header, payload, length);
}

/* Reads one reply frame's header and payload: 0, or -1. */
static int ReadFrame(int fd, unsigned index, int spin, uint8_t* header, uint8_t* payload) {
  if (ReadAll(fd, header, kHeader, spin, kWait) != 0) return -1;
  if (header[0] != 'I' || header[1] != 'I' || !(header[2] & kFlagInstrument) || (header[2] & kFlagHost) ||
      Little16(header + 3) != index || Little16(header + 5) > kMaxPayload) {
    fprintf(stderr, "reference-client: frame %u is malformed\n", index);
    return -1;
  }
  return ReadAll(fd, payload, Little16(header + 5), spin, kWait);
}

int main(int argc, char** argv) {
  const char* address = "127.0.0.1";
  const char* output = NULL;
  size_t expected = 0;
  int check_size = 0, spin = 0;
  long seconds = 120;
  for (int option; (option = getopt(argc, argv, "a:o:s:t:p")) != -1;) {
    if (option == 'a') address = optarg;
    else if (option == 'o') output = optarg;
    else if (option == 's' && ParseSize(optarg, &expected) == 0) check_size = 1;
    else if (option == 't') seconds = strtol(optarg, NULL, 10);
    else if (option == 'p') spin = 1;
    else {
      fprintf(stderr, "usage: reference-client [-a ADDR] [-o FILE] [-s SIZE] [-t SECONDS] [-p]\n");
      return 2;
    }
  }
  if (optind != argc || seconds < 1) return 2;
  signal(SIGALRM, OutOfTime);
  signal(SIGPIPE, SIG_IGN);
  alarm((unsigned)seconds);

  FILE* file = NULL;
  if (output != NULL && (file = fopen(output, "wb")) == NULL) {
    fprintf(stderr, "reference-client: cannot write %s: %s\n", output, strerror(errno));
    return 1;
  }
  struct sockaddr_in where;
  memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_port = htons(kPort);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  if (inet_pton(AF_INET, address, &where.sin_addr) != 1 || fd < 0 ||
      connect(fd, (struct sockaddr*)&where, sizeof where) != 0) {
    fprintf(stderr, "reference-client: cannot connect to %s:%d: %s\n", address, kPort, strerror(errno));
    return 1;
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  static uint8_t payload[kMaxPayload];
  uint8_t header[kHeader];
  static const uint8_t login[] = {0xF0, 0x00};
  if (Request(fd, login, sizeof login) != 0 || ReadFrame(fd, 0, spin, header, payload) != 0 ||
      payload[0] != 0xF0 || (header[2] & kFlagMore)) {
    fprintf(stderr, "reference-client: the login failed\n");
    return 1;
  }

  static const uint8_t download[] = {0x19};
  const double start = Seconds();
  if (Request(fd, download, sizeof download) != 0) return 1;
  size_t total = 0;
  unsigned frames = 0;
  for (;;) {
    if (frames >= kMaxFrames || ReadFrame(fd, frames, spin, header, payload) != 0) {
      fprintf(stderr, "reference-client: the download broke off at frame %u\n", frames);
      return 1;
    }
    const size_t length = Little16(header + 5);
    if (file != NULL && length > 0 && fwrite(payload, 1, length, file) != length) {
      fprintf(stderr, "reference-client: cannot write %s\n", output);
      return 1;
    }
    total += length;
    frames++;
    if (!(header[2] & kFlagMore)) break;
    const uint8_t ack = kAck;
    if (send(fd, &ack, 1, MSG_NOSIGNAL) != 1) return 1;
  }
  const double took = Seconds() - start;
  close(fd);
  if (file != NULL && fclose(file) != 0) return 1;
  if (check_size && total != expected) {
    fprintf(stderr, "reference-client: got %zu bytes, not %zu\n", total, expected);
    return 1;
  }
  printf("bytes=%zu frames=%u seconds=%.6f MB/s=%.2f us/frame=%.2f\n", total, frames, took,
         (double)total / took / 1e6, took * 1e6 / (double)frames);
  return 0;
}
