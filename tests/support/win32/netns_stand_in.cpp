// The namespace harness in the Windows build. Namespaces are made by the Linux side of the
// Windows lane (tests/wine/), never by a Windows program, so here a test that asks for
// them skips (IsRoot is false) and whatever would start a program or build a namespace
// fails with a clear reason. The private folders and environment changes that unit tests
// use work as on Linux.
#include "tests/support/netns.h"

#include <cstdlib>
#include <random>
#include <system_error>

#include "platform/random.h"

namespace testnet {

namespace {

constexpr const char* kNoNamespaces = "network namespaces are made from the Linux side, not under Windows";

std::filesystem::path MakePrivateDir() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return {};
  // A random name, created exclusively: create_directory fails on an existing folder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t bytes[8] = {};
    if (!platform::StrongRandomBytes(bytes, sizeof bytes)) return {};
    std::string name = "tressel-test-";
    for (const std::uint8_t b : bytes) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    const std::filesystem::path path = base / name;
    if (std::filesystem::create_directory(path, error)) return path;
  }
  return {};
}

// The C run-time's environment, which getenv reads; an empty value removes the variable.
void PutEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

}  // namespace

bool IsRoot() { return false; }

bool RunProgram(const std::vector<std::string>& /*argv*/, std::string* output, std::chrono::milliseconds) {
  if (output != nullptr) *output = "programs are started from the Linux side of the Windows lane";
  return false;
}

NamespacePair::NamespacePair(Cable cable) : cable_(cable) { error_ = kNoNamespaces; }
NamespacePair::~NamespacePair() = default;
std::uint32_t NamespacePair::hostAddress() const { return 0; }
std::uint32_t NamespacePair::instrumentAddress() const { return 0; }
std::uint32_t NamespacePair::broadcastAddress() const { return 0; }
std::uint32_t NamespacePair::netmask() const { return 0; }
bool NamespacePair::EnterHost() { return false; }
void NamespacePair::LeaveHost() {}
bool NamespacePair::RunInInstrument(const std::function<void()>& /*fn*/) { return false; }
bool NamespacePair::AddInstrumentAddress(const std::string& /*cidr*/) { return false; }
bool NamespacePair::AddHostAddress(const std::string& /*cidr*/) { return false; }
bool NamespacePair::Make() { return false; }
void NamespacePair::Remove() {}

Process::Process(const std::string& /*netns*/, const std::string& /*path*/,
                 const std::vector<std::string>& /*args*/, const Environment& /*env*/) {
  error_ = kNoNamespaces;
}
Process::~Process() = default;
std::string Process::Output() const { return {}; }
bool Process::WaitForOutput(const std::string& /*text*/, std::chrono::milliseconds /*limit*/) const {
  return false;
}
int Process::Stop() { return kNotStarted; }
std::optional<int> Process::WaitForExit(std::chrono::milliseconds /*limit*/) { return kNotStarted; }
bool Process::running() { return false; }
bool Process::Reap(bool /*block*/) { return false; }
bool Process::WaitExited(std::chrono::milliseconds /*limit*/) const { return true; }

std::unique_ptr<Process> StartSimulatorAt(const NamespacePair& /*pair*/, const std::string& /*sim_path*/,
                                          std::vector<std::string> /*args*/, const Environment& /*env*/,
                                          std::string* error) {
  if (error != nullptr) *error = kNoNamespaces;
  return nullptr;
}

TempDir::TempDir() : path_(MakePrivateDir()) {}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  PutEnv(name_, value.value_or(""));
}

ScopedEnv::~ScopedEnv() { PutEnv(name_, old_.value_or("")); }

}  // namespace testnet
