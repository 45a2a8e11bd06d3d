/*
 * Tests the ii wire codec, whose frames are a 7-byte header (the magic II, a flag byte, then a
 * little-endian 16-bit index and length) followed by at most 8192 payload bytes. EncodeFrame
 * writes one frame, while CutMessage and FrameOfMessage split a message into indexed frames
 * carrying the sender's flags. ExtractFrame and PeekFrame look at the front of a receive buffer
 * and its fill count. AcceptedByHost and CouldStartFrame judge a header or a partial buffer. The
 * IiExtract fixture holds a 32 KiB buffer and count, so frames can arrive in pieces.
 */
#include "link/wire/ii_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using ilink::ii::ExtractResult;
using ilink::ii::FrameHeader;

// Sized for header plus payload, then trimmed to the size EncodeFrame returns, which is 0 for a
// refused payload.
std::vector<std::uint8_t> Frame(std::uint8_t flags, std::uint16_t index,
                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(ilink::ii::kHeaderSize + payload.size());
  const std::size_t size = ilink::ii::EncodeFrame(flags, index, payload.data(), payload.size(), out.data());
  out.resize(size);
  return out;
}

TEST(IiFrameCount, IsLengthDivMaxPayloadPlusOne) {
  // FrameCount is length / 8192 + 1. So 8192 gives 2, because an exact multiple ends with an empty
  // frame, and 65535 × 8192 gives 65536, the first count CutMessage refuses.
  struct Case {
    std::uint64_t length;
    std::uint64_t frames;
  } const cases[] = {
      {0, 1},
      {1, 1},
      {8191, 1},
      {8192, 2},
      {8193, 2},
      {16384, 3},
      {65535ull * 8192 - 1, 65535},  // the largest message that can be sent
      {65535ull * 8192, 65536},      // one frame too many
  };
  for (const Case& c : cases) EXPECT_EQ(ilink::ii::FrameCount(c.length), c.frames) << c.length;
}

TEST(IiHostFrameFlags, FollowTheFlagTable) {
  struct Case {
    std::uint32_t index;
    std::uint64_t length;
    std::uint8_t flags;
  } const cases[] = {
      {0, 0, 0x04},    // empty message: one empty frame
      {0, 100, 0x04},  // one frame, waits for "sent" only
      {0, 8191, 0x04},
      {0, 8192, 0x06},  // not longer than 8192: bit 0 clear, but an empty frame follows
      {1, 8192, 0x05},
      {0, 8193, 0x07},
      {1, 8193, 0x05},
      {0, 16384, 0x07},
      {1, 16384, 0x07},
      {2, 16384, 0x05},
      {65534, 65535ull * 8192 - 1, 0x05},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ilink::ii::HostFrameFlags(c.index, c.length), c.flags)
        << "frame " << c.index << " of " << c.length;
  }
}

