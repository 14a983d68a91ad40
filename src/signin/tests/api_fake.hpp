#pragma once
// A local HTTPS server that plays the platform's sign-in API: one reply per
// endpoint path (or one chosen for each request), which can also be delayed, held
// back, cut after its head, or followed by the server going down; every request
// is recorded with when it came and when its answer went out.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace pelto::signin::testing {

struct ApiReply {
  int status = 200;
  std::string body;
  // Answered only once released (release_held()), or when the fake goes.
  bool held = false;
  // The head goes out, then the connection closes before the body.
  bool cut = false;
  // How long the server takes before it answers.
  std::chrono::milliseconds delay{0};
};

struct ApiRequest {
  std::string path;
  std::string body;
  std::string authorization;
  // On the monotonic clock, which every process of the machine shares: when the
  // whole request had come, and when the answer was about to go out.
  std::chrono::steady_clock::time_point arrived{};
  std::chrono::steady_clock::time_point answered{};
};

class ApiFake {
 public:
  // On a free port of 127.0.0.1, with the certificate of the tests' own CA for
  // "localhost".
  ApiFake();
  // With server.pem and server.key of `cert_dir`, on `port` of 127.0.0.1 (0: a
  // free one).
  ApiFake(const std::string& cert_dir, int port);
  ~ApiFake();
  ApiFake(const ApiFake&) = delete;
  ApiFake& operator=(const ApiFake&) = delete;

  bool valid() const;
  std::string base() const;

  // The reply for a path; a path without one gets 404.
  void answer(const std::string& path, ApiReply reply);
  // Chooses the reply of every request instead, on the server's thread, without
  // the fake's lock held. Set before the first request.
  using Responder = std::function<ApiReply(const ApiRequest&)>;
  void respond_with(Responder responder);
  // After answering this path the server stops listening: later requests find no
  // server (connection refused).
  void go_down_after(const std::string& path);
  void release_held();

  std::vector<ApiRequest> requests() const;
  std::vector<std::string> paths() const;
  // Waits until `count` requests have arrived; false at the deadline.
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, ApiReply>> replies_;
  Responder responder_;
  std::set<std::string> down_after_;
  std::vector<ApiRequest> requests_;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace pelto::signin::testing
