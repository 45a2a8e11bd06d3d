// The Linux side of the Windows lane: runs the Windows build under Wine inside a
// direct-cable pair of network namespaces, with ardo-sim as the instrument.
//
// Wine creates every socket in its wineserver, in the wineserver's network namespace, and
// reads the adapter list in the namespace where the prefix's services started. So the
// suite makes a private prefix, starts its wineserver and its first program inside the
// host namespace, and runs every Windows program there too; nothing of it ever sees the
// machine's own network. The dialog runs on an Xvfb display of its own, driven with
// xdotool. Before a key or a screenshot the suite waits for what it needs to find: the
// controls' texts and states through wine_window_text.exe (Wine draws them inside the
// window, out of the X display's sight), then the screen holding still. Screenshots go to
// $TRESSEL_ARTIFACTS (default: the Windows build's folder).
//
// Needs root, Wine, Xvfb, xdotool, xwd, and TRESSEL_WINDOWS_BIN: the folder of the Windows
// build's programs (scripts/windows-test sets it). Without them every test skips.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/wire/dotted_address.h"
#include "platform/byte_order.h"
#include "platform/digest.h"
#include "tests/support/netns.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"
#include "tool/dialog/dialog_template.h"
#include "tool/dialog/main_dialog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testnet::Environment;
using testnet::NamespacePair;
using testnet::Process;
// The dialog's title and controls, and the status line's texts, as the dialog sets them.
using tool::kItemConnectionLine;
using tool::kItemDone;
using tool::kItemGetLogFiles;
using tool::kItemProgress;
using tool::kItemStatusLine;
using tool::kStatusConnected;
using tool::kStatusConnectionLost;
using tool::kStatusDone;
using tool::kWindowTitle;

