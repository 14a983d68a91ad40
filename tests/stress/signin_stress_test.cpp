// The shared sign-in under contention. Sixteen worker processes (signin_worker)
// each run 50 mixed operations through the real code: the mint, adopt and forget
// jobs, the state mode, and the shell's own --pelto-signin-state and
// --pelto-signout as processes of their own. They share one sign-in directory and
// one credential store, against the sign-in API fake, which answers every request
// after a random delay and now and then with a failure. They start while one
// more worker holds the lock in a mint whose request is never answered, and that
// one is killed with SIGKILL while it holds it.
//
// Checked: no two holds of the device lock overlap (the workers log theirs, and
// every request to the API, which only a holder sends, must fall in its sender's
// hold and beside every other request); every answer agrees with what the API
// said; a reader running all the while finds the credential entry always absent
// or one whole record that the API issued, and the marker always whole and never
// falling; the lock of the killed worker is taken over only after the 20-second
// stale rule, and soon after it.
//
// Runs inside tests/e2e/sandbox.sh (the platform's host on loopback, the test CA
// trusted, so that the shell itself reaches the fake) and with-keyring.sh (a real
// Secret Service on a private bus).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_fake.hpp"
#include "clock.hpp"
#include "platform/credential_store.hpp"
#include "shared_signin/context.hpp"
#include "shared_signin/store.hpp"

// The test makes one long run and judges it afterwards from three records: the answers Api gave,
// the logs the workers wrote, and what Reader saw in the store and the marker. An operation's tag
// travels in its access token or ticket and comes back in Answered, which ties a request to its
// Op; the pair of worker and operation number ties that Op to its Hold or Busy. Monotonic times
// put events from separate processes in one order, while wall-clock times serve for comparison
// with the lock file's modification time. The workers must have ended and the reader must be
// stopped before their results are read.
extern char** environ;

namespace pelto::signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ApiFake;
using testing::ApiReply;
using testing::ApiRequest;
using Clock = std::chrono::steady_clock;

// Doubles as the index of the holder that gets killed: the ordinary workers are 0 to 15 and the
// holder is 16. Loops that run to kWorkers inclusive take its log in, and checks that compare with
// kWorkers leave it out.
constexpr int kWorkers = 16;
constexpr int kOpsPerWorker = 50;
// Inclusive: the delay is drawn modulo 41, which gives 0 to 40 ms.
constexpr int kMaxDelayMs = 40;

// Gives a request's time on the scale of mono_ns(), so that it can be compared with a worker's
// take and drop. This rests on steady_clock reading CLOCK_MONOTONIC, as the usual standard
// libraries on Linux do.
long long ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double ms(long long ns) { return static_cast<double>(ns) / 1e6; }
double s(long long ns) { return static_cast<double>(ns) / 1e9; }

// A file that cannot be opened reads as an empty string, so a worker's log can be polled before
// the worker has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- what the API said ----

// How the fake answered one request, by the operation's tag when the request
// carries one ("w3.o7.xxxx").
enum class Verdict { ok, refused, unavailable, bad_reply, bad_record, held };

// One request with the verdict drawn for it. The tag stays empty for a logout and for the holder's
// request. A logout keeps the verdict ok even when it is answered 500, because the checks on a
// forget count its requests and do not look at the verdict.
struct Answered {
  ApiRequest request;
  std::string tag;
  Verdict verdict = Verdict::ok;
};

const char* kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-./=_~";
// Has no full stop, which is why adding one to a user id below makes a session that the record
// checks refuse.
const char* kUserAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// The sign-in API: a random delay before every answer; now and then a refusal, a
// failure, a reply that is no use, or (for the exchange) a session that makes no
// valid record. The records it issues vary in length up to near the store's limit.
class Api {
 public:
  // A seed repeats the sequence of draws, not the whole run: the order in which requests arrive
  // decides which request gets which draw.
  explicit Api(unsigned seed) : random_(seed) {}

