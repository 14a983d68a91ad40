#include "shell/tasks.hpp"

namespace pelto::shell {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking)
    : workers_(workers), blocking_(blocking) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(workers_, std::move(task), [](const std::exception_ptr&) {
    // A task that throws has already lost its call; its responder answers it.
  });
}

void TaskRuntime::shutdown() {
  blocking_.stop();
  workers_.stop();
  blocking_.join();
  workers_.join();
}

}  // namespace pelto::shell