// Limits for Wine: a fresh prefix takes up to ten seconds to make, a program's start a
// few seconds more on a loaded machine.
constexpr auto kPrefixLimit = 180s;
constexpr auto kProgramLimit = 120s;
constexpr auto kWindowLimit = 60s;
constexpr auto kPoll = 200ms;
// How long the screen may keep changing before a screenshot is taken as it is.
constexpr auto kStillLimit = 10s;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "Z:\tmp\x\logs.zip": Wine's drive Z is the Linux root.
std::string WindowsPath(const fs::path& linux_path) {
  std::string text = "Z:" + linux_path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// An XWD dump of the screen (what xwd writes) as a PNG file.
bool XwdToPng(const std::string& xwd, const fs::path& png) {
  auto field = [&](std::size_t index) -> std::uint32_t {
    const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + index * 4;
    return platform::ReadBigEndian32(p);
  };
  if (xwd.size() < 100) return false;
  const std::uint32_t header_size = field(0), format = field(2), width = field(4), height = field(5);
  const std::uint32_t byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12);
  const std::uint32_t visual_class = field(13);
  const std::uint32_t masks[3] = {field(14), field(15), field(16)};
  const std::uint32_t colours = field(19);
  const std::size_t data = std::size_t{header_size} + std::size_t{colours} * 12;
  // True colour in 3 or 4 bytes a pixel. Once Wine has installed its colour map the
  // server reports 24 bits a pixel but still stores four bytes each: the line length says
  // which.
  if (format != 2 || width == 0 || height == 0 || (bits_per_pixel != 24 && bits_per_pixel != 32) ||
      xwd.size() < data + std::size_t{bytes_per_line} * height) {
    return false;
  }
  const std::size_t step = bytes_per_line / width;
  if (step != 3 && step != 4) return false;
  std::string raw;
  raw.reserve((std::size_t{width} * 3 + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    const auto* row = reinterpret_cast<const unsigned char*>(xwd.data()) + data +
                      std::size_t{bytes_per_line} * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + std::size_t{x} * step;
      std::uint32_t pixel = 0;
      for (std::size_t i = 0; i < step; ++i) {
        const std::size_t at = byte_order == 0 ? step - 1 - i : i;  // LSBFirst: last byte most significant
        pixel = (pixel << 8) | p[at];
      }
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t mask = masks[channel];
        int shift = 0;
        while (mask != 0 && ((mask >> shift) & 1u) == 0) ++shift;
        std::uint32_t value = (pixel & mask) >> shift;
        // A DirectColor visual (Wine installs one) looks each component up in the colour
        // map: entries of 12 bytes, pixel then 16-bit red, green and blue.
        if (visual_class == 5 && value < colours) {
          const auto* entry = reinterpret_cast<const unsigned char*>(xwd.data()) + header_size + value * 12;
          value = entry[4 + channel * 2];  // the high byte of the 16-bit component
        }
        raw.push_back(static_cast<char>(value));
      }
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
               reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  auto be32 = [](std::uint32_t v) {
    std::uint8_t bytes[4];
    platform::WriteBigEndian32(v, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  };
  auto chunk = [&](const std::string& kind, const std::string& body) {
    const std::string typed = kind + body;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    return be32(static_cast<std::uint32_t>(body.size())) + typed + be32(crc);
  };
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out << std::string("\x89PNG\r\n\x1a\n", 8)
      << chunk("IHDR", be32(width) + be32(height) + std::string{8, 2, 0, 0, 0})  // 8-bit RGB
      << chunk("IDAT", packed) << chunk("IEND", "");
  return static_cast<bool>(out);
}

class WineLane : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::IsRoot() || Env("TRESSEL_WINDOWS_BIN").empty()) return;
    bin_ = new fs::path(Env("TRESSEL_WINDOWS_BIN"));
    artifacts_ = new fs::path(Env("TRESSEL_ARTIFACTS").empty() ? bin_->parent_path() / "artifacts"
                                                               : fs::path(Env("TRESSEL_ARTIFACTS")));
    fs::create_directories(*artifacts_);
    pair_ = new NamespacePair(testnet::Cable::kDirect);
    if (!pair_->ok()) {
      setup_error_ = new std::string(pair_->error());
      return;
    }
    prefix_ = new testnet::TempDir();
    state_ = new testnet::TempDir();
    display_ = FreeDisplay();
    // A home of the prefix's own: Wine links the prefix's Documents to $HOME/Documents,
    // where the dialog's save prompt starts, and what Wine links or writes into the user's
    // desktop folders stays in it, where a test can see it.
    const fs::path home = prefix_->path() / "home";
    fs::create_directories(home / "Documents");
    env_ = new Environment{{"WINEPREFIX", (prefix_->path() / "wine").string()},
                           {"WINEARCH", "win64"},
                           {"HOME", home.string()},
                           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                           // Wine's own messages only when asked for (they are many).
                           {"WINEDEBUG",
                            Env("TRESSEL_LANE_WINEDEBUG").empty() ? "-all" : Env("TRESSEL_LANE_WINEDEBUG")},
                           // No automatic debugger: a crash ends the program with a failure.
                           // No menu builder: an installed shortcut becomes no menu entry
                           // or icon in the desktop's folders.
                           {"WINEDLLOVERRIDES", "winedbg.exe=d;winemenubuilder.exe=d;mscoree,mshtml="},
                           {"DISPLAY", ":" + std::to_string(display_)}};
    std::string error;
    if (!StartWine(&error)) setup_error_ = new std::string(error);
  }

  static void TearDownTestSuite() {
    if (wineserver_ != nullptr) {
      // Ends every Windows program of this prefix, then the server itself.
      testnet::RunProgram({"ip", "netns", "exec", pair_->hostNamespace(), "env",
                           "WINEPREFIX=" + (prefix_->path() / "wine").string(), "wineserver", "-k"},
                          nullptr, 20s);
      wineserver_->WaitForExit(20s);
      delete wineserver_;
    }
    delete xvfb_;
    delete sim_;
    delete env_;
    delete state_;
    delete prefix_;
    delete pair_;
    delete artifacts_;
    delete bin_;
    delete setup_error_;
    wineserver_ = nullptr;
    xvfb_ = nullptr;
    sim_ = nullptr;
    env_ = nullptr;
    state_ = prefix_ = nullptr;
    pair_ = nullptr;
    artifacts_ = bin_ = nullptr;
    setup_error_ = nullptr;
  }

  void SetUp() override {
    if (bin_ == nullptr) GTEST_SKIP() << "needs root and TRESSEL_WINDOWS_BIN (run by scripts/windows-test)";
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
  }

  // A display number nobody uses.
  static int FreeDisplay() {
    for (int n = 100 + static_cast<int>(::getpid() % 400); n < 1000; ++n) {
      if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
          !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        return n;
      }
    }
    return 999;
  }

  // Each look runs a program (xdotool), so the looks are kPoll apart.
  static bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    return testwait::WaitUntil(ready, limit, kPoll);
  }

  // The suite's instrument: three sample logs, ready at once, its served archive kept.
  static Process* SuiteInstrument(std::string* error) {
    return testnet::StartSimulator(*pair_,
                                   {"--sample-logs", "3", "--prepare-seconds", "0", "--state",
                                    (state_->path() / "state").string()},
                                   {}, error)
        .release();
  }

  // The simulator, the prefix's wineserver and services, and the display, all in the
  // host namespace except the simulator.
  static bool StartWine(std::string* error) {
    sim_ = SuiteInstrument(error);
    if (sim_ == nullptr) return false;
    fs::create_directories(prefix_->path() / "wine");
    wineserver_ = new Process(pair_->hostNamespace(), "wineserver", {"--foreground", "--persistent"}, *env_);
    if (!wineserver_->started()) {
      *error = "wineserver: " + wineserver_->error();
      return false;
    }
    // Wait for the server's socket, so that the first program finds this server instead
    // of starting one of its own (outside our control). The server works in the folder
    // that holds its socket ("server-<device>-<inode>", in a temporary folder).
    const fs::path cwd = "/proc/" + std::to_string(wineserver_->pid()) + "/cwd";
    auto ready = [&] {
      std::error_code ec;
      const fs::path folder = fs::read_symlink(cwd, ec);
      return !ec && folder.filename().string().rfind("server-", 0) == 0 && fs::exists(folder / "socket", ec);
    };
    if (!WaitFor(ready, 20s)) {
      *error = "the wineserver did not start: " + wineserver_->Output();
      return false;
    }
    // The display first: the prefix's desktop process, started with the first program,
    // draws every window of the prefix on the display it found then.
    xvfb_ = new Process(pair_->hostNamespace(), "Xvfb",
                        {":" + std::to_string(display_), "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {});
    if (!WaitFor([] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display_)); }, 20s)) {
      *error = "Xvfb did not start: " + xvfb_->Output();
      return false;
    }
    Process boot(pair_->hostNamespace(), "setarch", {"-R", "wineboot", "--init"}, *env_);
    if (boot.WaitForExit(kPrefixLimit) != 0) {
      *error = "wineboot --init failed: " + boot.Output();
      return false;
    }
    return true;
  }

  // A Windows program of the build, in the host namespace.
  static std::unique_ptr<Process> Windows(const std::string& program, const std::vector<std::string>& args,
                                          const Environment& extra = {}) {
    std::vector<std::string> command = {(*bin_ / program).string()};
    command.insert(command.end(), args.begin(), args.end());
    return Wine(command, extra);
  }

  // Any Windows program (a path, or one of Wine's own such as msiexec), in the host
  // namespace.
  static std::unique_ptr<Process> Wine(const std::vector<std::string>& command, const Environment& extra = {}) {
    // Without address randomization, as CTest runs the unit tests: Debian's Wine fails one
    // start in a few thousand otherwise (cmake/toolchain-mingw64.cmake).
    std::vector<std::string> argv = {"-R", "wine"};
    argv.insert(argv.end(), command.begin(), command.end());
    Environment env = *env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(pair_->hostNamespace(), "setarch", argv, env);
  }

  // The user's PATH as the registry holds it (HKCU\Environment), empty when unset.
  static std::string UserPath() {
    auto query = Wine({"reg", "query", "HKCU\\Environment", "/v", "PATH"});
    query->WaitForExit(kProgramLimit);
    return query->Output();
  }

  // The files Wine's menu builder would leave in the user's desktop folders: menu
  // entries, icons, desktop links.
  static std::vector<std::string> DesktopLeftovers() {
    std::vector<std::string> found;
    const fs::path home = prefix_->path() / "home";
    for (const fs::path& folder :
         {home / ".local" / "share" / "applications", home / ".local" / "share" / "icons",
          home / ".local" / "share" / "desktop-directories", home / ".config" / "menus", home / "Desktop"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(folder, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec)) found.push_back(it->path().string());
      }
    }
    return found;
  }

  // The prefix's folders of its one user (Wine names it after the Linux user).
  static fs::path UserFolder() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(prefix_->path() / "wine" / "drive_c" / "users", ec)) {
      if (entry.path().filename() != "Public" && fs::exists(entry.path() / "AppData", ec)) return entry.path();
    }
    return {};
  }

  // xdotool on our display, from the host namespace (where Xvfb listens).
  static std::string X(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip",     "netns",
                                     "exec",   pair_->hostNamespace(),
                                     "env",    "DISPLAY=:" + std::to_string(display_),
                                     "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    testnet::RunProgram(argv, &output, 10s);
    return output;
  }

  // The visible windows whose name matches the pattern, one id per line.
  static std::vector<std::string> VisibleWindows(const std::string& pattern) {
    std::vector<std::string> ids;
    std::istringstream lines(X({"search", "--onlyvisible", "--name", pattern}));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
    }
    return ids;
  }

  // The whole screen as xwd dumps it; empty when xwd failed.
  static std::string DumpScreen(const std::string& name) {
    const fs::path xwd = state_->path() / (name + ".xwd");
    std::string output;
    if (!testnet::RunProgram({"ip", "netns", "exec", pair_->hostNamespace(), "xwd", "-root", "-silent",
                              "-display", ":" + std::to_string(display_), "-out", xwd.string()},
                             &output, 20s)) {
      std::printf("xwd failed: %s\n", output.c_str());
      return "";
    }
    return ReadFile(xwd);
  }

  // The screen as it is now. For a moving picture (the busy bar); otherwise
  // ScreenshotWhenStill.
  static bool Screenshot(const std::string& name) { return SaveScreenshot(name, DumpScreen(name)); }

  // The screen once it holds still: Wine copies what a program painted to the X display
  // when the program next waits for messages, and only the display shows that it has. Two
  // dumps a look apart that are the same say so; after kStillLimit the last one is kept.
  static bool ScreenshotWhenStill(const std::string& name) {
    std::string last = DumpScreen(name);
    const bool still = WaitFor(
        [&] {
          std::string now = DumpScreen(name);
          const bool same = !now.empty() && now == last;
          last = std::move(now);
          return same;
        },
        kStillLimit);
    if (!still) std::printf("the screen kept changing for %s; taken as it was\n", name.c_str());
    return SaveScreenshot(name, last);
  }

  static bool SaveScreenshot(const std::string& name, const std::string& dump) {
    if (dump.empty()) return false;
    const fs::path png = *artifacts_ / (name + ".png");
    const bool saved = XwdToPng(dump, png);
    if (saved) {
      std::printf("screenshot: %s\n", png.c_str());
    } else {
      std::printf("cannot convert the screen dump (%zu bytes) for %s\n", dump.size(), png.c_str());
    }
    return saved;
  }

  // The visible windows whose name matches, once one shows or the program has ended
  // (empty then, or after kWindowLimit).
  static std::vector<std::string> WaitForWindows(const std::string& pattern, Process& program) {
    std::vector<std::string> found;
    WaitFor([&] { return !(found = VisibleWindows(pattern)).empty() || !program.running(); }, kWindowLimit);
    return found;
  }

  // Every visible window with its name, for failure messages.
  static std::string DescribeWindows() {
    std::string text;
    for (const std::string& id : VisibleWindows(".*")) {
      std::string name = X({"getwindowname", id});
      while (!name.empty() && name.back() == '\n') name.pop_back();
      text += "  " + id + " \"" + name + "\"\n";
    }
    return text.empty() ? "  (no visible window)" : text;
  }

  // Focuses the window (there is no window manager to do it) and types the key.
  static void Key(const std::string& window, const std::string& key) {
    X({"windowfocus", "--sync", window});
    X({"key", key});
  }

  static void Type(const std::string& window, const std::string& text) {
    X({"windowfocus", "--sync", window});
    X({"type", "--delay", "40", text});
  }

  // A window as the Windows side sees it (tests/wine/wine_window_text.cpp): on the X
  // display the dialog is one picture, its controls' texts and states are Wine's own.
  struct Control {
    int id = 0;
    std::string kind;  // the window class: "Button", "Edit", "Static", "msctls_progress32"
    bool enabled = false;
    bool visible = false;
    bool checked = false;
    bool painted = false;  // nothing of it waits for WM_PAINT
    bool focused = false;  // it has the keyboard focus
    std::string text;
  };
  struct WindowLook {
    bool painted = false;  // the window and every visible control in it
    std::vector<Control> controls;

    const Control* Find(int id) const {
      for (const Control& control : controls) {
        if (control.id == id) return &control;
      }
      return nullptr;
    }
    const Control* Focused() const {
      for (const Control& control : controls) {
        if (control.focused) return &control;
      }
      return nullptr;
    }
    std::string Text(int id) const { return Find(id) != nullptr ? Find(id)->text : ""; }
    bool Enabled(int id) const { return Find(id) != nullptr && Find(id)->enabled; }
    bool Shows(int id, const std::string& part) const { return Text(id).find(part) != std::string::npos; }
  };

  static std::string Unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      const char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return out;
  }

  // The visible top-level windows titled `title`, each with what is inside it; empty when
  // there is none. *report (when given) is the helper's output, for failure messages.
  static std::vector<WindowLook> Look(const std::string& title, std::string* report = nullptr) {
    auto look = Windows("wine_window_text.exe", {title});
    look->WaitForExit(kProgramLimit);
    const std::string output = look->Output();
    if (report != nullptr) *report = output;
    std::vector<WindowLook> windows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (fields.size() >= 3 && fields[0] == "window") {
        windows.emplace_back();
        windows.back().painted = fields[2] == "1";
      } else if (fields.size() >= 9 && fields[0] == "item" && !windows.empty()) {
        Control control;
        control.id = std::atoi(fields[1].c_str());
        control.kind = fields[2];
        control.enabled = fields[3] == "1";
        control.visible = fields[4] == "1";
        control.checked = fields[5] == "1";
        control.painted = fields[7] == "1";
        control.focused = fields[8] == "1";
        control.text = fields.size() > 9 ? Unescaped(fields[9]) : "";
        windows.back().controls.push_back(control);
      }
    }
    return windows;
  }

  // Looks at the windows titled `title` until one shows what `ready` wants (bounded by
  // kWindowLimit). False on timeout, with the last look in *report.
  static bool WaitForLook(const std::string& title, const std::function<bool(const WindowLook&)>& ready,
                          std::string* report) {
    return WaitFor(
        [&] {
          for (const WindowLook& window : Look(title, report)) {
            if (ready(window)) return true;
          }
          return false;
        },
        kWindowLimit);
  }

  // The dialog at rest: drawn, nothing retrieving, "Get Log Files" enabled and the focus
  // on "Done" (where it starts, and where a retrieval leaves it), with the status line
  // showing `status`.
  static bool WaitForDialogAtRest(const std::string& status, std::string* report) {
    return WaitForLook(
        kWindowTitle,
        [&](const WindowLook& dialog) {
          return dialog.painted && dialog.Focused() != nullptr && dialog.Focused()->id == kItemDone &&
                 dialog.Enabled(kItemGetLogFiles) && dialog.Shows(kItemStatusLine, status);
        },
        report);
  }

  // A message box of the program (captioned "tressel"), drawn, its text showing `part`.
  static bool WaitForMessageBox(const std::string& part, std::string* report) {
    return WaitForLook(
        "tressel",
        [&](const WindowLook& box) {
          if (!box.painted) return false;
          for (const Control& control : box.controls) {
            if (control.kind == "Static" && !control.text.empty() &&
                control.text.find(part) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        report);
  }

  // The dialog retrieving: the bar shown and busy, and the status line drawn with a text
  // that matches `status`.
  static bool WaitForBusyDialog(const std::string& status, std::string* report) {
    const std::regex wanted(status);
    return WaitForLook(
        kWindowTitle,
        [&](const WindowLook& dialog) {
          const Control* line = dialog.Find(kItemStatusLine);
          const Control* bar = dialog.Find(kItemProgress);
          return line != nullptr && line->painted && std::regex_search(line->text, wanted) && bar != nullptr &&
                 bar->visible;
        },
        report);
  }

  // The busy bar moves all the time, so the screen never holds still to tell that Wine
  // has copied the status line the look saw drawn to the X display. It does so whenever
  // the dialog waits for messages, which it does between two steps of the bar: a few
  // frames' time is enough.
  static void LetTheBusyDialogReachTheDisplay() { std::this_thread::sleep_for(100ms); }

  // Starts tressel.exe and, by keyboard, ticks "Include Previously Uploaded Logs" when
  // asked, presses "Get Log Files" and saves as `target`. *main is the dialog's window.
  static void StartAndGetLogFiles(bool includePrevious, const fs::path& target,
                                  std::unique_ptr<Process>* dialog, std::string* main) {
    *dialog = Windows("tressel.exe", {});
    ASSERT_TRUE((*dialog)->started()) << (*dialog)->error();
    const auto windows = WaitForWindows("^Kelvane$", **dialog);
    ASSERT_EQ(windows.size(), 1u) << DescribeWindows() << (*dialog)->Output();
    *main = windows[0];
    // Focus starts on "Done"; backwards, the check box comes first (the tab order wraps),
    // then "Get Log Files" ("Open Containing Folder" is still disabled). The keys go
    // where the focus is: first the dialog must have it there.
    std::string report;
    ASSERT_TRUE(WaitForDialogAtRest(kStatusConnected, &report)) << report;
    Key(*main, "shift+Tab");
    if (includePrevious) Key(*main, "space");
    Key(*main, "shift+Tab");
    Key(*main, "space");
    ASSERT_NO_FATAL_FAILURE(SaveAs(target));
  }

  // In the save prompt: `target` in place of the name it offers, or (empty) the name
  // and folder offered.
  static void SaveAs(const fs::path& target, const std::string& screenshot = "") {
    std::vector<std::string> prompts;
    ASSERT_TRUE(WaitFor([&] { return !(prompts = VisibleWindows("^Please Specify Output Name$")).empty(); },
                        kWindowLimit))
        << DescribeWindows();
    // Drawn, with the focus in its name box and the offered name in it: what the
    // screenshot shows, and where the keys below go.
    std::string report;
    ASSERT_TRUE(WaitForLook(
        tool::kSaveTitle,
        [](const WindowLook& prompt) {
          const Control* name = prompt.Focused();
          return prompt.painted && name != nullptr && name->kind == "Edit" && !name->text.empty();
        },
        &report))
        << report;
    if (!screenshot.empty()) {
      EXPECT_TRUE(ScreenshotWhenStill(screenshot));
    }
    if (!target.empty()) {
      Key(prompts[0], "ctrl+a");  // the offered name goes
      Type(prompts[0], WindowsPath(target));
    }
    Key(prompts[0], "Return");
  }

  // The one file in `folder` whose name matches, once there is one (bounded).
  static fs::path WaitForFile(const fs::path& folder, const std::string& pattern) {
    fs::path found;
    const std::regex name(pattern);
    WaitFor(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (std::regex_match(entry.path().filename().string(), name)) found = entry.path();
          }
          return !found.empty();
        },
        kProgramLimit);
    return found;
  }

  static fs::path* bin_;
  static fs::path* artifacts_;
  static NamespacePair* pair_;
  static testnet::TempDir* prefix_;
  static testnet::TempDir* state_;
  static Environment* env_;
  static Process* sim_;
  static Process* wineserver_;
  static Process* xvfb_;
  static int display_;
  static std::string* setup_error_;
};

