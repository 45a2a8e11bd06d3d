/*
 * Tests the framing codec for datagrams made of a 12-byte header and up to 512 payload bytes. The
 * header holds the letters Z and U, the destination and source addresses little-endian, and a
 * 16-bit little-endian payload length. Encoding is checked byte for byte and at the size limits;
 * the name request, name field and network-order helpers are checked for layout, truncation and
 * NUL handling. The Extraction fixture appends bytes to a stream buffer and calls ExtractDatagram
 * repeatedly. Each call removes one datagram from the front and updates the count, or waits for
 * more bytes, or discards the whole buffer.
 */
#include "link/wire/zu_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;

// Sizes the buffer for header plus payload, then trims it to what the encoder reports writing,
// which is zero when the payload is too long.
Bytes Datagram(std::uint32_t destination, std::uint32_t source, const Bytes& payload) {
  Bytes out(zu::kHeaderSize + payload.size());
  out.resize(zu::EncodeDatagram(destination, source, payload.data(), payload.size(), out.data()));
  return out;
}

// A header whose length field says what the test wants, whatever follows it.
Bytes Header(std::uint16_t length) {
  // The letters Z and U, eight zero address bytes, then the length with its low byte first.
  return {'Z',
          'U',
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(length & 0xFF),
          static_cast<std::uint8_t>(length >> 8)};
}

TEST(EncodeDatagram, MatchesTheLayoutByteForByte) {
  // 169.254.10.2 to 169.254.10.1: each address little-endian, last dotted part first.
  const Bytes payload = {0x01, 0xAB};
  // Destination comes before source in the header, and the payload length 2 is written as 02 00.
  EXPECT_EQ(Datagram(0xA9FE0A02u, 0xA9FE0A01u, payload),
            (Bytes{0x5A, 0x55, 0x02, 0x0A, 0xFE, 0xA9, 0x01, 0x0A, 0xFE, 0xA9, 0x02, 0x00, 0x01, 0xAB}));
}

TEST(EncodeDatagram, SizesAtTheLimits) {
  // Sized past the largest datagram and prefilled with 0xEE, so any write beyond the reported size
  // would show.
  std::vector<std::uint8_t> out(zu::kMaxDatagram + 16, 0xEE);
  const Bytes payload(zu::kMaxPayload + 1, 0x33);
  // An empty payload still yields the 12-byte header.
  EXPECT_EQ(zu::EncodeDatagram(1, 2, payload.data(), 0, out.data()), 12u);
  EXPECT_EQ(zu::EncodeDatagram(1, 2, payload.data(), 512, out.data()), 524u);
  EXPECT_EQ(out[10], 0x00);
  EXPECT_EQ(out[11], 0x02);  // 512 little-endian
  // The byte just after a 524-byte datagram stays untouched.
  EXPECT_EQ(out[524], 0xEE);
  std::fill(out.begin(), out.end(), 0xEE);
  // One byte over the 512 limit returns 0 and leaves the output buffer as it was.
  EXPECT_EQ(zu::EncodeDatagram(1, 2, payload.data(), 513, out.data()), 0u);
  EXPECT_EQ(out[0], 0xEE);  // nothing written
}

TEST(EncodeNameRequest, LaysOutTypeInstrumentNameAndHostName) {
  std::uint8_t out[zu::kNameRequestSize];
  std::memset(out, 0xEE, sizeof out);
  // The request type goes in byte 0, the instrument name in a 64-byte field from byte 1, and the
  // host name in one from byte 65. The expected zeros show every unused byte is cleared despite
  // the 0xEE prefill.
  zu::EncodeNameRequest(zu::kLocateByName, "QX1", "bench-pc", out);
  Bytes expected(zu::kNameRequestSize, 0);
  expected[0] = 0x04;
  std::memcpy(&expected[1], "QX1", 3);
  std::memcpy(&expected[65], "bench-pc", 8);
  EXPECT_EQ(Bytes(out, out + sizeof out), expected);
}

TEST(EncodeNameRequest, AbsentNameLeavesItsFieldZeroAndLongNamesAreCut) {
  std::uint8_t out[zu::kNameRequestSize];
  std::memset(out, 0xEE, sizeof out);
  const std::string long_name(70, 'n');
  // A null instrument name leaves its whole field zero, and the 70-character host name keeps 63
  // characters.
  zu::EncodeNameRequest(zu::kProbe, nullptr, long_name.c_str(), out);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(Bytes(out + 1, out + 65), Bytes(64, 0));
  EXPECT_EQ(Bytes(out + 65, out + 65 + 63), Bytes(63, 'n'));
  EXPECT_EQ(out[128], 0);  // the NUL that ends a 63-character name
}

TEST(NameFromField, EndsAtTheFirstNulOrAfter63Characters) {
  std::uint8_t field[zu::kNameField];
  std::memset(field, 'x', sizeof field);  // no NUL anywhere
  // With no NUL in the field, the name still stops at 63 characters, one short of the field size.
  EXPECT_EQ(zu::NameFromField(field), std::string(63, 'x'));
  std::memcpy(field, "QX1\0junk", 8);
  EXPECT_EQ(zu::NameFromField(field), "QX1");
  field[0] = 0;
  EXPECT_EQ(zu::NameFromField(field), "");
}

TEST(NetworkOrder, FirstDottedPartFirst) {
  std::uint8_t bytes[4];
  zu::WriteNetworkOrder(0xC6336402u, bytes);  // 198.51.100.2
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{198, 51, 100, 2}));
  // ReadNetworkOrder reverses WriteNetworkOrder exactly.
  EXPECT_EQ(zu::ReadNetworkOrder(bytes), 0xC6336402u);
}

// --- extraction -------------------------------------------------------------------------