TEST(IiEncodeFrame, WritesHeaderLittleEndianThenPayload) {
  // The index 0x1234 and length 3 go low byte first; the 8192-byte frame stores its length as 00
  // 20.
  EXPECT_EQ(Frame(0x07, 0x1234, {0xAA, 0xBB, 0xCC}),
            (std::vector<std::uint8_t>{0x49, 0x49, 0x07, 0x34, 0x12, 0x03, 0x00, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(Frame(0x05, 1, {}), (std::vector<std::uint8_t>{0x49, 0x49, 0x05, 0x01, 0, 0, 0}));
  const std::vector<std::uint8_t> full = Frame(0x06, 0, std::vector<std::uint8_t>(8192, 0x5A));
  ASSERT_EQ(full.size(), 8199u);
  EXPECT_EQ(full[5], 0x00);
  EXPECT_EQ(full[6], 0x20);
}

TEST(IiEncodeFrame, RefusesAPayloadOverTheMaximum) {
  std::vector<std::uint8_t> payload(8193), out(8200, 0xEE);
  // A payload of 8193 bytes returns 0 and writes nothing: the output's first byte is still 0xEE.
  EXPECT_EQ(ilink::ii::EncodeFrame(0x04, 0, payload.data(), payload.size(), out.data()), 0u);
  EXPECT_EQ(out[0], 0xEE);
}

// A buffer as the link holds it, with the extraction applied step by step.
class IiExtract : public ::testing::Test {
 protected:
  void Hold(const std::vector<std::uint8_t>& bytes) {
    // Appends at the current count, as bytes arriving from the link would, so one buffer can
    // gather several frames and a partial one.
    buffer_.insert(buffer_.begin() + count_, bytes.begin(), bytes.end());
    count_ += static_cast<std::uint32_t>(bytes.size());
  }
  // ExtractFrame updates count_ in place; out_ has room for a whole frame, header included.
  ExtractResult Extract() { return ilink::ii::ExtractFrame(buffer_.data(), &count_, out_.data(), &header_); }
  std::vector<std::uint8_t> Held() const { return {buffer_.begin(), buffer_.begin() + count_}; }

  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(32768);
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(ilink::ii::kMaxFrame);
  FrameHeader header_;
};

TEST_F(IiExtract, WaitsForAWholeHeaderAndPayload) {
  const std::vector<std::uint8_t> frame = Frame(0x0A, 3, {1, 2, 3, 4});
  // Every prefix of the frame, from empty to one byte short, gives kNothing and leaves the count
  // alone, so a frame split across reads waits for its rest.
  for (std::size_t held = 0; held < frame.size(); ++held) {
    count_ = 0;
    Hold({frame.begin(), frame.begin() + static_cast<long>(held)});
    EXPECT_EQ(Extract(), ExtractResult::kNothing) << held;
    EXPECT_EQ(count_, held) << "a partial frame stays where it is";
  }
}

TEST_F(IiExtract, CutsTheFirstFrameAndKeepsTheRest) {
  const std::vector<std::uint8_t> first = Frame(0x0A, 0, std::vector<std::uint8_t>(8192, 0x11));
  const std::vector<std::uint8_t> second = Frame(0x08, 1, {0x22});
  const std::vector<std::uint8_t> third = Frame(0x08, 2, {0x33, 0x33});
  Hold(first);
  Hold(second);
  Hold({third.begin(), third.begin() + 5});

  // The first frame is copied whole, header included, and what follows moves to the front of the
  // buffer.
  ASSERT_EQ(Extract(), ExtractResult::kFrame);
  EXPECT_EQ(header_.flags, 0x0A);
  EXPECT_EQ(header_.index, 0);
  EXPECT_EQ(header_.length, 8192);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), out_.begin()));

  ASSERT_EQ(Extract(), ExtractResult::kFrame);
  EXPECT_EQ(header_.index, 1);
  EXPECT_EQ(header_.length, 1);
  // out_ holds the header first, so the single payload byte sits at offset 7.
  EXPECT_EQ(out_[7], 0x22);

  // Five bytes of the third frame are fewer than its 7-byte header, so extraction waits and keeps
  // them at the front.
  EXPECT_EQ(Extract(), ExtractResult::kNothing);
  EXPECT_EQ(Held(), std::vector<std::uint8_t>(third.begin(), third.begin() + 5));
}

TEST_F(IiExtract, DropsAFrameWithoutAnOutput) {
  Hold(Frame(0x0E, 4, {1, 2}));
  Hold(Frame(0x08, 5, {3}));
  // A null output still consumes the frame and fills the header, so a caller can skip a frame it
  // does not want.
  ASSERT_EQ(ilink::ii::ExtractFrame(buffer_.data(), &count_, nullptr, &header_), ExtractResult::kFrame);
  EXPECT_EQ(header_.index, 4);
  EXPECT_EQ(Held(), Frame(0x08, 5, {3})) << "the next frame moved to the front";
}

TEST_F(IiExtract, DiscardsEverythingBehindAWrongMagic) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> front;
  } const cases[] = {
      {"stray acknowledgement before a frame", {0x06}},
      {"one wrong magic byte", {0x49, 0x48}},
      {"garbage", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    count_ = 0;
    Hold(c.front);
    Hold(Frame(0x08, 0, {1, 2, 3}));
    // Any front that is not the magic makes extraction drop the whole buffer, including the valid
    // frame behind it.
    EXPECT_EQ(Extract(), ExtractResult::kDiscarded) << c.what;
    EXPECT_EQ(count_, 0u) << c.what;
  }
}

TEST_F(IiExtract, TakesALengthOverTheMaximumForCorruption) {
  // 8193 announced and 8193 present: still never copied, the buffer is discarded.
  std::vector<std::uint8_t> bad = {0x49, 0x49, 0x08, 0x00, 0x00, 0x01, 0x20};
  bad.resize(7 + 8193, 0x77);
  Hold(bad);
  out_.assign(ilink::ii::kMaxFrame, 0);
  EXPECT_EQ(Extract(), ExtractResult::kDiscarded);
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(out_[0], 0) << "nothing copied";

  count_ = 0;
  Hold({0x49, 0x49, 0x08, 0x00, 0x00, 0xFF, 0xFF});  // 65535 announced, header only
  EXPECT_EQ(Extract(), ExtractResult::kDiscarded) << "no waiting for bytes that never fit";
}