fs::path* WineLane::bin_ = nullptr;
fs::path* WineLane::artifacts_ = nullptr;
NamespacePair* WineLane::pair_ = nullptr;
testnet::TempDir* WineLane::prefix_ = nullptr;
testnet::TempDir* WineLane::state_ = nullptr;
Environment* WineLane::env_ = nullptr;
Process* WineLane::sim_ = nullptr;
Process* WineLane::wineserver_ = nullptr;
Process* WineLane::xvfb_ = nullptr;
int WineLane::display_ = 0;
std::string* WineLane::setup_error_ = nullptr;

// The link's own classes on Wine: adapter list and scan, Discover, the discovery list,
// connection and login.
TEST_F(WineLane, TheLinkFindsAndLogsInToTheInstrumentOnTheDirectCable) {
  auto run = Windows("wine_link_test.exe", {},
                     {{"TRESSEL_LANE_INTERFACE", pair_->hostInterface()},
                      {"TRESSEL_LANE_HOST", ilink::DottedText(pair_->hostAddress())},
                      {"TRESSEL_LANE_MASK", ilink::DottedText(pair_->netmask())},
                      {"TRESSEL_LANE_INSTRUMENT", ilink::DottedText(pair_->instrumentAddress())}});
  ASSERT_TRUE(run->started()) << run->error();
  const auto code = run->WaitForExit(kProgramLimit);
  const std::string output = run->Output();
  std::printf("%s", output.c_str());
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 5 tests."), std::string::npos) << "every case ran, none skipped";
}

