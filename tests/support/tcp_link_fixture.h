#pragma once
// A TCP link over the suite's namespace pair (tests/support/network_fixture.h) with
// settings of its own: each test gets a private XDG_CONFIG_HOME, so the settings file is
// the test's alone, and a link made on first use, destroyed before the host namespace is
// left. A subclass's SetUp calls this one's first and returns when it skipped or failed.
#include <gtest/gtest.h>

#include <memory>

#include "link/tcp_instrument_interface.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"

namespace testnet {

template <typename Fixture>
class TcpLinkFixture : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    config_ = std::make_unique<TempDir>();
    env_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config_->path().string());
  }
  void TearDown() override {
    link_.reset();
    env_.reset();
    Fixture::TearDown();
  }

  ilink::CTCPInstrumentInterface& Link() {
    if (!link_) link_ = std::make_unique<ilink::CTCPInstrumentInterface>();
    return *link_;
  }

  std::unique_ptr<TempDir> config_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<ilink::CTCPInstrumentInterface> link_;
};

}  // namespace testnet
