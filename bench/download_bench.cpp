// tressel-download-bench: one archive download, for the stop-and-wait comparison against
// the reference host (bench/compare-hosts --compare). It stores the server's address in
// the settings store under $XDG_CONFIG_HOME (which must name a private folder, so that a benchmark
// never rewrites the user's own settings) and connects and logs in as the tool does.
//
//   tressel-download-bench --address A --output F            the link's DownloadToFile
//   tressel-download-bench --address A --output F --dialog   the dialog's retrieval
//   tressel-download-bench --address A --idle-seconds N
//
// The first form requests the archive and writes it to F straight from DownloadToFile.
// The second runs the dialog's own controller (CTresselDlg, with a view that renders
// nothing): start-up, "Get Log Files" with F as the chosen name, the retrieval on the
// dialog's worker thread, and the 1000 ms timer on this thread, as the dialog runs it;
// the saved archive is then moved from F's ".zip" name to F. The third connects and then
// waits N seconds for a reply that never comes, to show what the link's waits cost in
// processor time. Each prints one line of figures: bytes, seconds, MB/s (10^6 bytes), the
// process's processor seconds and peak memory.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/instrument_interface.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "platform/settings_backend.h"
#include "tool/instrument_session.h"
#include "tool/dialog/main_dialog.h"
#include "tool/words/outcome_words.h"

namespace {

struct Options {
  std::string address;
  std::string output;
  bool dialog = false;
  int idleSeconds = -1;
};

void Usage() {
  std::fprintf(stderr,
               "usage: tressel-download-bench --address A (--output FILE [--dialog] | --idle-seconds N)\n"
               "  needs XDG_CONFIG_HOME set to a private folder (the settings go there)\n");
}

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dialog") {
      options->dialog = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (arg == "--address") {
      options->address = argv[++i];
    } else if (arg == "--output") {
      options->output = argv[++i];
    } else if (arg == "--idle-seconds") {
      options->idleSeconds = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return !options->address.empty() && (!options->output.empty() || options->idleSeconds >= 0);
}

// Peak resident memory of this process, from the kernel's own account.
long PeakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void Report(std::uint64_t bytes, std::chrono::steady_clock::time_point start, double cpuStart,
            const std::string& result) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bytes=%llu seconds=%.3f MB/s=%.1f cpu_seconds=%.3f peak_rss_kib=%ld result=%s\n",
              static_cast<unsigned long long>(bytes), seconds,
              seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0, CpuSeconds() - cpuStart,
              PeakResidentKib(), result.c_str());
}

// A dialog view that renders nothing: the save prompt answers with the benchmark's file,
// the timer is kept for the loop in RunDialog to drive.
class QuietView final : public tool::DialogView {
 public:
  explicit QuietView(std::filesystem::path chosen) : chosen_(std::move(chosen)) {}
  void SetTitle(const std::string&) override {}
  void SetItemText(int, const std::string&) override {}
  void EnableItem(int, bool) override {}
  void ShowItem(int, bool) override {}
  bool IsItemChecked(int) override { return false; }
  void SetProgressBusy(bool) override {}
  void StartTimer(std::uint32_t id, std::uint32_t periodMs) override {
    timerId = id;
    timerMs = periodMs;
  }
  void StopTimer(std::uint32_t) override { timerMs = 0; }
  void ShowMessage(const std::string& text, const std::string&) override {
    std::fprintf(stderr, "tressel-download-bench: the dialog says: %s\n", text.c_str());
  }
  std::optional<std::filesystem::path> PromptForSaveFile(const std::filesystem::path&,
                                                         const std::string&) override {
    return chosen_;
  }
  bool ConfirmReplace(const std::filesystem::path&) override { return true; }
  std::shared_ptr<const platform::OpenFolderResult> OpenFolder(const std::filesystem::path&) override {
    return nullptr;
  }
  void PostQuit(int) override {}

  std::uint32_t timerId = 0;
  std::uint32_t timerMs = 0;

 private:
  std::filesystem::path chosen_;
};

int RunDialog(const Options& options) {
  QuietView view(options.output);
  tool::CTresselDlg dialog(view, tool::MakeTcpSession());
  if (!dialog.OnInitDialog()) return 1;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  dialog.OnGetLogFiles();
  if (!dialog.retrieving()) {
    std::fprintf(stderr, "tressel-download-bench: the retrieval did not start\n");
    return 1;
  }
  // The UI thread's part: the timer's ticks, nothing in between.
  while (dialog.retrieving() && view.timerMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(view.timerMs));
    dialog.OnTimer(view.timerId);
  }
  const std::optional<tool::RetrievalOutcome> outcome = dialog.lastOutcome();
  const bool saved = outcome && outcome->result == tool::RetrievalResult::kSaved;
  Report(outcome ? outcome->bytes : 0, start, cpu,
         outcome ? tool::DescribeOutcome(*outcome) : std::string("none"));
  dialog.OnDestroy();
  if (!saved) return 1;
  // The dialog saved it under the ".zip" name; the caller compares the name it gave.
  std::error_code ec;
  std::filesystem::rename(outcome->path, options.output, ec);
  return ec ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    Usage();
    return 2;
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config == nullptr || *config == '\0') {
    std::fprintf(stderr,
                 "tressel-download-bench: XDG_CONFIG_HOME is not set; refusing to "
                 "write the settings in the user's own folder\n");
    return 2;
  }
  const std::uint32_t address = ilink::ParseDottedAddress(options.address.c_str());
  if (!platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                    platform::StringValue(u"bench")) ||
      !platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                    platform::DwordValue(address))) {
    std::fprintf(stderr, "tressel-download-bench: cannot write the settings under %s\n", config);
    return 1;
  }
  if (options.dialog) return RunDialog(options);

  std::unique_ptr<ilink::CTCPInstrumentInterface> link;
  try {
    link = std::make_unique<ilink::CTCPInstrumentInterface>();
  } catch (ilink::InterfaceException e) {
    std::fprintf(stderr, "tressel-download-bench: the link cannot be made (%d)\n", int{e});
    return 1;
  }
  const std::int32_t connected = link->Connect(1);
  if (connected != 0) {
    std::fprintf(stderr, "tressel-download-bench: connect: %d: %s\n", connected,
                 link->lastConnectError().c_str());
    return 1;
  }

  if (options.idleSeconds >= 0) {
    // Each Receive waits its 1000 ms for a reply that never comes.
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    int timeouts = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(options.idleSeconds)) {
      std::uint8_t reply[16];
      std::uint32_t length = 0;
      timeouts += link->Receive(reply, &length, sizeof(reply)) == ilink::kCannotReadResponse;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("idle_seconds=%.2f timeouts=%d idle_cpu_seconds=%.4f\n", seconds, timeouts, CpuSeconds() - cpu);
    link->Disconnect();
    return 0;
  }

  std::FILE* file = std::fopen(options.output.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "tressel-download-bench: cannot open %s\n", options.output.c_str());
    return 1;
  }
  // A buffer of a few frames, so that the file takes the archive in few large writes;
  // every write is still checked.
  static char buffer[256 * 1024];
  std::setvbuf(file, buffer, _IOFBF, sizeof(buffer));
  std::uint64_t bytes = 0;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const ilink::DownloadResult result = link->DownloadToFile([&](const std::uint8_t* data, std::size_t length) {
    bytes += length;
    return std::fwrite(data, 1, length, file) == length;
  });
  const bool closed = std::fclose(file) == 0;
  link->Disconnect();
  Report(bytes, start, cpu, std::to_string(result));
  return result == ilink::kDownloadComplete && closed ? 0 : 1;
}