TEST_F(WineLane, TresselFetchSavesTheArchiveAsTheSimulatorServedIt) {
  testnet::TempDir out;
  auto run = Windows("tressel-fetch.exe", {"--output", WindowsPath(out.path() / "logs.txt")});
  ASSERT_TRUE(run->started()) << run->error();
  const auto code = run->WaitForExit(kProgramLimit);
  const std::string output = run->Output();
  ASSERT_EQ(code, 0) << output;
  EXPECT_NE(output.find("QX1: saved 3 log files"), std::string::npos) << output;
  const std::string saved = ReadFile(out.path() / "logs.zip");  // ".txt" became ".zip"
  const std::string served = ReadFile(state_->path() / "state" / "archive.zip");
  ASSERT_FALSE(served.empty());
  EXPECT_TRUE(saved == served) << "saved " << saved.size() << " bytes, served " << served.size();
}

// The one line of a run's output that is a JSON object (Wine may add lines of its own).
nlohmann::json JsonLine(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '{') return nlohmann::json::parse(line, nullptr, false);
  }
  return nlohmann::json();
}

// For scripts on Windows: the discovery list, and a retrieval from an address given,
// each as one JSON object; the digest is that of the archive the simulator served.
TEST_F(WineLane, TresselFetchListsAndFetchesByAddressInJson) {
  auto list = Windows("tressel-fetch.exe", {"--list", "--json"});
  ASSERT_TRUE(list->started()) << list->error();
  ASSERT_EQ(list->WaitForExit(kProgramLimit), 0) << list->Output();
  const auto listed = JsonLine(list->Output());
  ASSERT_TRUE(listed.is_object()) << list->Output();
  EXPECT_EQ(listed["outcome"]["word"], "listed");
  ASSERT_EQ(listed["instruments"].size(), 1u) << list->Output();
  EXPECT_EQ(listed["instruments"][0]["name"], "QX1");
  EXPECT_EQ(listed["instruments"][0]["address"], ilink::DottedText(pair_->instrumentAddress()));

  testnet::TempDir out;
  auto run = Windows("tressel-fetch.exe",
                     {"--address", ilink::DottedText(pair_->instrumentAddress()), "--instrument", "QX1",
                      "--include-previous", "--json", "--output", WindowsPath(out.path() / "byaddress.zip")});
  ASSERT_TRUE(run->started()) << run->error();
  ASSERT_EQ(run->WaitForExit(kProgramLimit), 0) << run->Output();
  const auto json = JsonLine(run->Output());
  ASSERT_TRUE(json.is_object()) << run->Output();
  EXPECT_EQ(json["outcome"]["word"], "saved");
  EXPECT_EQ(json["outcome"]["exit_code"], 0);
  EXPECT_EQ(json["instrument"]["address"], ilink::DottedText(pair_->instrumentAddress()));
  EXPECT_EQ(json["log_files"], 3);
  const std::string served = ReadFile(state_->path() / "state" / "archive.zip");
  ASSERT_FALSE(served.empty());
  EXPECT_TRUE(ReadFile(out.path() / "byaddress.zip") == served);
  EXPECT_EQ(json["bytes"], served.size());
  const auto digest = platform::Sha256Of(served.data(), served.size());
  ASSERT_TRUE(digest);
  EXPECT_EQ(json["sha256"], platform::HexDigest(*digest));
}

