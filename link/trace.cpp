#include "link/trace.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "platform/timed_lock.h"

namespace ilink {
namespace {

// The sink and the flag that says one is set. The mutex guards the sink and is held while
// it runs, which both serializes the calls and lets SetTraceSink wait for a running one.
struct TraceState {
  std::timed_mutex mutex;
  TraceSink sink;
  std::atomic<bool> on{false};
};

TraceState& State() {
  // Never destroyed: a link thread may still trace while the program's statics go away.
  static TraceState* state = new TraceState;
  return *state;
}

// The calling thread's tag (ScopedTraceTag); empty when none.
thread_local std::string tlsTag;

}  // namespace

ScopedTraceTag::ScopedTraceTag(std::string tag) : previous_(std::exchange(tlsTag, std::move(tag))) {}

ScopedTraceTag::~ScopedTraceTag() { tlsTag = std::move(previous_); }

bool SetTraceSink(TraceSink sink) {
  TraceState& state = State();
  // Holding the lock means no call of the old sink is running.
  platform::TimedLock lock(state.mutex);
  if (!lock.owns_lock()) return false;
  state.on.store(static_cast<bool>(sink));
  state.sink = std::move(sink);
  return true;
}

bool ClearTraceSink() { return SetTraceSink(nullptr); }

bool TraceOn() { return State().on.load(std::memory_order_relaxed); }

void Trace(const std::string& line) {
  TraceState& state = State();
  if (!state.on.load()) return;
  platform::TimedLock lock(state.mutex);
  if (!lock.owns_lock() || !state.sink) return;  // dropped: the sink is stuck or was cleared
  if (tlsTag.empty()) {
    state.sink(line);
  } else {
    state.sink(tlsTag + ": " + line);
  }
}

}  // namespace ilink
