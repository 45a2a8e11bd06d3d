// The turn is a named mutex in the global namespace ("Global\tressel-udp-port-23125"),
// so that the runs of every session take turns, as they share the port. It goes away
// with its last handle, and an abandoned one (its holder died) is handed on. A name that
// another user made with a security descriptor that shuts us out gives no turn: we go on
// without one, and the port decides.
#include "platform/port_turn.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/win32/win32_text.h"

namespace platform {
namespace {

// A mutex is recursive for the thread that owns it; the turn must not be: while this
// process holds it, every other ask of this process finds it taken, from whichever
// thread. (One turn per process at a time, as there is one port.)
std::atomic<bool> g_held{false};

}  // namespace

void PortTurn::Release() {
  if (handle_ == kNoHandle) return;
  const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  if (state_ == State::kHeld) {
    ::ReleaseMutex(mutex);
    g_held.store(false);
  }
  ::CloseHandle(mutex);
  handle_ = kNoHandle;
}

PortTurn PortTurn::TryTake(std::uint16_t port) {
  PortTurn turn;
  bool expected = false;
  if (!g_held.compare_exchange_strong(expected, true)) {
    turn.state_ = State::kTaken;
    return turn;
  }
  const std::wstring name = L"Global\\tressel-udp-port-" + std::to_wstring(port);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    turn.problem_ = win32::CallFailed("CreateMutexW", ::GetLastError());
    g_held.store(false);
    return turn;
  }
  // Released by the thread that took it: the link's caller, which also destroys it.
  const DWORD waited = ::WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    turn.state_ = State::kHeld;
    turn.handle_ = reinterpret_cast<NativeHandle>(mutex);
    return turn;
  }
  ::CloseHandle(mutex);
  g_held.store(false);
  if (waited == WAIT_TIMEOUT) {
    turn.state_ = State::kTaken;
  } else {
    turn.problem_ = win32::CallFailed("WaitForSingleObject", ::GetLastError());
  }
  return turn;
}

}  // namespace platform