// The archive goes to a temporary file beside the target and replaces it only once whole:
// on Windows, too, a download cut off midway leaves the existing file as it was and no
// temporary file behind.
TEST_F(WineLane, ACutOffDownloadLeavesTheExistingFileAndNothingElse) {
  delete sim_;
  std::string error;
  sim_ = testnet::StartSimulator(*pair_,
                                 {"--archive-bytes", "64K", "--prepare-seconds", "0", "--fault",
                                  "drop-after-frame=2"},
                                 {}, &error)
             .release();
  ASSERT_NE(sim_, nullptr) << error;
  testnet::TempDir out;
  const fs::path target = out.path() / "logs.zip";
  { std::ofstream(target, std::ios::binary) << "the earlier archive"; }
  auto run = Windows("tressel-fetch.exe", {"--force", "--output", WindowsPath(target)});
  ASSERT_TRUE(run->started()) << run->error();
  const auto code = run->WaitForExit(kProgramLimit);
  const std::string output = run->Output();
  EXPECT_EQ(code, 4) << output;
  EXPECT_EQ(ReadFile(target), "the earlier archive");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"logs.zip"}) << output;

  // The suite's own instrument again, for the tests after this one.
  delete sim_;
  sim_ = SuiteInstrument(&error);
  ASSERT_NE(sim_, nullptr) << error;
}

// The Windows final step: a name of 255 units beside a path of more than 260 characters
// (the temporary name within the name limit, the \\?\ form past MAX_PATH), and an archive
// that fails its check never replacing the file --force would replace: it keeps a free
// name beside it (MoveFileExW without REPLACE_EXISTING).
TEST_F(WineLane, TresselFetchSavesTheLongestNameAndKeepsADamagedArchiveBesideTheOldFile) {
  testnet::TempDir out;
  const fs::path deep = out.path() / std::string(60, 'd');
  fs::create_directories(deep);
  const fs::path longest = deep / (std::string(251, 'n') + ".zip");
  auto run = Windows("tressel-fetch.exe", {"--output", WindowsPath(longest)});
  ASSERT_TRUE(run->started()) << run->error();
  auto code = run->WaitForExit(kProgramLimit);
  std::string output = run->Output();
  EXPECT_EQ(code, 0) << output;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(deep)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{longest.filename().string()}) << output;

  delete sim_;
  std::string error;
  sim_ = testnet::StartSimulator(*pair_, {"--archive-bytes", "20000", "--prepare-seconds", "0"}, {}, &error)
             .release();
  ASSERT_NE(sim_, nullptr) << error;
  const fs::path target = out.path() / "logs.zip";
  { std::ofstream(target, std::ios::binary) << "the earlier archive"; }
  run = Windows("tressel-fetch.exe", {"--force", "--output", WindowsPath(target)});
  ASSERT_TRUE(run->started()) << run->error();
  code = run->WaitForExit(kProgramLimit);
  output = run->Output();
  EXPECT_EQ(code, 5) << output;
  EXPECT_EQ(ReadFile(target), "the earlier archive");
  EXPECT_EQ(ReadFile(out.path() / "logs-1.zip").size(), 20000u) << output;
  EXPECT_NE(output.find("logs-1.zip, but the archive is damaged"), std::string::npos) << output;

  delete sim_;
  sim_ = SuiteInstrument(&error);
  ASSERT_NE(sim_, nullptr) << error;
}

TEST_F(WineLane, TheDialogStartsConnectedAndEscapeClosesIt) {
  auto dialog = Windows("tressel.exe", {});
  ASSERT_TRUE(dialog->started()) << dialog->error();
  const auto windows = WaitForWindows("^Kelvane$", *dialog);
  ASSERT_EQ(windows.size(), 1u) << "the dialog, once:\n"
                                << DescribeWindows() << "\nexit " << dialog->WaitForExit(1s).value_or(-999)
                                << ": " << dialog->Output();
  std::string report;
  EXPECT_TRUE(WaitForDialogAtRest(kStatusConnected, &report)) << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-ready"));
  EXPECT_TRUE(VisibleWindows("^tressel$").empty()) << "no message box when the instrument answers";
  Key(windows[0], "Escape");
  EXPECT_EQ(dialog->WaitForExit(30s), 0) << dialog->Output();
}

