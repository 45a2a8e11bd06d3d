#pragma once
// Links without a network, for tests of what sits above the link or beside it.
//
// ScriptedLink records every request and answers each with the next scripted reply,
// copying it the way the TCP link does (a reply longer than the capacity is reported with
// its full length but not copied).
//
// IdentityLink only carries an identity: its construction reads the host name and the
// adapter list (of the thread's network namespace) as every link's does, and it sends
// nothing: Send, Receive and Connect fail as a link without an instrument does.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "link/instrument_interface.h"

namespace testlink {

struct ScriptedReply {
  std::int32_t result = 0;          // what Receive returns
  std::vector<std::uint8_t> bytes;  // the reply, when result is 0
};

class ScriptedLink : public ilink::CInstrumentInterface {
 public:
  ScriptedLink() = default;

  void AddReply(std::vector<std::uint8_t> bytes) { replies_.push_back({0, std::move(bytes)}); }
  void AddFailure(std::int32_t result) { replies_.push_back({result, {}}); }

  const std::vector<std::vector<std::uint8_t>>& requests() const { return requests_; }

  std::int32_t Connect(int) override { return 0; }
  void Disconnect() override {}
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override {
    requests_.emplace_back(data, data + length);
    return sendResult_;
  }
  std::int32_t Receive(std::uint8_t* reply, std::uint32_t* replyLength, std::uint32_t capacity) override;

  void SetSendResult(std::int32_t result) { sendResult_ = result; }

 private:
  std::deque<ScriptedReply> replies_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::int32_t sendResult_ = 0;
};

class IdentityLink : public ilink::CInstrumentInterface {
 public:
  std::int32_t Connect(int) override { return ilink::kDeviceNotConnected; }
  void Disconnect() override {}
  std::int32_t Receive(std::uint8_t*, std::uint32_t*, std::uint32_t) override {
    return ilink::kCannotReadResponse;
  }
  std::int32_t Send(const std::uint8_t*, std::uint32_t) override { return ilink::kCannotSendMessage; }
};

}  // namespace testlink
