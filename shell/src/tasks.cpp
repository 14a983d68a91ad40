#include "shell/tasks.hpp"

namespace pelto::shell {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking)
    : worker_count_(workers), blocking_count_(blocking) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

asio::thread_pool& TaskRuntime::pool(std::unique_ptr<asio::thread_pool>& slot, std::size_t threads) {
  std::lock_guard lock(mutex_);
  if (!slot) {
    slot = std::make_unique<asio::thread_pool>(threads);
    // After the shutdown a pool still takes work, and drops it unrun.
    if (stopped_) slot->stop();
  }
  return *slot;
}

asio::strand<asio::any_io_executor> TaskRuntime::serial() {
  asio::any_io_executor executor = blocking().get_executor();
  std::lock_guard lock(mutex_);
  if (!serial_) serial_.emplace(asio::make_strand(executor));
  return *serial_;
}

void TaskRuntime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(workers(), std::move(task), [](const std::exception_ptr&) {
    // A task that throws has already lost its call; its responder answers it.
  });
}

void TaskRuntime::shutdown(BlockingJobs running) {
  asio::thread_pool* blocking = nullptr;
  asio::thread_pool* workers = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    blocking = blocking_.get();
    workers = workers_.get();
  }
  for (auto* pool : {blocking, workers}) {
    if (pool) pool->stop();
  }
  if (workers) workers->join();
  if (blocking && running == BlockingJobs::Wait) blocking->join();
}

}  // namespace pelto::shell