// The whole path a Windows user takes, by keyboard: tick "Include Previously Uploaded
// Logs", "Get Log Files", a name in the save dialog, the archive saved as the instrument
// served it, then "Open Containing Folder" (Wine's own file browser, closed again).
TEST_F(WineLane, TheDialogSavesTheLogsAndOpensTheirFolder) {
  testnet::TempDir out;
  std::unique_ptr<Process> dialog;
  std::string main;
  ASSERT_NO_FATAL_FAILURE(StartAndGetLogFiles(true, out.path() / "QX1 logs", &dialog, &main));

  const fs::path saved = out.path() / "QX1 logs.zip";
  const fs::path served = state_->path() / "state" / "archive.zip";
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code ignored;
        return fs::exists(saved, ignored) && ReadFile(saved).size() == fs::file_size(served, ignored);
      },
      kProgramLimit))
      << DescribeWindows();
  EXPECT_TRUE(ReadFile(saved) == ReadFile(served));
  // The timer's next tick shows "Done" and what was saved.
  std::string report;
  EXPECT_TRUE(WaitForDialogAtRest("saved as " + saved.filename().string(), &report)) << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-done"));

  // "Get Log Files" and the check box were disabled while the archive came, which moved
  // the focus on to "Done"; backwards, the check box, then "Open Containing Folder".
  const auto before = VisibleWindows(".*");
  Key(main, "shift+Tab");
  Key(main, "shift+Tab");
  Key(main, "space");
  std::vector<std::string> browsers;
  ASSERT_TRUE(WaitFor(
      [&] {
        browsers.clear();
        for (const std::string& id : VisibleWindows(".*")) {
          if (std::find(before.begin(), before.end(), id) == before.end()) browsers.push_back(id);
        }
        return !browsers.empty();
      },
      kWindowLimit))
      << "no window for the folder:\n"
      << DescribeWindows();
  // Each of the browser's windows drawn, found by its title.
  for (const std::string& id : browsers) {
    std::string title = X({"getwindowname", id});
    while (!title.empty() && title.back() == '\n') title.pop_back();
    if (title.empty()) continue;
    EXPECT_TRUE(WaitForLook(
        title, [](const WindowLook& browser) { return browser.painted; }, &report))
        << title << ":\n"
        << report;
  }
  EXPECT_TRUE(ScreenshotWhenStill("tressel-folder-opened"));
  for (const std::string& id : browsers) Key(id, "alt+F4");
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& id : VisibleWindows(".*")) {
          if (std::find(browsers.begin(), browsers.end(), id) != browsers.end()) return false;
        }
        return true;
      },
      30s))
      << "the file browser stays open:\n"
      << DescribeWindows();
  Key(main, "Escape");
  EXPECT_EQ(dialog->WaitForExit(30s), 0) << dialog->Output();
}

