#pragma once
// Stand-ins for the process around a tressel-fetch run (cli/fetch_run.h): stdout, stderr
// and the archive stream recorded as text, terminals as the test says, and signals that a
// test "sends" by cancelling the armed token.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "cli/fetch_run.h"

namespace testcli {

class RecordedStream final : public tool::ArchiveStream {
 public:
  bool Write(const std::uint8_t* data, std::size_t length, const std::atomic<bool>* cancel,
             std::string* error) override {
    if (cancel != nullptr && cancel->load()) {
      *error = "interrupted";
      return false;
    }
    if (failAfter >= 0 && bytes.size() + length > static_cast<std::size_t>(failAfter)) {
      *error = "write: Broken pipe";
      return false;
    }
    bytes.append(reinterpret_cast<const char*>(data), length);
    if (onWrite) onWrite();
    return true;
  }
  bool Flush(std::string*) override { return true; }

  std::string bytes;
  long long failAfter = -1;       // the reader goes away after this many bytes
  std::function<void()> onWrite;  // after each write (a signal that comes meanwhile)
};

class RecordedOutput final : public cli::FetchOutput {
 public:
  void Out(const std::string& text) override { out += text; }
  void Err(const std::string& text) override {
    err += text;
    if (onErr) onErr(text);
  }
  bool OutIsTerminal() override { return outTerminal; }
  bool ErrIsTerminal() override { return errTerminal; }
  tool::ArchiveStream* ArchiveOut() override { return streamUsable ? &stream : nullptr; }

  std::string out, err;
  bool outTerminal = false, errTerminal = false, streamUsable = true;
  RecordedStream stream;
  std::function<void(const std::string&)> onErr;  // after each text for stderr
};

class RecordedSignals final : public cli::FetchSignals {
 public:
  void Arm(tool::CancelToken* cancel) override { armed = cancel; }
  int Received() override { return received; }
  // What the program's handler does with an armed token; false when none was armed (the
  // process would have ended at once).
  bool Send(int signal) {
    received = signal;
    if (armed == nullptr) return false;
    armed->CancelFromSignal();
    return true;
  }

  tool::CancelToken* armed = nullptr;
  int received = 0;
};

}  // namespace testcli
