#include "shell/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace pelto::shell {
namespace {

TEST(TaskRuntime, ATaskAwaitsItsBlockingJobOnTheBlockingPool) {
  std::promise<std::pair<std::thread::id, std::thread::id>> done;
  TaskRuntime tasks(1, 2);
  tasks.spawn([](TaskRuntime& tasks,
                 std::promise<std::pair<std::thread::id, std::thread::id>>& done) -> asio::awaitable<void> {
    const auto worker = std::this_thread::get_id();
    auto job = co_await tasks.run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_EQ(std::this_thread::get_id(), worker);  // resumed on the worker
    done.set_value({worker, job.value()});
  }(tasks, done));
  auto ids = done.get_future().get();
  EXPECT_NE(ids.first, ids.second);
  EXPECT_NE(ids.first, std::this_thread::get_id());
}

TEST(TaskRuntime, AJobThatThrowsAnswersWorker) {
  std::promise<Result<int>> done;
  TaskRuntime tasks(1, 1);
  tasks.spawn([](TaskRuntime& tasks, std::promise<Result<int>>& done) -> asio::awaitable<void> {
    done.set_value(co_await tasks.run_blocking([]() -> int { throw std::runtime_error("boom"); }));
  }(tasks, done));
  auto result = done.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kLostJobText);
}

TEST(TaskRuntime, AWaitingTaskHoldsNoWorker) {
  // One worker: the second task runs while the first waits for its job.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> second_ran;
  std::promise<Result<int>> first_done;
  TaskRuntime tasks(1, 2);  // joined before the promises the tasks use go
  tasks.spawn([](TaskRuntime& tasks, std::shared_future<void> released,
                 std::promise<Result<int>>& done) -> asio::awaitable<void> {
    auto job = [released] {
      released.wait();
      return 7;
    };
    done.set_value(co_await tasks.run_blocking(std::move(job)));
  }(tasks, released, first_done));
  tasks.spawn([](std::promise<void>& ran) -> asio::awaitable<void> {
    ran.set_value();
    co_return;
  }(second_ran));
  EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(first_done.get_future().get().value(), 7);
  tasks.shutdown();
}

}  // namespace
}  // namespace pelto::shell