// The bar while the instrument prepares and while the archive comes: a marquee, with the
// status line counting seconds and then bytes. The instrument takes three seconds to
// prepare and pauses after a few frames (each pause under the link's one second without a
// frame), so that both states last long enough for a screenshot each.
TEST_F(WineLane, TheDialogShowsActivityWhilePreparingAndDownloading) {
  delete sim_;
  std::vector<std::string> slow = {"--prepare-seconds", "3",           "--archive-bytes", "256K",
                                   "--fault",           "stall-ms=600"};
  for (const char* frame : {"2", "4", "6", "8", "10"}) {
    slow.insert(slow.end(), {"--fault", std::string("stall-after-frame=") + frame});
  }
  std::string error;
  sim_ = testnet::StartSimulator(*pair_, slow, {}, &error).release();
  ASSERT_NE(sim_, nullptr) << error;

  testnet::TempDir out;
  std::unique_ptr<Process> dialog;
  std::string main;
  ASSERT_NO_FATAL_FAILURE(StartAndGetLogFiles(false, out.path() / "blob", &dialog, &main));

  // Preparing: three seconds from the moment the save dialog has gone, and the timer's
  // first ticks count them.
  EXPECT_TRUE(WaitFor([&] { return VisibleWindows("^Please Specify Output Name$").empty(); }, kWindowLimit));
  std::string report;
  EXPECT_TRUE(WaitForBusyDialog("preparing, [1-9]", &report)) << report;
  LetTheBusyDialogReachTheDisplay();
  EXPECT_TRUE(Screenshot("tressel-preparing"));
  // Downloading: the first frames have reached the temporary file; a tick later the status
  // line counts the bytes.
  std::error_code ec;
  auto receiving = [&] {
    for (const auto& entry : fs::directory_iterator(out.path(), ec)) {
      if (fs::file_size(entry.path(), ec) > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(receiving, kProgramLimit));
  EXPECT_TRUE(WaitForBusyDialog("B received", &report)) << report;
  LetTheBusyDialogReachTheDisplay();
  EXPECT_TRUE(Screenshot("tressel-downloading"));
  const fs::path saved = out.path() / "blob.zip";
  EXPECT_TRUE(
      WaitFor([&] { return fs::exists(saved, ec) && fs::file_size(saved, ec) == 256u * 1024u; }, kProgramLimit))
      << DescribeWindows();
  Key(main, "Escape");
  EXPECT_EQ(dialog->WaitForExit(30s), 0) << dialog->Output();

  // The suite's own instrument again, for the tests after this one.
  delete sim_;
  sim_ = SuiteInstrument(&error);
  ASSERT_NE(sim_, nullptr) << error;
}

// The installer a Windows user double-clicks: per user, without administrator rights.
// Installed by msiexec, the installed tressel-fetch.exe tells its version and saves the
// instrument's archive from the folder it was installed to; uninstalled, its folder, files
// and Start Menu shortcut are gone again.
TEST_F(WineLane, TheInstallerInstallsAProgramThatWorksAndUninstallsIt) {
  fs::path msi;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(bin_->parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tressel-", 0) == 0 && entry.path().extension() == ".msi") msi = entry.path();
  }
  ASSERT_FALSE(msi.empty()) << "no tressel-*.msi in " << bin_->parent_path() << " (target windows-msi)";
  ASSERT_FALSE(UserFolder().empty()) << "the prefix has no user folder";
  const fs::path folder = UserFolder() / "AppData" / "Local" / "Programs" / "Tressel";
  const fs::path shortcut = UserFolder() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" /
                            "Programs" / "Tressel.lnk";
  ASSERT_FALSE(fs::exists(folder, ec));

  const std::string windowsFolder = "C:\\users\\" + UserFolder().filename().string() +
                                    "\\AppData\\Local\\Programs\\Tressel\\";
  auto onPath = [&](const std::string& path) {
    std::string lower = path;
    std::string wanted = windowsFolder;
    for (std::string* text : {&lower, &wanted}) {
      std::transform(text->begin(), text->end(), text->begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return lower.find(wanted) != std::string::npos;
  };
  ASSERT_FALSE(onPath(UserPath())) << UserPath();
  // What the user had on PATH stays there, before and after the installer's folder.
  const std::string ownFolder = "C:\\UserTools";
  auto set = Wine(
      {"reg", "add", "HKCU\\Environment", "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d", ownFolder, "/f"});
  ASSERT_EQ(set->WaitForExit(kProgramLimit), 0) << set->Output();

  auto install = Wine({"msiexec", "/i", WindowsPath(msi), "/qn"});
  ASSERT_EQ(install->WaitForExit(kProgramLimit), 0) << install->Output();
  for (const char* file : {"tressel.exe", "tressel-fetch.exe", "login-table.bin", "LICENSE.rtf"}) {
    EXPECT_TRUE(fs::exists(folder / file, ec)) << folder / file;
  }
  EXPECT_NE(ReadFile(folder / "LICENSE.rtf").find("MIT License"), std::string::npos) << "the licence's text";
  EXPECT_TRUE(fs::exists(shortcut, ec)) << shortcut;
  EXPECT_TRUE(DesktopLeftovers().empty())
      << "the Start Menu shortcut left files in the desktop's folders: " << DesktopLeftovers().front();
  // On the user's PATH, after what was there: a new Command Prompt runs it by its name.
  const std::string path = UserPath();
  EXPECT_TRUE(onPath(path)) << path;
  EXPECT_NE(path.find(ownFolder), std::string::npos) << path;
  auto byName = Wine({"cmd", "/c", "tressel-fetch.exe", "--version"});
  EXPECT_EQ(byName->WaitForExit(kProgramLimit), 0) << byName->Output();
  EXPECT_NE(byName->Output().find(std::string("tressel-fetch ") + TRESSEL_VERSION_TEXT), std::string::npos)
      << byName->Output();
  // The entry in the list of installed programs, under the user's own key.
  auto entries = Wine({"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"});
  entries->WaitForExit(kProgramLimit);
  auto machineEntries = Wine(
      {"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"});
  machineEntries->WaitForExit(kProgramLimit);
  const std::string listed = entries->Output() + machineEntries->Output();
  EXPECT_NE(listed.find("Tressel"), std::string::npos) << "no uninstall entry:\n" << listed;

  auto version = Wine({(folder / "tressel-fetch.exe").string(), "--version"});
  EXPECT_EQ(version->WaitForExit(kProgramLimit), 0) << version->Output();
  EXPECT_NE(version->Output().find(std::string("tressel-fetch ") + TRESSEL_VERSION_TEXT), std::string::npos)
      << version->Output();

  testnet::TempDir out;
  auto fetch = Wine(
      {(folder / "tressel-fetch.exe").string(), "--output", WindowsPath(out.path() / "logs.zip")});
  EXPECT_EQ(fetch->WaitForExit(kProgramLimit), 0) << fetch->Output();
  const std::string served = ReadFile(state_->path() / "state" / "archive.zip");
  EXPECT_FALSE(served.empty());
  EXPECT_TRUE(ReadFile(out.path() / "logs.zip") == served) << "the installed program saved what was served";

  auto uninstall = Wine({"msiexec", "/x", WindowsPath(msi), "/qn"});
  ASSERT_EQ(uninstall->WaitForExit(kProgramLimit), 0) << uninstall->Output();
  EXPECT_FALSE(fs::exists(folder, ec)) << folder << " is left after the uninstall";
  EXPECT_FALSE(fs::exists(shortcut, ec)) << shortcut << " is left after the uninstall";
  // Off PATH again, and only the installer's part of it.
  const std::string after = UserPath();
  EXPECT_FALSE(onPath(after)) << after;
  EXPECT_NE(after.find(ownFolder), std::string::npos) << after;
  EXPECT_TRUE(DesktopLeftovers().empty()) << DesktopLeftovers().front();
  auto reset = Wine({"reg", "delete", "HKCU\\Environment", "/v", "PATH", "/f"});
  reset->WaitForExit(kProgramLimit);
}

// On Windows the settings are the registry's, and the help says so instead of naming a
// Linux file.
TEST_F(WineLane, TheHelpNamesTheRegistryKeyOfTheSettings) {
  auto help = Windows("tressel-fetch.exe", {"--help"});
  ASSERT_TRUE(help->started()) << help->error();
  EXPECT_EQ(help->WaitForExit(kProgramLimit), 0) << help->Output();
  const std::string output = help->Output();
  EXPECT_NE(output.find("HKEY_CURRENT_USER\\Software\\Norvale\\Ardo"), std::string::npos) << output;
  EXPECT_EQ(output.find("Ardo.reg"), std::string::npos) << output;
  EXPECT_EQ(output.find("XDG_CONFIG_HOME"), std::string::npos) << output;
}

// Any host on the direct cable can answer the discovery with any name: on Windows too
// its control characters are shown escaped, by tressel-fetch.exe and in the dialog's
// connection line (see the screenshot).
TEST_F(WineLane, ANameWithControlCharactersIsShownEscaped) {
  delete sim_;
  std::string error;
  sim_ = testnet::StartSimulator(*pair_, {"--name", "Q\x1b]0;owned\x07X\x1b[2J", "--prepare-seconds", "0"}, {},
                                 &error)
             .release();
  ASSERT_NE(sim_, nullptr) << error;
  auto fetch = Windows("tressel-fetch.exe", {"--info"});
  ASSERT_TRUE(fetch->started()) << fetch->error();
  const auto code = fetch->WaitForExit(kProgramLimit);
  const std::string output = fetch->Output();
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("Connected to Q\\x1b]0;owned\\x07X\\x1b[2J at "), std::string::npos) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "no raw escape byte: " << output;

  auto dialog = Windows("tressel.exe", {});
  ASSERT_TRUE(dialog->started()) << dialog->error();
  const auto windows = WaitForWindows("^Kelvane$", *dialog);
  ASSERT_EQ(windows.size(), 1u) << DescribeWindows() << dialog->Output();
  std::string report;
  EXPECT_TRUE(WaitForLook(
      kWindowTitle,
      [](const WindowLook& shown) {
        return shown.painted && shown.Shows(kItemConnectionLine, "Q\\x1b]0;owned");
      },
      &report))
      << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-escaped-name"));
  Key(windows[0], "Escape");
  EXPECT_EQ(dialog->WaitForExit(30s), 0) << dialog->Output();

  delete sim_;
  sim_ = SuiteInstrument(&error);
  ASSERT_NE(sim_, nullptr) << error;
}

// The save prompt offers tressel-fetch's default name, in the user's Documents before
// anything was saved, and afterwards in the folder of the last archive saved.
TEST_F(WineLane, TheSavePromptOffersTheDefaultNameInDocumentsThenTheLastFolder) {
  const fs::path documents = UserFolder() / "Documents";
  ASSERT_FALSE(UserFolder().empty());
  testnet::TempDir out;
  std::unique_ptr<Process> dialog;
  std::string main;
  // Accepted as offered: Documents, QX1-<date>-<time>.zip.
  ASSERT_NO_FATAL_FAILURE(StartAndGetLogFiles(false, {}, &dialog, &main));
  const fs::path first = WaitForFile(documents, R"(QX1-\d{8}-\d{6}\.zip)");
  ASSERT_FALSE(first.empty()) << "nothing saved in " << documents << "\n" << DescribeWindows();
  // The timer's next tick says what was saved.
  std::string report;
  EXPECT_TRUE(WaitForDialogAtRest(kStatusDone, &report)) << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-done-default-name"));

  // A name of the user's own, elsewhere; then the offered name again, now in that folder.
  // The retrieval moved the focus on to "Done"; backwards come the check box, "Open
  // Containing Folder", then "Get Log Files".
  for (const fs::path& target : {out.path() / "mine.zip", fs::path()}) {
    Key(main, "shift+Tab");
    Key(main, "shift+Tab");
    Key(main, "shift+Tab");
    Key(main, "space");
    ASSERT_NO_FATAL_FAILURE(SaveAs(target, target.empty() ? "tressel-save-prompt" : ""));
    const fs::path saved = target.empty() ? WaitForFile(out.path(), R"(QX1-\d{8}-\d{6}\.zip)")
                                          : WaitForFile(out.path(), "mine\\.zip");
    EXPECT_FALSE(saved.empty()) << target << "\n" << DescribeWindows();
    // The next keys need the dialog at rest again, with the focus back on "Done" (the
    // status line said "Done" before this retrieval too, but "Get Log Files" stays
    // disabled until the tick after the file has come).
    EXPECT_TRUE(WaitForDialogAtRest(kStatusDone, &report)) << report;
  }
  Key(main, "Escape");
  EXPECT_EQ(dialog->WaitForExit(30s), 0) << dialog->Output();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(documents, ec)) fs::remove(entry.path(), ec);
}

// Software too old: its message, with both versions and what is needed as a second
// paragraph, and no dialog.
TEST_F(WineLane, SoftwareTooOldGivesOneMessageBoxWithTheVersions) {
  delete sim_;
  std::string error;
  sim_ = testnet::StartSimulator(*pair_, {"--software-version", "4.108.5", "--prepare-seconds", "0"}, {},
                                 &error)
             .release();
  ASSERT_NE(sim_, nullptr) << error;
  auto dialog = Windows("tressel.exe", {});
  ASSERT_TRUE(dialog->started()) << dialog->error();
  const auto boxes = WaitForWindows("^tressel$", *dialog);
  ASSERT_EQ(boxes.size(), 1u) << DescribeWindows() << dialog->Output();
  std::string report;
  EXPECT_TRUE(WaitForMessageBox("4.108.5", &report)) << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-too-old"));
  EXPECT_TRUE(VisibleWindows("^Kelvane$").empty()) << "the dialog is never shown:\n" << DescribeWindows();
  Key(boxes[0], "Return");
  EXPECT_EQ(dialog->WaitForExit(30s), 3) << dialog->Output();

  delete sim_;
  sim_ = SuiteInstrument(&error);
  ASSERT_NE(sim_, nullptr) << error;
}

// The instrument cuts the download off: the status line says so and that the connection
// is gone (see the screenshot); the next "Get Log Files" connects again and saves.
TEST_F(WineLane, ALostConnectionShowsAndTheNextRetrievalConnectsAgain) {
  delete sim_;
  std::string error;
  sim_ = testnet::StartSimulator(*pair_,
                                 {"--prepare-seconds", "0", "--archive-bytes", "64K", "--fault",
                                  "drop-after-frame=2"},
                                 {}, &error)
             .release();
  ASSERT_NE(sim_, nullptr) << error;
  testnet::TempDir out;
  std::unique_ptr<Process> dialog;
  std::string main;
  ASSERT_NO_FATAL_FAILURE(StartAndGetLogFiles(false, out.path() / "cut.zip", &dialog, &main));
  EXPECT_TRUE(WaitFor([&] { return VisibleWindows("^Please Specify Output Name$").empty(); }, kWindowLimit));
  // The download is cut at once; the next tick says so.
  std::string report;
  EXPECT_TRUE(WaitForDialogAtRest(kStatusConnectionLost, &report)) << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-connection-lost"));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(out.path() / "cut.zip", ec));

  delete sim_;
  sim_ = SuiteInstrument(&error);
  ASSERT_NE(sim_, nullptr) << error;
  Key(main, "shift+Tab");
  Key(main, "shift+Tab");
  Key(main, "shift+Tab");
  Key(main, "space");
  ASSERT_NO_FATAL_FAILURE(SaveAs(out.path() / "again.zip"));
  const fs::path saved = out.path() / "again.zip";
  EXPECT_TRUE(WaitFor(
      [&] {
        return fs::exists(saved, ec) && ReadFile(saved) == ReadFile(state_->path() / "state" / "archive.zip");
      },
      kProgramLimit))
      << DescribeWindows();
  EXPECT_TRUE(WaitForDialogAtRest(kStatusDone, &report)) << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-reconnected"));
  Key(main, "Escape");
  EXPECT_EQ(dialog->WaitForExit(30s), 0) << dialog->Output();
}

TEST_F(WineLane, WithoutAnInstrumentOneMessageBoxAndNoDialog) {
  delete sim_;  // the instrument goes away
  sim_ = nullptr;
  auto dialog = Windows("tressel.exe", {});
  ASSERT_TRUE(dialog->started()) << dialog->error();
  const auto boxes = WaitForWindows("^tressel$", *dialog);
  ASSERT_FALSE(boxes.empty()) << dialog->Output();
  std::string report;
  EXPECT_TRUE(WaitForMessageBox("", &report)) << report;
  EXPECT_TRUE(ScreenshotWhenStill("tressel-cannot-connect"));
  ASSERT_EQ(boxes.size(), 1u) << "one message box, captioned with the program's name:\n" << DescribeWindows();
  EXPECT_TRUE(VisibleWindows("^(Kelvane|Tressel Log Files)$").empty()) << "the dialog is never shown:\n"
                                                                       << DescribeWindows();
  Key(boxes[0], "Return");
  EXPECT_EQ(dialog->WaitForExit(30s), 1) << "the program ends with the fatal code 1: " << dialog->Output();
  EXPECT_TRUE(VisibleWindows("^(Kelvane|Tressel Log Files)$").empty());
}

}  // namespace