TEST_F(IiExtract, AcceptsTheLargestPayload) {
  Hold(Frame(0x08, 7, std::vector<std::uint8_t>(8192, 0x99)));
  ASSERT_EQ(Extract(), ExtractResult::kFrame);
  EXPECT_EQ(header_.length, 8192);
  // 8192 payload bytes after the 7-byte header end at out_[8198].
  EXPECT_EQ(out_[8198], 0x99);
  EXPECT_EQ(count_, 0u);
}

TEST(IiAcceptedByHost, NeedsInstrumentBitHostBitClearAndTheExpectedIndex) {
  struct Case {
    std::uint8_t flags;
    std::uint16_t index;
    std::uint16_t expected;
    bool accepted;
  } const cases[] = {
      {0x08, 0, 0, true},  {0x0A, 5, 5, true},         {0x09, 1, 1, true},  // bit 0 is not examined
      {0xF8, 2, 2, true},                                                   // nor are bits 4 to 7
      {0x00, 0, 0, false},                                                  // bit 3 missing
      {0x0C, 0, 0, false},                                                  // bit 2 set: a host frame
      {0x04, 0, 0, false}, {0x08, 1, 0, false},                             // index out of step
      {0x08, 0, 1, false}, {0x08, 65535, 65535, true},
  };
  for (const Case& c : cases) {
    FrameHeader header;
    header.flags = c.flags;
    header.index = c.index;
    // Acceptance needs bit 3 set, bit 2 clear and an index equal to the expected one; index 65535
    // is compared like any other.
    EXPECT_EQ(ilink::ii::AcceptedByHost(header, c.expected), c.accepted)
        << "flags " << int{c.flags} << " index " << c.index << " expected " << c.expected;
  }
}

TEST(IiCouldStartFrame, FailsOnTheFirstByteThatIsNoMagic) {
  const std::uint8_t frame[] = {'I', 'I', 0x04, 0, 0};
  const std::uint8_t stray[] = {'I', 'X'};
  const std::uint8_t text[] = {'h', 'e'};
  // The magic is checked only over the bytes held. Zero or one byte of a frame may still become
  // one, and so may a header whose length has not yet arrived. IX fails at its second byte, and h
  // at its first.
  EXPECT_TRUE(ilink::ii::CouldStartFrame(frame, 0));
  EXPECT_TRUE(ilink::ii::CouldStartFrame(frame, 1));
  EXPECT_TRUE(ilink::ii::CouldStartFrame(frame, 5)) << "a header still arriving";
  EXPECT_TRUE(ilink::ii::CouldStartFrame(stray, 1));
  EXPECT_FALSE(ilink::ii::CouldStartFrame(stray, 2));
  EXPECT_FALSE(ilink::ii::CouldStartFrame(text, 1));
}

}  // namespace

