#pragma once
// The fixture of every test over a namespace pair (tests/support/netns.h), one per cable
// kind: DirectCableFixture (169.254.0.0/16) and OrdinaryNetworkFixture (198.51.100.0/24).
//
// - One pair per test suite: made before the suite's first test, removed after its last.
//   A fixture of its own for a suite says which cable with its base class; a suite that
//   needs the other cable for a subclass makes its pair with UsePair(Cable) in its own
//   SetUpTestSuite.
// - Every test runs with its thread in the host namespace (the threads it starts inherit
//   it; programs started with Process name their namespace themselves), and is skipped
//   without root. A subclass's SetUp calls the fixture's first and returns when it skipped
//   or failed: if (IsSkipped() || HasFatalFailure()) return;
// - Suites run one after another, so the one pair alive at a time is held in one place.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/netns.h"

namespace testnet {

class NetworkFixture : public ::testing::Test {
 protected:
  static void UsePair(Cable cable) {
    delete pair_;
    pair_ = IsRoot() ? new NamespacePair(cable) : nullptr;
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }

  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root to make network namespaces";
    ASSERT_NE(pair_, nullptr);
    ASSERT_TRUE(pair_->ok()) << pair_->error();
    ASSERT_TRUE(pair_->EnterHost()) << "cannot enter the host namespace";
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) pair_->LeaveHost();
    entered_ = false;
  }

  // Whether the suite's pair exists and works (for a suite's own SetUpTestSuite).
  static bool PairUsable() { return pair_ != nullptr && pair_->ok(); }
  static NamespacePair& pair() { return *pair_; }
  static std::uint32_t host() { return pair_->hostAddress(); }
  static std::uint32_t instrument() { return pair_->instrumentAddress(); }
  static std::uint32_t broadcast() { return pair_->broadcastAddress(); }

 private:
  static inline NamespacePair* pair_ = nullptr;
  bool entered_ = false;
};

class DirectCableFixture : public NetworkFixture {
 protected:
  static void SetUpTestSuite() { UsePair(Cable::kDirect); }
};

class OrdinaryNetworkFixture : public NetworkFixture {
 protected:
  static void SetUpTestSuite() { UsePair(Cable::kNetwork); }
};

}  // namespace testnet
