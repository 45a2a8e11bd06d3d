/*
 * The II frame as both reference programs speak it, with plain blocking calls and nothing
 * else: a 7-byte header ('I' 'I', flags, frame index and payload length as little-endian
 * 16-bit numbers) and at most 8192 payload bytes; the receiver of a frame that has the
 * "more" flag answers one byte 0x06 before the next frame comes. A message of L bytes is
 * (L / 8192) + 1 frames. C11 and POSIX only, so that the reference depends on nothing of
 * tressel's own.
 */
#ifndef BENCH_REFERENCE_FRAMES_H
#define BENCH_REFERENCE_FRAMES_H

#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

enum {
  kPort = 23124,
  kHeader = 7,
  kMaxPayload = 8192,
  kMaxFrames = 65535,
  kFlagContinued = 0x01, /* host frames: not the first, or the message is longer than one */
  kFlagMore = 0x02,
  kFlagHost = 0x04,
  kFlagInstrument = 0x08,
  kAck = 0x06,
};

static double Seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Exactly n bytes: 0; the peer closed first: -2; an error or a time-out: -1. Without spin
 * one recv that sleeps until all have come; with spin the socket is polled
 * (MSG_DONTWAIT) for at most limit seconds instead of sleeping. */
static int ReadAll(int fd, void* buffer, size_t n, int spin, double limit) {
  uint8_t* p = buffer;
  const double until = Seconds() + limit;
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, spin ? MSG_DONTWAIT : MSG_WAITALL);
    if (got > 0) {
      p += got;
      n -= (size_t)got;
    } else if (got == 0) {
      return -2;
    } else if (spin && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Seconds() > until) return -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

static void PutHeader(uint8_t* header, unsigned flags, unsigned index, unsigned length) {
  header[0] = 'I';
  header[1] = 'I';
  header[2] = (uint8_t)flags;
  header[3] = (uint8_t)(index & 0xFF);
  header[4] = (uint8_t)(index >> 8);
  header[5] = (uint8_t)(length & 0xFF);
  header[6] = (uint8_t)(length >> 8);
}

static unsigned Little16(const uint8_t* p) { return (unsigned)p[0] | ((unsigned)p[1] << 8); }

/* Header and payload in one sendmsg (again for what a partial send left). */
static int SendFrame(int fd, const uint8_t* header, const uint8_t* payload, size_t length) {
  struct iovec parts[2] = {{(void*)header, kHeader}, {(void*)payload, length}};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = parts;
  message.msg_iovlen = length > 0 ? 2 : 1;
  while (message.msg_iovlen > 0) {
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    while (sent > 0 && message.msg_iovlen > 0) {
      if ((size_t)sent >= message.msg_iov[0].iov_len) {
        sent -= (ssize_t)message.msg_iov[0].iov_len;
        message.msg_iov++;
        message.msg_iovlen--;
      } else {
        message.msg_iov[0].iov_base = (uint8_t*)message.msg_iov[0].iov_base + sent;
        message.msg_iov[0].iov_len -= (size_t)sent;
        sent = 0;
      }
    }
    while (message.msg_iovlen > 0 && message.msg_iov[0].iov_len == 0) {
      message.msg_iov++;
      message.msg_iovlen--;
    }
  }
  return 0;
}

/* A size with an optional K, M or G (KiB, MiB, GiB): 0, or -1 when it is not one. */
static int ParseSize(const char* text, size_t* size) {
  char* end = NULL;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || end == text) return -1;
  unsigned long long unit = 1;
  if (*end == 'k' || *end == 'K') unit = 1ull << 10;
  if (*end == 'm' || *end == 'M') unit = 1ull << 20;
  if (*end == 'g' || *end == 'G') unit = 1ull << 30;
  if (unit != 1) end++;
  if (*end != '\0' || value > (unsigned long long)SIZE_MAX / unit) return -1;
  *size = (size_t)(value * unit);
  return 0;
}

#endif
