#pragma once
// The retrieval worker: one thread that runs queued work items one at a time, until the
// stop item. Owned by the dialog, which joins it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tool {

class RetrievalWorker {
 public:
  using WorkItem = std::function<void()>;

  RetrievalWorker() = default;
  ~RetrievalWorker();  // Stop()
  RetrievalWorker(const RetrievalWorker&) = delete;
  RetrievalWorker& operator=(const RetrievalWorker&) = delete;

  // False when the thread cannot be started.
  bool Start();
  bool running() const;
  // Hands an item to the worker; false when it is not running.
  bool QueueWork(WorkItem item);
  // Queues the stop item after the items already queued and joins the thread.
  void Stop();

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WorkItem> queue_;
  bool workerRunning_ = false;
  bool stopQueued_ = false;
  std::thread thread_;
};

}  // namespace tool