namespace {

using ilink::ii::CutResult;
using ilink::ii::MessageFrame;
using ilink::ii::Sender;

TEST_F(IiExtract, PeekTellsWhatExtractionWouldDoAndChangesNothing) {
  const std::vector<std::uint8_t> frame = Frame(0x0A, 9, {1, 2, 3});
  std::vector<std::uint8_t> over = {0x49, 0x49, 0x08, 0, 0, 0x01, 0x20};  // 8193 announced
  struct Case {
    const char* what;
    std::vector<std::uint8_t> held;
    ExtractResult peeked;
  } const cases[] = {
      {"nothing", {}, ExtractResult::kNothing},
      {"a header only", {frame.begin(), frame.begin() + 7}, ExtractResult::kNothing},
      {"all but the last byte", {frame.begin(), frame.end() - 1}, ExtractResult::kNothing},
      {"a whole frame", frame, ExtractResult::kFrame},
      {"an acknowledgement in front", {0x06, 0x49, 0x49, 0x08, 0, 0, 0, 0}, ExtractResult::kDiscarded},
      {"a length over the maximum", over, ExtractResult::kDiscarded},
  };
  for (const Case& c : cases) {
    count_ = 0;
    Hold(c.held);
    FrameHeader peekedHeader;
    // PeekFrame takes the count by value and only reads, so the held bytes stay as they were.
    // ExtractFrame on the same bytes must then agree.
    EXPECT_EQ(ilink::ii::PeekFrame(buffer_.data(), count_, &peekedHeader), c.peeked) << c.what;
    EXPECT_EQ(Held(), c.held) << c.what << ": the buffer is left as it was";
    if (c.peeked == ExtractResult::kFrame) {
      EXPECT_EQ(peekedHeader.flags, 0x0A);
      EXPECT_EQ(peekedHeader.index, 9);
      EXPECT_EQ(peekedHeader.length, 3);
    }
    EXPECT_EQ(Extract(), c.peeked) << c.what << ": extraction agrees";
  }
}

// Every frame CutMessage hands out, with a copy of its payload.
struct Cut {
  std::vector<MessageFrame> frames;
  std::vector<std::vector<std::uint8_t>> payloads;
  CutResult result = CutResult::kDone;
};

// The taker records each frame and a copy of its payload, and returns false once stopAfter frames
// are taken, which stops CutMessage.
Cut CutAll(Sender sender, const std::vector<std::uint8_t>& message, std::uint64_t length,
           std::size_t stopAfter = SIZE_MAX) {
  Cut cut;
  cut.result = ilink::ii::CutMessage(sender, message.data(), length,
                                     [&](const MessageFrame& frame, const std::uint8_t* payload) {
                                       cut.frames.push_back(frame);
                                       cut.payloads.emplace_back(payload, payload + frame.length);
                                       return cut.frames.size() < stopAfter;
                                     });
  return cut;
}

TEST(IiCutMessage, CutsEveryLengthIntoItsFramesWithTheSendersFlags) {
  // Instrument frames carry 0x08, or 0x0A while more follow, and host frames follow the flag table
  // above. 8192 bytes still take two frames, the second one empty.
  struct Case {
    std::size_t length;
    std::vector<std::size_t> lengths;
    std::vector<std::uint8_t> hostFlags;
    std::vector<std::uint8_t> instrumentFlags;
  } const cases[] = {
      {0, {0}, {0x04}, {0x08}},
      {100, {100}, {0x04}, {0x08}},
      {8192, {8192, 0}, {0x06, 0x05}, {0x0A, 0x08}},
      {8193, {8192, 1}, {0x07, 0x05}, {0x0A, 0x08}},
      {2 * 8192 + 5, {8192, 8192, 5}, {0x07, 0x07, 0x05}, {0x0A, 0x0A, 0x08}},
  };
  for (const Case& c : cases) {
    // The message is one byte longer than the length passed, so a frame reading past its length
    // would show up in the joined payload.
    std::vector<std::uint8_t> message(c.length + 1);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    for (const Sender sender : {Sender::kHost, Sender::kInstrument}) {
      const Cut cut = CutAll(sender, message, c.length);
      const auto& flags = sender == Sender::kHost ? c.hostFlags : c.instrumentFlags;
      EXPECT_EQ(cut.result, CutResult::kDone);
      ASSERT_EQ(cut.frames.size(), c.lengths.size()) << c.length;
      std::vector<std::uint8_t> joined;
      for (std::size_t i = 0; i < cut.frames.size(); ++i) {
        const MessageFrame& f = cut.frames[i];
        EXPECT_EQ(f.index, i) << c.length;
        EXPECT_EQ(f.length, c.lengths[i]) << c.length << " frame " << i;
        // Frame i starts i × 8192 bytes into the message, and more is true on all frames but the
        // last.
        EXPECT_EQ(f.offset, i * 8192) << c.length << " frame " << i;
        EXPECT_EQ(f.flags, flags[i]) << c.length << " frame " << i;
        EXPECT_EQ(f.more, i + 1 < c.lengths.size()) << c.length << " frame " << i;
        joined.insert(joined.end(), cut.payloads[i].begin(), cut.payloads[i].end());
      }
      EXPECT_EQ(joined, std::vector<std::uint8_t>(message.begin(), message.end() - 1))
          << c.length << ": the frames carry the message, in order";
    }
  }
}

TEST(IiCutMessage, StopsWhenTheTakerSaysSoAndRefusesTooManyFrames) {
  const std::vector<std::uint8_t> message(3 * 8192);
  // The taker returns false after the second frame, so CutMessage gives kStopped with two of the
  // three frames handed out.
  const Cut stopped = CutAll(Sender::kHost, message, message.size(), 2);
  EXPECT_EQ(stopped.result, CutResult::kStopped);
  EXPECT_EQ(stopped.frames.size(), 2u) << "nothing after the frame that stopped it";

  // 65535 x 8192 bytes need 65536 frames; the bytes are never read, so one stands in.
  const Cut refused = CutAll(Sender::kHost, message, 65535ull * 8192);
  EXPECT_EQ(refused.result, CutResult::kTooLong);
  EXPECT_TRUE(refused.frames.empty()) << "nothing handed out";

  // FrameOfMessage computes one frame without a callback. The last frame of the largest message is
  // index 65534 with 8191 bytes, since 65534 × 8192 + 8191 = 65535 × 8192 − 1.
  const MessageFrame last = ilink::ii::FrameOfMessage(Sender::kHost, 65535ull * 8192 - 1, 65534);
  EXPECT_EQ(last.index, 65534);
  EXPECT_EQ(last.length, 8191u);
  EXPECT_FALSE(last.more);
  EXPECT_EQ(last.flags, 0x05);
}

}  // namespace