class Extraction : public testing::Test {
 protected:
  // Simulates bytes arriving on the stream: appends to the end of the fixed buffer and grows
  // count. The assertion stops an overflow of the buffer.
  void Append(const Bytes& bytes) {
    ASSERT_LE(count + bytes.size(), sizeof buffer);
    std::memcpy(buffer + count, bytes.data(), bytes.size());
    count += static_cast<std::uint32_t>(bytes.size());
  }
  // ExtractDatagram consumes from the front of buffer, updates count in place, copies one whole
  // datagram into out and fills header.
  zu::ExtractResult Extract() { return zu::ExtractDatagram(buffer, &count, out, &header); }
  // The payload follows the 12-byte header in out, and header.length gives its size.
  Bytes Payload() const { return Bytes(out + zu::kHeaderSize, out + zu::kHeaderSize + header.length); }

  std::uint8_t buffer[4096] = {};
  std::uint32_t count = 0;
  std::uint8_t out[zu::kMaxDatagram] = {};
  zu::DatagramHeader header;
};

TEST_F(Extraction, BackToBackDatagramsComeOutInOrder) {
  Append(Datagram(0xA9FE0A01u, 0xA9FE0A02u, {0x02, 0x03}));
  Append(Datagram(7, 8, {}));
  Append(Datagram(9, 10, Bytes(512, 0x44)));
  ASSERT_EQ(Extract(), zu::ExtractResult::kDatagram);
  EXPECT_EQ(header.destination, 0xA9FE0A01u);
  EXPECT_EQ(header.source, 0xA9FE0A02u);
  EXPECT_EQ(Payload(), (Bytes{0x02, 0x03}));
  // out holds the full datagram, header included, not just the payload.
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{'Z', 'U'}));
  // The first datagram's 14 bytes are gone, leaving the 12-byte empty datagram and the 524-byte
  // one.
  EXPECT_EQ(count, 12u + 524u);
  ASSERT_EQ(Extract(), zu::ExtractResult::kDatagram);
  EXPECT_EQ(header.destination, 7u);
  EXPECT_EQ(header.length, 0u);
  ASSERT_EQ(Extract(), zu::ExtractResult::kDatagram);
  EXPECT_EQ(Payload(), Bytes(512, 0x44));
  EXPECT_EQ(count, 0u);
  // An empty buffer yields nothing.
  EXPECT_EQ(Extract(), zu::ExtractResult::kNothing);
}

TEST_F(Extraction, FewerThanAHeaderIsNothingEvenWithoutZU) {
  Append({'X', 'Y', 1, 2, 3, 4, 5, 6, 7, 8, 9});  // 11 bytes
  // Below 12 bytes nothing is judged, not even the leading letters, and the bytes stay for later.
  EXPECT_EQ(Extract(), zu::ExtractResult::kNothing);
  EXPECT_EQ(count, 11u);
}

TEST_F(Extraction, ShortLengthFieldLeavesTheRestForTheNextDatagram) {
  // A datagram that claims no payload but carries a whole datagram behind its header.
  Bytes first = Header(0);
  const Bytes inner = Datagram(5, 6, {0xAA, 0xBB});
  first.insert(first.end(), inner.begin(), inner.end());
  Append(first);
  // The length field decides where a datagram ends. The first one ends right after its header, and
  // the inner datagram stays behind as the next.
  ASSERT_EQ(Extract(), zu::ExtractResult::kDatagram);
  EXPECT_EQ(header.length, 0u);
  EXPECT_EQ(count, inner.size());
  ASSERT_EQ(Extract(), zu::ExtractResult::kDatagram);
  EXPECT_EQ(header.destination, 5u);
  EXPECT_EQ(Payload(), (Bytes{0xAA, 0xBB}));
}

TEST_F(Extraction, LongLengthFieldWaitsForTheFollowingBytes) {
  Bytes first = Header(10);
  first.insert(first.end(), {1, 2, 3, 4});
  Append(first);
  // Header plus four bytes is 16, short of the 22 that a length of 10 needs, so extraction waits
  // and keeps all 16.
  EXPECT_EQ(Extract(), zu::ExtractResult::kNothing);
  EXPECT_EQ(count, 16u);
  Append({5, 6, 7, 8, 9, 10, 11, 12});  // the next datagram supplies the missing six
  ASSERT_EQ(Extract(), zu::ExtractResult::kDatagram);
  EXPECT_EQ(Payload(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Six of the appended bytes complete the payload, and the remaining two (11 and 12) move to the
  // front of the buffer.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], 11);
}

TEST_F(Extraction, StrayBytesDiscardTheWholeBufferWithTheReplyBehindThem) {
  Append({'H', 'E', 'L', 'L', 'O', ' ', 'W', 'O', 'R', 'L', 'D', '!'});
  Append(Datagram(1, 2, {0x00, 0x00}));
  // A buffer that does not start with Z and U is dropped whole, including the valid datagram
  // behind the stray text. No attempt is made to find a later start.
  EXPECT_EQ(Extract(), zu::ExtractResult::kDiscarded);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Extract(), zu::ExtractResult::kNothing);
}

TEST_F(Extraction, LengthFieldOver512DiscardsAtOnce) {
  Append(Header(513));  // decided on the header alone: no such datagram can exist
  EXPECT_EQ(Extract(), zu::ExtractResult::kDiscarded);
  EXPECT_EQ(count, 0u);

  // A length of 65535 with 4000 bytes present is also discarded, before anything is copied into
  // out.
  Bytes huge = Header(0xFFFF);
  huge.resize(4000, 0x55);
  Append(huge);
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(Extract(), zu::ExtractResult::kDiscarded);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out[0], 0xEE);  // nothing copied
}

}  // namespace
