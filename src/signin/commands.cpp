#include "signin/commands.hpp"

#include <filesystem>
#include <utility>

#include "platform/url.hpp"
#include "shared_signin/store.hpp"
#include "signin/common.hpp"
#include "signin/jobs.hpp"

namespace pelto::signin {
namespace {

// A job that ends without a result (lost or dropped by the pool) answers "worker".
Result<bool> job_answer(Result<Result<bool>> ran) {
  if (!ran) return fail(ran.error());
  return std::move(*ran);
}

}  // namespace

asio::awaitable<Result<bool>> signin_mint(shell::TaskRuntime& tasks, std::string access) {
  if (!shared_signin_enabled()) co_return false;
  auto job = [dir = signin_dir(), access = std::move(access)] { return mint_shared_record(dir, access); };
  auto ran = co_await tasks.run_blocking(std::move(job));
  co_return job_answer(std::move(ran));
}

asio::awaitable<Result<bool>> signin_share(shell::TaskRuntime& tasks, std::string ticket) {
  if (!shared_signin_enabled()) co_return false;
  auto job = [dir = signin_dir(), ticket = std::move(ticket)] { return adopt_shared_ticket(dir, ticket); };
  auto ran = co_await tasks.run_blocking(std::move(job));
  co_return job_answer(std::move(ran));
}

asio::awaitable<Result<bool>> run_forget_job(shell::TaskRuntime& tasks) {
  if (!shared_signin_enabled()) co_return false;
  auto job = [dir = signin_dir()] { return forget_shared_record(dir); };
  auto ran = co_await tasks.run_blocking(std::move(job));
  co_return job_answer(std::move(ran));
}

asio::awaitable<Result<bool>> signin_forget_here(shell::TaskRuntime& tasks, shell::Webview caller,
                                                 std::string builtin_start) {
  auto forgot = co_await run_forget_job(tasks);
  if (!forgot) co_return forgot;
  // The marker that the job has just written is this process's own sign-out: the
  // sign-out check must not act on it again.
  LAST_SIGNED_OUT_SEEN.exchange(read_signed_out_at(signin_dir()));
  log_line("forget: this app clears its cookies now");
  // The wait for the engine goes to the blocking pool, so that no worker is held.
  auto clear = [caller, builtin_start = std::move(builtin_start)]() mutable -> Status {
    if (auto start = Url::parse(builtin_start))
      return caller.clear_browsing_data_then_navigate(start->serialize());
    return caller.clear_browsing_data();
  };
  auto cleared = co_await tasks.run_blocking(std::move(clear));
  if (!cleared) co_return fail(cleared.error());
  // Failures of the clearing and the navigation do not change the answer, but a
  // clearing that has not ended in time does: this app may still hold its data.
  if (!*cleared && cleared->error() == shell::kClearingTimedOutText) co_return fail(cleared->error());
  co_return forgot;
}

nlohmann::json signin_state() {
  bool signed_in = false;
  if (shared_signin_enabled()) {
    const SigninContext context = operation_context(signin_dir());
    auto loaded = load_shared_record(context);
    signed_in = loaded && loaded->has_value();
  }
  return nlohmann::json{{"signed_in", signed_in}};
}

}  // namespace pelto::signin
