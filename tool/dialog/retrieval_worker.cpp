/*
 * Runs queued closures one at a time, in order, on a single thread. One mutex guards the queue and
 * both flags, and the condition variable wakes Run when there is new work or a stop. Start must
 * come before QueueWork, which refuses items once Stop has been requested.
 */
#include "tool/dialog/retrieval_worker.h"

#include <system_error>

namespace tool {

RetrievalWorker::~RetrievalWorker() { Stop(); }

bool RetrievalWorker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second Start starts no new thread; it reports whether the existing thread is still running.
  if (thread_.joinable()) return workerRunning_;
  try {
    workerRunning_ = true;
    stopQueued_ = false;
    thread_ = std::thread(&RetrievalWorker::Run, this);
  } catch (const std::system_error&) {
    workerRunning_ = false;
    return false;
  }
  return true;
}

bool RetrievalWorker::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workerRunning_ && !stopQueued_;
}

bool RetrievalWorker::QueueWork(WorkItem item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!workerRunning_ || stopQueued_) return false;
    queue_.push_back(std::move(item));
  }
  wake_.notify_one();
  return true;
}

void RetrievalWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopQueued_ = true;
  }
  wake_.notify_one();
  // The join happens outside the lock, because Run needs the mutex to drain the queue and exit.
  thread_.join();
}

void RetrievalWorker::Run() {
  for (;;) {
    WorkItem item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waiting for work has no time limit: the worker idles until the dialog needs it.
      wake_.wait(lock, [this] { return !queue_.empty() || stopQueued_; });
      if (queue_.empty()) {  // the stop item comes after everything queued before it
        workerRunning_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    item();
  }
}

}  // namespace tool
