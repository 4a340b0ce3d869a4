// worker.h - runs jobs off the driver's event loop and hands their results
// back to it.
//
// A job runs on the worker's own thread, one after the other in the order
// they were given; it returns a function that the event loop then runs (the
// only place where INDI properties are touched, as libindi is not
// thread-safe). The hand-back goes through a pipe whose read end the event
// loop watches (IEAddCallback).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vindi {

class Worker {
 public:
  using Done = std::function<void()>;  // runs on the event loop
  using Job = std::function<Done()>;   // runs on the worker thread

  Worker();
  ~Worker();
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Queues a job.
  void Post(Job job);
  // Jobs queued or running.
  size_t Pending();
  // Waits until every queued job has run (their results still wait for the
  // event loop).
  void Drain();

 private:
  static void OnPipe(int fd, void *self);
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Done> done_;
  size_t running_ = 0;
  bool stop_ = false;
  int pipe_[2] = {-1, -1};
  int callback_ = -1;
  std::thread thread_;
};

}  // namespace vindi
