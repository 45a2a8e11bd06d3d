#include "platform/open_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/pidfd.h"
#include "platform/posix/posix_text.h"
#include "platform/timed_lock.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has the program declare it

namespace platform {
namespace {

constexpr const char* kOpener = "xdg-open";
// Where a child has no pidfd (kernels before 5.3), the reaper looks again this often.
constexpr int kRecheckMs = 1000;

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// xdg-open's exit codes, as its manual gives them.
void SettleFromStatus(OpenFolderResult& result, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.Settle(OpenFolderResult::State::kOpened);
    return;
  }
  std::string reason;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    const char* why = code == 2   ? "the folder does not exist"
                      : code == 3 ? "no file manager was found"
                      : code == 4 ? "the program that should open it failed"
                                  : "the folder could not be opened";
    reason = std::string(why) + " (" + kOpener + " exit code " + std::to_string(code) + ")";
  } else {
    reason = std::string(kOpener) + " ended by signal " + std::to_string(WTERMSIG(status));
  }
  result.Settle(OpenFolderResult::State::kFailed, std::move(reason));
}

// xdg-open usually ends as soon as the browser runs, but on some desktops it stays until
// the browser window closes, so OpenFolder must not wait for it; and an opener that has
// ended must not stay a zombie. The reaper's thread waits on each opener's pidfd and
// reaps it when it ends. The thread runs only while openers are pending; the next Watch
// or the destructor (at program exit) joins it. An opener still running at exit is
// adopted, and reaped, by init.
//
// Ignoring SIGCHLD process-wide would reap too, but it changes waitpid for every other
// child of the program; waitpid(WNOHANG) on the next call alone would leave a zombie until
// that call, perhaps for the program's whole life.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes over a started child, and settles `result` (when given) as it ends. Only if
  // the lock cannot be had within its limit does the child stay unreaped until the
  // program ends.
  void Watch(pid_t pid, std::shared_ptr<OpenFolderResult> result);

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1 when the kernel gives none
    std::shared_ptr<OpenFolderResult> result;
  };

  void Run();
  void Wake();
  // Reaps and forgets every child that has ended; called with mutex_ held.
  void ReapEndedLocked();

  std::timed_mutex mutex_;
  std::vector<Child> children_;
  bool threadEnded_ = false;  // the thread has seen no child left and is leaving
  std::atomic<bool> stop_{false};
  std::thread thread_;
  const int wake_;  // eventfd: Watch and the destructor wake the thread through it
};

Reaper::~Reaper() {
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  TimedLock lock(mutex_);
  if (lock.owns_lock()) {
    ReapEndedLocked();
    for (const Child& child : children_) {
      if (child.pidfd >= 0) ::close(child.pidfd);
    }
    children_.clear();
  }
  if (wake_ >= 0) ::close(wake_);
}

void Reaper::Watch(pid_t pid, std::shared_ptr<OpenFolderResult> result) {
  {
    TimedLock lock(mutex_);
    if (!lock.owns_lock()) return;
    ReapEndedLocked();  // also covers children left when a thread could not be started
    children_.push_back(Child{pid, posix::OpenPidFd(pid), std::move(result)});
    if (thread_.joinable() && threadEnded_) thread_.join();  // it is past its last lock
    if (!thread_.joinable()) {
      threadEnded_ = false;
      try {
        thread_ = std::thread(&Reaper::Run, this);
      } catch (const std::system_error&) {
        threadEnded_ = true;  // the next Watch or the destructor sweeps instead
      }
    }
  }
  Wake();
}

void Reaper::Wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void Reaper::ReapEndedLocked() {
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    const pid_t result = ::waitpid(it->pid, &status, WNOHANG);
    if (result == it->pid || (result < 0 && errno != EINTR)) {
      if (it->result) {
        if (result == it->pid) {
          SettleFromStatus(*it->result, status);
        } else {
          it->result->Settle(OpenFolderResult::State::kOpened);  // not ours to know any more
        }
      }
      if (it->pidfd >= 0) ::close(it->pidfd);
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

void Reaper::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    bool recheck = wake_ < 0;
    fds.assign(1, pollfd{wake_, POLLIN, 0});  // poll skips a negative descriptor
    {
      TimedLock lock(mutex_);
      if (lock.owns_lock()) {
        ReapEndedLocked();
        if (stop_.load() || children_.empty()) {
          threadEnded_ = true;
          return;
        }
        for (const Child& child : children_) {
          if (child.pidfd >= 0) {
            fds.push_back(pollfd{child.pidfd, POLLIN, 0});
          } else {
            recheck = true;
          }
        }
      } else {
        recheck = true;
      }
    }
    // Idle until an opener ends or we are woken: the only wait here without a limit,
    // and the destructor ends it through the eventfd.
    const int ready = ::poll(fds.data(), fds.size(), recheck ? kRecheckMs : -1);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
    }
  }
}

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

bool StartOpener(const std::filesystem::path& folder, std::string* error,
                 std::shared_ptr<OpenFolderResult> settled);

}  // namespace

bool OpenFolder(const std::filesystem::path& folder, std::string* error,
                std::shared_ptr<OpenFolderResult> result) {
  std::string failure;
  const bool started = StartOpener(folder, &failure, result);
  if (!started) {
    if (result) result->Settle(OpenFolderResult::State::kFailed, failure);
    SetError(error, std::move(failure));
  }
  return started;
}

namespace {

bool StartOpener(const std::filesystem::path& folder, std::string* error,
                 std::shared_ptr<OpenFolderResult> settled) {
  std::string path = folder.string();
  if (path.empty()) {
    SetError(error, "no folder to open");
    return false;
  }
  // xdg-open takes a leading '-' for an option of its own and knows no "--".
  if (path.front() == '-') path.insert(0, "./");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    SetError(error, "posix_spawn_file_actions_init failed");
    return false;
  }
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    SetError(error, "posix_spawnattr_init failed");
    return false;
  }
  // The browser reads nothing from our terminal, starts with no signal blocked and with
  // the usual reactions to the signals a caller may have changed, and lives in a session
  // of its own so that a Ctrl+C meant for us does not close it.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags));

  std::string opener = kOpener;
  std::vector<char*> argv = {opener.data(), path.data(), nullptr};
  pid_t pid = -1;
  const int result = ::posix_spawnp(&pid, opener.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    SetError(error, posix::CallFailed("posix_spawnp " + opener, result));
    // Said for people: without the opener nothing can show a folder.
    if (settled && result == ENOENT) {
      settled->Settle(OpenFolderResult::State::kFailed,
                      "no file manager can be started (" + opener + " is missing)");
    }
    return false;
  }
  TheReaper().Watch(pid, std::move(settled));
  return true;
}

}  // namespace

}  // namespace platform
