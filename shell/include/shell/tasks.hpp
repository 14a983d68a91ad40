#pragma once
// The task runtime: a pool of workers for asynchronous tasks (never the main
// thread) and a separate pool for blocking jobs, so that a task awaits its job
// without holding a worker.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/result.hpp"

namespace pelto::shell {

// The text a task receives for a blocking job that ended without a result.
inline constexpr const char* kLostJobText = "worker";

// The pools start with their first use: a process that never runs a task (a
// panel that calls nothing asynchronous yet) starts no threads for them.
class TaskRuntime {
 public:
  TaskRuntime(std::size_t workers, std::size_t blocking);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts a task that nobody waits for.
  void spawn(asio::awaitable<void> task);

  // Runs job() on the blocking pool and resumes the awaiting task on a worker with
  // its value, or with kLostJobText when the job threw or was dropped unrun.
  // Pass the job as a named variable, not as a temporary inside the co_await
  // expression: GCC 12 destroys such temporaries twice (seen under ASan).
  template <class F>
  asio::awaitable<Result<std::invoke_result_t<F>>> run_blocking(F job);

  asio::any_io_executor worker_executor() { return workers().get_executor(); }

  enum class BlockingJobs { Wait, Leave };

  // Runs job() on the blocking pool once every job given here before it has
  // ended: one at a time, for work of which each job is large. Nobody awaits it;
  // after the shutdown it is dropped unrun.
  template <class F>
  void post_serial(F job) {
    asio::post(serial(), std::move(job));
  }

  // Stops both pools and joins their threads; unstarted work is dropped, and so
  // is work given afterwards. With BlockingJobs::Leave a blocking job that is
  // running is not waited for: it runs on to its end, unawaited, and the
  // destructor joins its thread.
  void shutdown(BlockingJobs running = BlockingJobs::Wait);

 private:
  asio::thread_pool& workers() { return pool(workers_, worker_count_); }
  asio::thread_pool& blocking() { return pool(blocking_, blocking_count_); }
  asio::thread_pool& pool(std::unique_ptr<asio::thread_pool>& slot, std::size_t threads);
  asio::strand<asio::any_io_executor> serial();

  std::size_t worker_count_;
  std::size_t blocking_count_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::unique_ptr<asio::thread_pool> workers_;
  std::unique_ptr<asio::thread_pool> blocking_;
  // After the pools, so that it goes before them.
  std::optional<asio::strand<asio::any_io_executor>> serial_;
};

namespace detail {

// Completes its handler exactly once: with the job's value, or with the lost-job
// text when it is destroyed before it ran.
template <class T, class Handler>
class BlockingJob {
 public:
  BlockingJob(std::function<T()> job, Handler handler, asio::any_io_executor resume_on)
      : state_(std::make_shared<State>(State{std::move(job), std::move(handler), std::move(resume_on)})) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) noexcept = default;
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() {
    if (state_ && !state_->done) complete(fail(kLostJobText));
  }

  void operator()() {
    Result<T> result = fail(kLostJobText);
    try {
      if constexpr (std::is_void_v<T>) {
        state_->job();
        result = Result<T>();
      } else {
        result = state_->job();
      }
    } catch (...) {
      result = fail(kLostJobText);
    }
    complete(std::move(result));
  }

 private:
  struct State {
    std::function<T()> job;
    Handler handler;
    asio::any_io_executor resume_on;
    bool done = false;
  };

  void complete(Result<T> result) {
    state_->done = true;
    auto executor = state_->resume_on;
    asio::post(executor, [handler = std::move(state_->handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class F>
asio::awaitable<Result<std::invoke_result_t<F>>> TaskRuntime::run_blocking(F job) {
  using T = std::invoke_result_t<F>;
  auto resume_on = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      [this, resume_on](auto handler, F job) mutable {
        using Handler = decltype(handler);
        asio::post(blocking(), detail::BlockingJob<T, Handler>(std::function<T()>(std::move(job)),
                                                               std::move(handler), resume_on));
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace pelto::shell
