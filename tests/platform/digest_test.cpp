/*
 * Tests the incremental SHA-256 hasher, the one-shot Sha256Of helper and hex formatting against
 * published digests. Sha256 takes data through Update in any number of pieces and hands out a
 * digest once, through Finish. After Finish, or after Update gets a null pointer with a nonzero
 * length, ok is false and Finish returns no value. Vectors() builds the message table once, and
 * tests refer to its entries by index.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::HexDigest;
using platform::Sha256;

std::string HexOf(const std::string& text) {
  const auto digest = platform::Sha256Of(text.data(), text.size());
  // Turns a failed digest into text that no expected hex value can match, so the comparison fails
  // and shows it.
  return digest ? HexDigest(*digest) : "(failed)";
}

// The published SHA-256 test vectors (FIPS 180-2 examples and the usual extras).
struct Vector {
  const char* name;
  std::string message;
  const char* hex;
};

const std::vector<Vector>& Vectors() {
  // Static, so the million-byte message is built only once for all tests.
  static const std::vector<Vector> vectors = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the padding no longer fits the first block.
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes that are not text: every value once, NUL included.
      {"all byte values",
       [] {
         std::string all(256, '\0');
         for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
         return all;
       }(),
       "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  return vectors;
}

TEST(Sha256, GivesThePublishedDigests) {
  for (const Vector& v : Vectors()) EXPECT_EQ(HexOf(v.message), v.hex) << v.name;
}

TEST(Sha256, AnySplitOfTheStreamGivesTheSameDigest) {
  // Pieces that cross the 64-byte block boundary at every offset, and empty pieces.
  for (const Vector& v : Vectors()) {
    // Skips the million-byte vector here, since cutting at every offset would hash it a million
    // times. The uneven stream below covers it instead.
    if (v.message.size() > 4096) continue;
    for (std::size_t cut = 0; cut <= v.message.size(); ++cut) {
      Sha256 hash;
      hash.Update(v.message.data(), cut);
      // An empty update between the two halves must leave the hash unchanged.
      hash.Update(nullptr, 0);
      hash.Update(v.message.data() + cut, v.message.size() - cut);
      const auto digest = hash.Finish();
      ASSERT_TRUE(digest.has_value()) << v.name << " cut at " << cut;
      EXPECT_EQ(HexDigest(*digest), v.hex) << v.name << " cut at " << cut;
    }
  }
  // A large stream in uneven pieces, as a download delivers it.
  const std::string million(1000000, 'a');
  Sha256 hash;
  // Piece sizes follow piece*7 mod 65521 + 1: 1, 8, 57, 400, 2801 and so on. They stay between 1
  // and 65521, so pieces end at varying offsets within blocks.
  for (std::size_t done = 0, piece = 1; done < million.size(); piece = piece * 7 % 65521 + 1) {
    const std::size_t n = std::min(piece, million.size() - done);
    hash.Update(million.data() + done, n);
    done += n;
  }
  const auto digest = hash.Finish();
  ASSERT_TRUE(digest.has_value());
  // Index 4 is the million-a vector.
  EXPECT_EQ(HexDigest(*digest), Vectors()[4].hex);
}

TEST(Sha256, FinishEndsTheStream) {
  Sha256 hash;
  EXPECT_TRUE(hash.ok());
  hash.Update("abc", 3);
  const auto first = hash.Finish();
  ASSERT_TRUE(first.has_value());
  // Index 1 is the abc vector.
  EXPECT_EQ(HexDigest(*first), Vectors()[1].hex);
  // Spent: nothing more is taken, and no second digest is handed out.
  EXPECT_FALSE(hash.ok());
  hash.Update("def", 3);
  EXPECT_FALSE(hash.Finish().has_value());
}

TEST(Sha256, NullDataWithALengthFailsTheDigest) {
  Sha256 hash;
  hash.Update("ab", 2);
  // A null pointer with length 5 fails the stream, and Finish then gives no digest.
  hash.Update(nullptr, 5);
  EXPECT_FALSE(hash.ok());
  EXPECT_FALSE(hash.Finish().has_value());
}

TEST(Sha256, AMovedHashCarriesItsStream) {
  Sha256 first;
  first.Update("a", 1);
  // The moved-to hash keeps the state after a, so bc completes abc.
  Sha256 second = std::move(first);
  second.Update("bc", 2);
  const auto digest = second.Finish();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(HexDigest(*digest), Vectors()[1].hex);
}

TEST(HexDigest, IsLowerCaseTwoCharactersPerByteInOrder) {
  platform::Sha256Digest digest{};
  digest[0] = 0x0F;
  digest[1] = 0xA0;
  digest[31] = 0xFF;
  const std::string hex = HexDigest(digest);
  ASSERT_EQ(hex.size(), 64u);
  // Byte order is kept, and each byte gives two lowercase digits, so 0x0F becomes 0f, not f.
  EXPECT_EQ(hex.substr(0, 4), "0fa0");
  EXPECT_EQ(hex.substr(62), "ff");
  EXPECT_EQ(hex.substr(4, 58), std::string(58, '0'));
}

}  // namespace
