#pragma once
// A local HTTPS server that plays the platform's sign-in API: one reply per
// endpoint path, which can also be held back, cut after its head, or followed by
// the server going down; every request is recorded.
#include <condition_variable>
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
};

struct ApiRequest {
  std::string path;
  std::string body;
  std::string authorization;
};

class ApiFake {
 public:
  ApiFake();
  ~ApiFake();
  ApiFake(const ApiFake&) = delete;
  ApiFake& operator=(const ApiFake&) = delete;

  bool valid() const;
  std::string base() const;

  // The reply for a path; a path without one gets 404.
  void answer(const std::string& path, ApiReply reply);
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
  std::set<std::string> down_after_;
  std::vector<ApiRequest> requests_;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace pelto::signin::testing
