// worker.cpp - the worker thread and the hand-back to the event loop.
#include "worker.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <libindi/indidevapi.h>

namespace vindi {

Worker::Worker() {
  // Both ends are non-blocking: OnPipe's read loop ends once the pipe is empty, and Run's write
  // cannot stall the worker.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) callback_ = IEAddCallback(pipe_[0], &Worker::OnPipe, this);
  thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Jobs still queued are dropped, while a running one is waited for by the join; results left
    // in done_ are never called.
    jobs_.clear();
  }
  cv_.notify_all();
  thread_.join();
  if (callback_ >= 0) IERmCallback(callback_);
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
}

void Worker::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

size_t Worker::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size() + running_;
}

void Worker::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // Must not be called from a job: that job keeps running_ at 1, so the wait would not end until
  // stop_ is set.
  cv_.wait(lock, [this] { return stop_ || (jobs_.empty() && running_ == 0); });
}

void Worker::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_++;
    lock.unlock();
    Done done = job();
    lock.lock();
    running_--;
    if (done) {
      done_.push_back(std::move(done));
      // One byte wakes the event loop; a full pipe already has it awake.
      const char b = 1;
      ssize_t n = write(pipe_[1], &b, 1);
      (void)n;
    }
    cv_.notify_all();
  }
}

void Worker::OnPipe(int fd, void *self) {
  auto *w = static_cast<Worker *>(self);
  char buf[64];
  // The pipe is emptied before done_ is taken: a result queued after the swap writes a new byte
  // and so brings another call.
  while (read(fd, buf, sizeof buf) > 0) {}
  std::deque<Done> ready;
  {
    std::lock_guard<std::mutex> lock(w->mu_);
    ready.swap(w->done_);
  }
  // Run without the lock, so a result may itself Post the next job.
  for (Done &d : ready) d();
}

}  // namespace vindi