  // Runs under one lock from the first draw to the entry in answered_, since requests can come in
  // on several connections while the reader asks issued(). The delay is handed back in the reply
  // and not slept here, so the lock is held briefly.
  ApiReply answer(const ApiRequest& request) {
    std::lock_guard lock(mutex_);
    Answered answered{request, {}, Verdict::ok};
    ApiReply reply{200, "{}", false, false, std::chrono::milliseconds(random_() % (kMaxDelayMs + 1))};
    const int roll = static_cast<int>(random_() % 100);
    // Turns the roll into a failure or the good body. Rolls 0 to 3 refuse, 4 to 7 are unavailable,
    // 8 to 11 give a useless body with status 200, and 12 or more succeed; a roll of 5 answers 500
    // and a roll of 9 answers "not json". The success branch leaves the verdict alone, so a
    // bad_record set beforehand survives.
    auto fail_or = [&](const std::string& good) {
      if (roll < 4) {
        answered.verdict = Verdict::refused;
        reply.status = roll < 2 ? 401 : 403;
      } else if (roll < 8) {
        answered.verdict = Verdict::unavailable;
        reply.status = roll < 6 ? 500 : 503;
      } else if (roll < 12) {
        answered.verdict = Verdict::bad_reply;
        reply.body = roll < 10 ? "not json" : R"({"unexpected":true})";
      } else {
        reply.body = good;
      }
    };
    if (request.path == "/api/sso/ticket") {
      const std::string bearer = "Bearer ";
      // substr throws when its start lies past the end. The min turns a header shorter than the
      // prefix into an empty token, which ends in the 400 below.
      const std::string token =
          request.authorization.substr(std::min(bearer.size(), request.authorization.size()));
      if (token.rfind("hold.", 0) == 0) {
        answered.verdict = Verdict::held;
        reply.held = true;
        // The job sends this request while it holds the device lock, so the flag also tells the
        // test that the lock is taken.
        hold_seen_ = true;
        hold_changed_.notify_all();
      } else if (token.rfind("acc.", 0) == 0) {
        // Strips "acc.": the token "acc.w3.o7.xxxx" gives the tag "w3.o7.xxxx" and the ticket
        // "tk.w3.o7.xxxx". The exchange takes the same tag out of that ticket, so both requests of
        // a mint lead back to one operation.
        answered.tag = token.substr(4);
        fail_or(nlohmann::json{{"ticket", "tk." + answered.tag}}.dump());
      } else {
        reply.status = 400;
        answered.verdict = Verdict::unavailable;
      }
    } else if (request.path == "/api/sso/client-session") {
      // With exceptions turned off, a body that does not parse becomes a discarded value, which is
      // no object. The ticket is then empty and the request untagged, and the test reports it as
      // one that no operation sends.
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      const std::string ticket = body.is_object() && body.contains("ticket") && body["ticket"].is_string()
                                     ? body["ticket"].get<std::string>()
                                     : "";
      if (ticket.rfind("tk.", 0) == 0) answered.tag = ticket.substr(3);
      if (ticket.rfind("adopt.", 0) == 0) answered.tag = ticket.substr(6);
      std::string user = text_of(kUserAlphabet, 1 + random_() % 64);
      // The length runs from 16 to 16 + 984 = 1000 characters.
      std::string refresh = text_of(kTokenAlphabet, 16 + random_() % 985);
      if (roll >= 12 && roll < 20) {
        // A session that the record checks refuse: "no-vault".
        answered.verdict = Verdict::bad_record;
        // Rolls 12 to 15 cut the refresh token to 15 characters, one below the shortest good one;
        // rolls 16 to 19 spoil the user id. Neither session goes into issued_, so the reader would
        // report it if it ever reached the store.
        if (roll < 16) {
          refresh = text_of(kTokenAlphabet, 15);
        } else {
          user += ".";
        }
      } else if (roll >= 20) {
        // Entered before the reply leaves, so the reader cannot meet the record in the store
        // before it is known here. Rolls below 12 are left out because their answer carries no
        // session. Neither alphabet has a line break, so the joined key stands for exactly one
        // pair.
        issued_.insert(user + "\n" + refresh);
      }
      fail_or(
          nlohmann::json{{"user", {{"id", user}}}, {"token", "access"}, {"refreshToken", refresh}}.dump());
    } else if (request.path == "/api/auth/logout") {
      // One logout in ten fails. The checks expect one logout for each forget that answered
      // "true", whatever status that logout got.
      reply.status = roll < 10 ? 500 : 200;
    } else {
      reply.status = 404;
    }
    answered_.push_back(std::move(answered));
    return reply;
  }

  bool issued(const std::string& user, const std::string& refresh) {
    std::lock_guard lock(mutex_);
    return issued_.count(user + "\n" + refresh) > 0;
  }

  // Returns at once if the hold has already come in, because the predicate looks at the flag and
  // not at the notification. False means that the time ran out.
  bool wait_hold(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return hold_changed_.wait_for(lock, timeout, [this] { return hold_seen_; });
  }

  // Returns a copy, so the caller can keep pointers into its own vector without the lock.
  std::vector<Answered> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  // The caller must hold mutex_, which guards random_. Locking it here would deadlock, since
  // std::mutex is not recursive.
  std::string text_of(const char* alphabet, std::size_t length) {
    const std::size_t size = std::char_traits<char>::length(alphabet);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random_() % size];
    return text;
  }

  std::mutex mutex_;
  std::condition_variable hold_changed_;
  bool hold_seen_ = false;
  std::mt19937 random_;
  std::set<std::string> issued_;
  std::vector<Answered> answered_;
};

// ---- the reader ----

// Reads the credential entry and the marker over and over, on a thread of its
// own, until stopped.
class Reader {
 public:
  // Reading starts within the constructor. The Api is kept by reference and must outlive the
  // reader.
  Reader(Api& api, fs::path dir) : api_(api), dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~Reader() { stop(); }

