#pragma once
// The link's optional trace: one process-wide sink that receives a line of text for each
// step worth following (an adapter scan, a request and its reply, a discovery exchange).
// With no sink set the link says nothing, and a trace never changes what goes on the
// wire: the lines are built only while a sink is set, after the step they describe.
//
// Thread contract
// - SetTraceSink, ClearTraceSink, TraceOn and Trace are safe from any thread; the link's
//   own threads may trace while the caller's thread does.
// - Calls of the sink are serialized: it never runs on two threads at once, so it may
//   write to a stream without a lock of its own. The sink must not call back into this
//   header (it would wait on itself).
// - Once SetTraceSink or ClearTraceSink has returned true, the previous sink is no longer
//   running and is never called again, so it may refer to objects that die afterwards.
// - Every wait here is bounded at 1000 ms: a sink call that takes longer costs the lines
//   of other threads meanwhile (they are dropped) and makes a replacement fail, never a
//   hang.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// Trace lines name addresses with DottedText.
#include "link/wire/dotted_address.h"

namespace ilink {

using TraceSink = std::function<void(const std::string& line)>;

// Replaces the process's sink; an empty function is the same as ClearTraceSink. False,
// with nothing changed, only when a running sink call held the trace for 1000 ms.
bool SetTraceSink(TraceSink sink);
bool ClearTraceSink();

// True while a sink is set: callers build a line only then.
bool TraceOn();

// Hands one line (without a line end) to the sink, if one is set.
void Trace(const std::string& line);

// Builds the line only when a sink is set: TraceWith([&] { return "..." + x; }).
template <typename MakeLine>
void TraceWith(MakeLine&& make) {
  if (TraceOn()) Trace(make());
}

// A tag for the lines traced on the calling thread, for a process that runs several links
// at once (tressel-fetch --all, one instrument per thread): while it is set, each line
// traced on this thread reaches the sink as "<tag>: <line>", so the lines of several
// instruments can be told apart. The link's own threads trace nothing, so the thread that
// drives a link is the one to tag. Tags nest: the scope's end restores the one before.
class ScopedTraceTag {
 public:
  explicit ScopedTraceTag(std::string tag);
  ~ScopedTraceTag();
  ScopedTraceTag(const ScopedTraceTag&) = delete;
  ScopedTraceTag& operator=(const ScopedTraceTag&) = delete;

 private:
  std::string previous_;
};

// Sets a sink for a scope and clears it at the end (tests, a front end's run).
class ScopedTraceSink {
 public:
  explicit ScopedTraceSink(TraceSink sink) { SetTraceSink(std::move(sink)); }
  ~ScopedTraceSink() { (void)ClearTraceSink(); }
  ScopedTraceSink(const ScopedTraceSink&) = delete;
  ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;
};

}  // namespace ilink