  // Can be called twice: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing. The destructor covers a test that returns early from a failed
  // ASSERT.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Plain values written by the reader's thread without a lock. Read them after stop(), whose join
  // makes the writes visible.
  long reads = 0, absent = 0, records = 0, failures = 0, marker_reads = 0, marker_values = 0;
  std::vector<std::string> violations;
  std::map<std::string, long> failure_texts;
  std::int64_t last_marker = 0;

 private:
  void violation(std::string text) {
    // The loop runs about once a millisecond, so a lasting fault would pile up thousands of texts;
    // the first 20 are kept. The figure printed at the end is therefore at most 20, while failures
    // counts on.
    if (violations.size() < 20) violations.push_back(std::move(text));
  }

  void run() {
    const VaultIds ids = vault_ids();
    bool marker_seen = false;
    while (!stopping_) {
      // The result has two layers: the outer one fails when the store could not be read, and the
      // inner one is empty when there is no entry. An absent entry is a normal state, a failed
      // read is a violation.
      auto secret = get_secret(ids.service, ids.user);
      ++reads;
      if (!secret) {
        ++failures;
        ++failure_texts[secret.error()];
        violation("the store failed: " + secret.error());
      } else if (!*secret) {
        ++absent;
      } else {
        auto record = parse_shared_record(**secret);
        if (!record) {
          // Three checks in rising strength: the text parses as a record, writing that record out
          // again gives the same bytes, and its user and token were issued together. The last one
          // catches a well-formed record mixed from two sessions.
          violation("an entry that is no valid record: " + **secret);
        } else if (shared_record_json(*record) != **secret) {
          violation("an entry that is not a whole record as stored: " + **secret);
        } else if (!api_.issued(record->user_id, record->refresh_token)) {
          violation("a record that the API never issued: " + **secret);
        } else {
          ++records;
        }
      }

      const std::string text = read_file_if_any(dir_ / "signed-out-at");
      if (!text.empty() || fs::exists(dir_ / "signed-out-at")) {
        ++marker_reads;
        auto value = parse_signed_out_at(text);
        // Whole means digits or minus signs followed by a single closing line break. In "42\n" the
        // first other character is at index 2, which is size 3 minus 1; in "4\n2\n" it is at index
        // 1, so that text fails.
        const bool whole = !text.empty() && text.back() == '\n' &&
                           text.find_first_not_of("-0123456789") == text.size() - 1 && value;
        if (!whole) {
          violation("a marker that is not whole: \"" + text + "\"");
        } else if (*value < last_marker) {
          violation("the marker fell from " + std::to_string(last_marker) + " to " + std::to_string(*value));
        } else {
          // Counts rises, not reads: the values 42, 42, 57 count as two. An equal value is
          // allowed, since the same marker is read many times over.
          if (*value > last_marker) ++marker_values;
          last_marker = *value;
        }
        // From here on a missing marker is a violation; before the first sign-out it is expected
        // to be absent.
        marker_seen = true;
      } else if (marker_seen) {
        violation("the marker went away");
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  static std::string read_file_if_any(const fs::path& path) {
    // The whole text comes through one descriptor, so a marker replaced during the read still
    // gives the old file's content and no mixture. O_CLOEXEC keeps the descriptor out of the
    // workers, which are spawned while this thread runs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }

  Api& api_;
  fs::path dir_;
  std::atomic<bool> stopping_{false};
  // Must stay the last member. Members are initialised in the order of declaration, and the thread
  // uses the counters, dir_ and stopping_ as soon as it starts.
  std::thread thread_;
};

// ---- the workers ----

struct Worker {
  // Stays -1 when the pipe or the spawn failed, which the test asserts against.
  pid_t pid = -1;
  int go = -1;  // a byte written here starts it
  fs::path log;
  // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS; it has a meaning once
  // exited is true.
  int status = -1;
  bool exited = false;
};

// Starts one worker with the read end of a pipe as its standard input and its standard error in a
// file that is counted later. The process exists on return, but waits for the byte that start()
// sends, so the cost of spawning does not spread the workers' starts.
Worker spawn_worker(const fs::path& logs, int index, const std::string& ops, unsigned seed) {
  Worker worker;
  worker.log = logs / ("worker-" + std::to_string(index) + ".log");
  const std::string err = (logs / ("worker-" + std::to_string(index) + ".err")).string();
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of the other workers. The copy made onto descriptor 0 does
  // not carry the flag and so survives into this worker.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return worker;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{SIGNIN_WORKER, worker.log.string(), PELTO_APP_BINARY, std::to_string(index),
                                ops,           std::to_string(seed)};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn has returned.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The children get this process's environment, with PELTO_SIGNIN_DIR already set by the test;
  // that is how they come to share one directory. After a failed spawn the pid is unspecified,
  // hence the reset to -1.
  if (posix_spawn(&worker.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) worker.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  worker.go = pipe_fds[1];
  return worker;
}

void start(Worker& worker) {
  if (worker.go >= 0) {
    (void)!::write(worker.go, "g", 1);
    ::close(worker.go);
    // Makes a second call harmless: the descriptor is closed and its number may already belong to
    // something else.
    worker.go = -1;
  }
}

// Reaps the workers that have ended; true when all have.
bool reap(std::vector<Worker>& workers) {
  bool all = true;
  for (auto& worker : workers) {
    // A reaped child must not be waited for again: waitpid would fail and the worker would count
    // as running for ever. One that never started counts as ended.
    if (worker.exited || worker.pid <= 0) continue;
    int status = 0;
    if (::waitpid(worker.pid, &status, WNOHANG) == worker.pid) {
      worker.exited = true;
      worker.status = status;
    } else {
      all = false;
    }
  }
  return all;
}

// ---- what the workers logged ----

struct Op {
  int worker = 0, index = 0;
  std::string kind, result, tag;
  long long start = 0, end = 0;
};

// One stretch of holding the device lock, with times in nanoseconds. take_real is the wall-clock
// twin of take, needed because a file's modification time is on that clock. dropped stays false
// when the log has no matching drop.
struct Hold {
  int worker = 0, op = 0;
  long long take = 0, drop = 0;  // monotonic
  long long take_real = 0;
  long long waited = 0;
  bool dropped = false;
};

struct Busy {
  int worker = 0, op = 0;
  long long at = 0, waited = 0;
  bool timed_out = false;
};

struct Logs {
  std::vector<Op> ops;
  std::vector<Hold> holds;
  std::vector<Busy> busy;
  std::map<int, long long> started, ended;
  std::vector<std::string> problems;
};

// Rebuilds the holds of one worker from its log, in which a take and its drop stand in order, so
// one open hold is enough. A take for operation 7 at 100 and a drop for 7 at 150 become one Hold
// from 100 to 150. Lines that break the pattern go into problems, which the test reports as
// failures.
void parse_log(int worker, const std::string& text, Logs& logs) {
  std::istringstream lines(text);
  std::string line;
  std::optional<Hold> open;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "take") {
      Hold hold;
      hold.worker = worker;
      in >> hold.op >> hold.take >> hold.take_real >> hold.waited;
      if (open) logs.problems.push_back("worker " + std::to_string(worker) + " took the lock twice: " + line);
      open = hold;
    } else if (word == "drop") {
      int op = 0;
      long long at = 0;
      in >> op >> at;
      // The operation number must match as well. On a mismatch the open hold is kept, so its own
      // drop can still close it.
      if (!open || open->op != op) {
        logs.problems.push_back("worker " + std::to_string(worker) +
                                " let go of a lock it did not hold: " + line);
        continue;
      }
      open->drop = at;
      open->dropped = true;
      logs.holds.push_back(*open);
      open.reset();
    } else if (word == "fail") {
      Busy busy;
      busy.worker = worker;
      std::string why;
      in >> busy.op >> busy.at >> busy.waited >> why;
      // Tells a lock wait that ran out from other reasons for not getting the lock.
      busy.timed_out = why == "timeout";
      logs.busy.push_back(busy);
    } else if (word == "op") {
      Op op;
      op.worker = worker;
      in >> op.index >> op.kind >> op.start >> op.end >> op.result >> op.tag;
      logs.ops.push_back(op);
    } else if (word == "start") {
      long long pid = 0, at = 0;
      in >> pid >> at;
      logs.started[worker] = at;
    } else if (word == "end") {
      in >> logs.ended[worker];
    } else if (!word.empty()) {
      logs.problems.push_back("worker " + std::to_string(worker) + " logged: " + line);
    }
  }
  if (open) logs.holds.push_back(*open);  // the killed holder's
}

// Picks the value at the nearest rank, without interpolation. With five values, 0.95 gives 0.95 *
// 4 + 0.5 = 4.3, so index 4, the largest. An empty list gives 0. The list is taken by value
// because it is sorted here.
long long percentile(std::vector<long long> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The answer a job must give when this verdict ended it. bad_record maps to "no-vault" because the
// API call succeeds and the record is then refused. Held requests are left out before any
// comparison.
std::string answer_for(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "true";
    case Verdict::refused:
      return "refused";
    case Verdict::unavailable:
      return "unavailable";
    case Verdict::bad_reply:
      return "bad-reply";
    case Verdict::bad_record:
      return "no-vault";
    case Verdict::held:
      return "held";
  }
  return "?";
}

TEST(SharedSigninUnderContention, HoldsNeverOverlapAndTheEntryAndMarkerStayWhole) {
  const char* cert_dir = std::getenv("PELTO_E2E_CERT_DIR");
  const char* root_env = std::getenv("PELTO_E2E_ROOT");
  // Outside the sandbox the shell could not reach the fake: a failure, never a skip.
  ASSERT_TRUE(cert_dir && root_env) << "run inside tests/e2e/sandbox.sh and tests/support/with-keyring.sh";
  ::signal(SIGPIPE, SIG_IGN);  // the killed worker's connection

  unsigned seed = 20240611;
  if (const char* chosen = std::getenv("PELTO_STRESS_SEED"))
    seed = static_cast<unsigned>(std::strtoul(chosen, nullptr, 10));
  std::printf("[ stress ] seed %u (PELTO_STRESS_SEED to repeat)\n", seed);

  const fs::path root = fs::path(root_env) / "signin-stress";
  const fs::path dir = root / "signin";
  const fs::path logs_dir = root / "logs";
  fs::create_directories(logs_dir);
  ::setenv("PELTO_SIGNIN_DIR", dir.c_str(), 1);
  ::unsetenv("PELTO_SHARED_SIGNIN");
  const VaultIds ids = vault_ids();
  // A record left by an earlier run was not issued by this Api and would count as a violation, so
  // the run starts without an entry. The call also shows that the store answers.
  ASSERT_TRUE(delete_secret(ids.service, ids.user)) << "no Secret Service: run inside with-keyring.sh";

  // Declared before the fake and the reader, so it is destroyed after both, which use it by
  // reference.
  Api api(seed);
  ApiFake fake(cert_dir, 443);
  ASSERT_TRUE(fake.valid()) << "the API fake cannot listen on 127.0.0.1:443";
  fake.respond_with([&api](const ApiRequest& request) { return api.answer(request); });

  // Started before any worker, so that the first write to the store and the first marker can
  // already be observed.
  auto reader = std::make_unique<Reader>(api, dir);

  // The holder takes the lock in a mint whose ticket request the fake never
  // answers. The workers start while it holds it, and it is killed there: they
  // all wait out its lock, then share the lock for the rest of their operations.
  Worker holder = spawn_worker(logs_dir, kWorkers, "hold", seed);
  ASSERT_GT(holder.pid, 0);
  std::vector<Worker> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(spawn_worker(logs_dir, i, std::to_string(kOpsPerWorker), seed));
    ASSERT_GT(workers.back().pid, 0) << "worker " << i << " did not start";
  }
  const long long run_start = mono_ns();
  start(holder);
  // The result is asserted only after the holder has been killed and reaped, because an ASSERT
  // here would return and leave that process running.
  const bool holding = api.wait_hold(30s);
  for (auto& worker : workers) start(worker);
  // Killed once every worker runs.
  const auto started_deadline = Clock::now() + 30s;
  auto all_started = [&] {
    for (const auto& worker : workers) {
      // Looks for the start line in each log; a log that does not exist yet reads as empty and
      // counts as not started.
      if (read_file(worker.log).find("start ") == std::string::npos) return false;
    }
    return true;
  };
  while (!all_started() && Clock::now() < started_deadline) std::this_thread::sleep_for(5ms);
  // The lock file is read before the kill, while it must still be the holder's. Read later, it
  // could already belong to the worker that took over.
  long long lock_written_real = 0;
  std::string lock_text;
  if (holding) {
    struct stat st {};
    if (::lstat((dir / "device.lock").c_str(), &st) == 0) {
      lock_written_real = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    }
    lock_text = read_file(dir / "device.lock");
  }
  ::kill(holder.pid, SIGKILL);
  // Both clocks are read: the wall clock for the time to the take-over, the monotonic one as the
  // end of the killed hold.
  const long long killed_real = real_ns();
  const long long killed_mono = mono_ns();
  int holder_status = 0;
  ::waitpid(holder.pid, &holder_status, 0);
  ASSERT_TRUE(holding) << "the holder never reached its request";
  EXPECT_TRUE(all_started()) << "not every worker started within 30 s";
  EXPECT_EQ(lock_text, std::to_string(holder.pid) + "\n")
      << "the lock was not the holder's when it was killed";
  EXPECT_TRUE(WIFSIGNALED(holder_status) && WTERMSIG(holder_status) == SIGKILL);

  // 50 operations of at most 3 s of lock wait plus two requests each, and the
  // 20 s of the killed holder's lock.
  const auto deadline = Clock::now() + 240s;
  while (!reap(workers) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const long long run_end = mono_ns();
  // A last pass, for workers that ended after the loop's final look. Those still running are
  // killed below before the ASSERT, so that none outlives a failed run.
  const bool all_ended = reap(workers);
  for (auto& worker : workers) {
    if (!worker.exited && worker.pid > 0) {
      ::kill(worker.pid, SIGKILL);
      ::waitpid(worker.pid, nullptr, 0);
    }
  }
  reader->stop();
  fake.release_held();
  ASSERT_TRUE(all_ended) << "the workers did not end within 240 s";

  Logs logs;
  // Runs to kWorkers inclusive, so the killed holder's log is read too.
  for (int i = 0; i <= kWorkers; ++i) {
    parse_log(i, read_file(logs_dir / ("worker-" + std::to_string(i) + ".log")), logs);
  }
  for (const auto& problem : logs.problems) ADD_FAILURE() << problem;
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_TRUE(WIFEXITED(workers[i].status) && WEXITSTATUS(workers[i].status) == 0)
        << "worker " << i << " saw an unexpected answer (status " << workers[i].status << "); see "
        << workers[i].log;
  }

  // ---- the holds ----
  std::vector<Hold> holds = logs.holds;
  // Once sorted by take, comparing neighbours is enough: if each hold ends before the next begins,
  // no two can overlap. Pointers into this vector are kept from here on, so it must not change
  // again.
  std::sort(holds.begin(), holds.end(), [](const Hold& a, const Hold& b) { return a.take < b.take; });
  const Hold* killed = nullptr;
  for (const auto& hold : holds) {
    if (hold.worker == kWorkers && !hold.dropped) killed = &hold;
  }
  ASSERT_NE(killed, nullptr) << "the holder logged no hold";
  // A hold without a drop ends at the kill, since the process could do nothing after it.
  auto end_of = [&](const Hold& hold) { return hold.dropped ? hold.drop : killed_mono; };
  int overlaps = 0;
  for (std::size_t i = 1; i < holds.size(); ++i) {
    // Holds of 100 to 150 and 140 to 180 overlap, since 140 < 150; a take at exactly 150 would
    // not. Five are described, and all are counted.
    if (holds[i].take < end_of(holds[i - 1])) {
      if (++overlaps <= 5) {
        ADD_FAILURE() << "two holds overlap: worker " << holds[i - 1].worker << " op " << holds[i - 1].op
                      << " until " << end_of(holds[i - 1]) << ", worker " << holds[i].worker << " op "
                      << holds[i].op << " from " << holds[i].take;
      }
    }
  }
  EXPECT_EQ(overlaps, 0);
  for (const auto& hold : holds) {
    if (!hold.dropped && &hold != killed)
      ADD_FAILURE() << "a hold that was never let go of: worker " << hold.worker;
  }

  // The take-over: the first hold after the killed one's, by the 20 s rule.
  const Hold* takeover = nullptr;
  for (const auto& hold : holds) {
    if (hold.take > killed->take) {
      takeover = &hold;
      break;
    }
  }
  ASSERT_NE(takeover, nullptr) << "nobody took the lock over after the holder was killed";
  // Measured from the lock file's last write, because the stale rule goes by the file's age and
  // not by the holder's death. Written at 5.00 s and taken at 25.04 s gives 20.04 s, which passes.
  const long long after_write = takeover->take_real - lock_written_real;
  const long long after_kill = takeover->take_real - killed_real;
  EXPECT_GT(after_write, 20'000'000'000LL) << "taken over before the lock was 20 s old";
  // Sixteen workers keep asking every 40 ms, so the take-over follows the rule
  // closely.
  EXPECT_LT(after_write, 30'000'000'000LL) << "taken over long after the 20 s";

  // ---- the operations ----
  std::map<std::string, const Op*> by_tag;
  std::map<std::pair<int, int>, const Hold*> hold_of;
  std::map<std::pair<int, int>, const Busy*> busy_of;
  for (const auto& hold : holds) hold_of[{hold.worker, hold.op}] = &hold;
  for (const auto& busy : logs.busy) busy_of[{busy.worker, busy.op}] = &busy;
  std::map<std::string, std::map<std::string, int>> outcomes;
  int shell_runs = 0, stall_busy = 0;
  for (const auto& op : logs.ops) {
    if (op.worker == kWorkers) continue;  // the holder's busy tries
    outcomes[op.kind][op.result]++;
    by_tag[op.tag] = &op;
    if (op.kind.rfind("cli-", 0) == 0) ++shell_runs;
    // The shell's sign-out takes the lock as well, but in a process that writes no line to these
    // logs. It must therefore show neither a hold nor a failed try here.
    const bool locks = op.kind == "mint" || op.kind == "adopt" || op.kind == "forget";
    const bool held = hold_of.count({op.worker, op.index}) > 0;
    const bool busy = busy_of.count({op.worker, op.index}) > 0;
    if (locks) {
      EXPECT_NE(held, busy) << op.kind << " of worker " << op.worker << " op " << op.index
                            << " neither took the lock nor failed to, or both";
      EXPECT_EQ(op.result == "busy", busy)
          << op.kind << " of worker " << op.worker << " op " << op.index << " answered " << op.result;
      if (busy && busy_of[{op.worker, op.index}]->at > killed->take &&
          busy_of[{op.worker, op.index}]->at < takeover->take) {
        ++stall_busy;
      }
    } else {
      EXPECT_FALSE(held || busy) << op.kind << " took the lock";
    }
    if (op.kind == "forget" || op.kind == "cli-signout") {
      // A mint or an adopt can answer "no-vault" because the API issued a bad session. These two
      // store no record, so for them the code means that the store itself failed.
      EXPECT_NE(op.result, "no-vault") << op.kind << " of worker " << op.worker << ": the store failed";
    }
  }
  const auto worker_ops =
      std::count_if(logs.ops.begin(), logs.ops.end(), [](const Op& op) { return op.worker != kWorkers; });
  EXPECT_EQ(worker_ops, kWorkers * kOpsPerWorker);
  // Every job wrote exactly its one line.
  for (int i = 0; i < kWorkers; ++i) {
    const auto jobs = std::count_if(logs.ops.begin(), logs.ops.end(), [i](const Op& op) {
      return op.worker == i && (op.kind == "mint" || op.kind == "adopt" || op.kind == "forget");
    });
    std::istringstream err(read_file(logs_dir / ("worker-" + std::to_string(i) + ".err")));
    long lines = 0;
    for (std::string line; std::getline(err, line);) {
      if (line.rfind("[pelto-signin] ", 0) == 0) ++lines;
    }
    EXPECT_EQ(lines, jobs) << "log lines of worker " << i;
  }

  // ---- the requests ----
  // Only a holder sends any: each one lies inside its sender's hold and beside
  // every other. A logout inside a worker's hold is its forget's; the others are
  // the shell's sign-outs.
  const auto requests = fake.requests();
  const auto answers = api.answered();
  ASSERT_EQ(requests.size(), answers.size());
  struct Timed {
    long long from, to;
    const Answered* answer;
  };
  std::vector<Timed> timed;
  for (const auto& answer : answers) {
    if (answer.verdict == Verdict::held) continue;
    // The copy in Answered was made while the answer was still being chosen, so the time of the
    // answer has to come from the fake's own list. Arrival time, path and body together pick out
    // the entry.
    const auto it = std::find_if(requests.begin(), requests.end(), [&](const ApiRequest& r) {
      return r.arrived == answer.request.arrived && r.path == answer.request.path &&
             r.body == answer.request.body;
    });
    ASSERT_NE(it, requests.end());
    timed.push_back({ns_of(it->arrived), ns_of(it->answered), &answer});
  }
  std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.from < b.from; });
  int request_overlaps = 0;
  for (std::size_t i = 1; i < timed.size(); ++i) {
    // The increment sits in the condition, so each overlap is counted while only the first five
    // are reported.
    if (timed[i].from < timed[i - 1].to && ++request_overlaps <= 5) {
      ADD_FAILURE() << "two requests at once: " << timed[i - 1].answer->request.path << " and "
                    << timed[i].answer->request.path;
    }
  }
  EXPECT_EQ(request_overlaps, 0);
  std::map<std::pair<int, int>, std::vector<const Answered*>> requests_of;
  int shell_logouts = 0;
  for (const auto& t : timed) {
    const Hold* inside = nullptr;
    for (const auto& hold : holds) {
      const long long end = end_of(hold);
      // Takes any contact with a hold, then demands that the request lie wholly inside it. A
      // request that touches no hold leaves inside null, which is right only for a logout from the
      // shell.
      if (t.from < end && t.to > hold.take) {
        EXPECT_TRUE(t.from >= hold.take && t.to <= end)
            << t.answer->request.path << " straddles a hold of worker " << hold.worker;
        inside = &hold;
      }
    }
    if (!t.answer->tag.empty()) {
      const auto op = by_tag.find(t.answer->tag);
      ASSERT_NE(op, by_tag.end()) << "a request of no operation: " << t.answer->tag;
      ASSERT_NE(inside, nullptr) << t.answer->request.path << " of " << t.answer->tag
                                 << " outside every hold";
      EXPECT_TRUE(inside->worker == op->second->worker && inside->op == op->second->index)
          << t.answer->request.path << " of " << t.answer->tag << " inside the hold of worker "
          << inside->worker;
      requests_of[{op->second->worker, op->second->index}].push_back(t.answer);
    } else if (t.answer->request.path == "/api/auth/logout") {
      // Logouts carry no tag, so the hold around them decides whose they are. The shell's own hold
      // is not logged, which leaves its logouts outside every known one.
      if (inside) {
        requests_of[{inside->worker, inside->op}].push_back(t.answer);
      } else {
        ++shell_logouts;
      }
    } else {
      ADD_FAILURE() << "a request that no operation sends: " << t.answer->request.path;
    }
  }

  // Every answer is what the API's answers make of it.
  int removed_by_shell = 0;
  for (const auto& op : logs.ops) {
    if (op.worker == kWorkers) continue;
    if (op.kind == "cli-signout" && op.result == "true") ++removed_by_shell;
    // An operation that sent nothing gets an empty list here. The entries are in order of arrival,
    // because timed was sorted before they were handed out, so sent[0] is a mint's ticket request.
    const auto& sent = requests_of[{op.worker, op.index}];
    std::vector<std::string> paths;
    for (const auto* answer : sent) paths.push_back(answer->request.path);
    SCOPED_TRACE(op.kind + " of worker " + std::to_string(op.worker) + " op " + std::to_string(op.index) +
                 " answered " + op.result);
    if (op.result == "busy") {
      EXPECT_TRUE(sent.empty());
    } else if (op.kind == "mint") {
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0]->request.path, "/api/sso/ticket");
      // A failed ticket request must end the mint, and its verdict gives the answer. Otherwise the
      // exchange decides: a good ticket followed by a bad_record session must answer "no-vault".
      if (sent[0]->verdict != Verdict::ok) {
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(op.result, answer_for(sent[0]->verdict));
      } else {
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1]->request.path, "/api/sso/client-session");
        EXPECT_EQ(op.result, answer_for(sent[1]->verdict));
      }
    } else if (op.kind == "adopt") {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]->request.path, "/api/sso/client-session");
      EXPECT_EQ(op.result, answer_for(sent[0]->verdict));
    } else if (op.kind == "forget") {
      // A logout exactly when a valid record was found.
      EXPECT_EQ(sent.size(), op.result == "true" ? 1u : 0u);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  EXPECT_EQ(shell_logouts, removed_by_shell)
      << "the shell's sign-outs that removed a record each sent one logout";

  // ---- the reader ----
  for (const auto& violation : reader->violations) ADD_FAILURE() << violation;
  // Guards against an empty success: without a read, the list of violations would be empty too.
  EXPECT_GT(reader->reads, 0);
  EXPECT_GT(reader->marker_reads, 0) << "no sign-out wrote a marker";

  // Nothing is left behind.
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "signed-out-at") << "left in the sign-in directory";
  }

  // ---- the figures ----
  std::vector<long long> waits, hold_times;
  int waited = 0;
  for (const auto& hold : holds) {
    if (hold.worker == kWorkers) continue;
    waits.push_back(hold.waited);
    // Times are in nanoseconds, so a take counts as having waited from just over 1 ms.
    if (hold.waited > 1'000'000) ++waited;
    if (hold.dropped) hold_times.push_back(hold.drop - hold.take);
  }
  int busy_answers = 0, locking = 0;
  for (const auto& [kind, results] : outcomes) {
    if (results.count("busy")) busy_answers += results.at("busy");
    // Includes the shell's sign-outs, which compete for the same lock, so that busy answers are
    // set against all operations that ask for it.
    if (kind == "mint" || kind == "adopt" || kind == "forget" || kind == "cli-signout") {
      for (const auto& [result, count] : results) locking += count;
    }
  }
  std::printf(
      "[ stress ] %d processes x %d operations = %zu operations, plus %d runs of the shell, in %.1f s\n",
      kWorkers, kOpsPerWorker, std::size_t{kWorkers} * kOpsPerWorker, shell_runs, s(run_end - run_start));
  for (const auto& [kind, results] : outcomes) {
    std::string line;
    for (const auto& [result, count] : results) line += " " + result + "=" + std::to_string(count);
    std::printf("[ stress ]   %-12s%s\n", kind.c_str(), line.c_str());
  }
  std::printf(
      "[ stress ] %zu holds of the lock, none overlapping; %zu API requests (delay 0-%d ms), none at once\n",
      holds.size(), timed.size(), kMaxDelayMs);
  std::printf("[ stress ] lock waits: %d of %zu takes waited; median %.1f ms, 95th %.1f ms, max %.1f ms\n",
              waited, waits.size(), ms(percentile(waits, 0.5)), ms(percentile(waits, 0.95)),
              ms(percentile(waits, 1.0)));
  std::printf(
      "[ stress ] busy answers: %d of %d operations that take the lock (%d of them while the killed "
      "holder's lock stood)\n",
      busy_answers, locking, stall_busy);
  std::printf("[ stress ] hold time: median %.1f ms, max %.1f ms\n", ms(percentile(hold_times, 0.5)),
              ms(percentile(hold_times, 1.0)));
  std::printf(
      "[ stress ] SIGKILL of the holder: taken over %.3f s after the kill, %.3f s after the lock file's "
      "last write (the rule: more than 20 s)\n",
      s(after_kill), s(after_write));
  std::printf(
      "[ stress ] reader: %ld reads of the entry (%ld absent, %ld whole records, %ld failed), %ld of the "
      "marker (%ld values, rising); %zu violations\n",
      reader->reads, reader->absent, reader->records, reader->failures, reader->marker_reads,
      reader->marker_values, reader->violations.size());
  for (const auto& [text, count] : reader->failure_texts) {
    std::printf("[ stress ]   read failure x%ld: %s\n", count, text.c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace pelto::signin
