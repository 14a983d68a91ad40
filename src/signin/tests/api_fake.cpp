#include "api_fake.hpp"

#include <httplib.h>

namespace pelto::signin::testing {

using namespace std::chrono_literals;

ApiFake::ApiFake()
    : server_(std::make_unique<httplib::SSLServer>(SIGNIN_TEST_CERTS "/server.pem",
                                                   SIGNIN_TEST_CERTS "/server.key")) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    requests_.push_back({req.path, req.body, req.get_header_value("Authorization")});
    changed_.notify_all();
    ApiReply reply{404, "", false, false};
    for (const auto& [path, r] : replies_) {
      if (path == req.path) reply = r;
    }
    if (reply.held) changed_.wait_for(lock, 60s, [this] { return released_ || stopping_; });
    // Before the reply goes out, so that the client's next request finds no server.
    if (down_after_.count(req.path)) server_->stop();
    res.status = reply.status;
    if (reply.cut) {
      res.set_content_provider(reply.body.size() + 64, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ > 0) thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs.
  for (int i = 0; i < 5000 && port_ > 0 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
}

ApiFake::~ApiFake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool ApiFake::valid() const { return server_->is_valid() && port_ > 0 && server_->is_running(); }

std::string ApiFake::base() const { return "https://localhost:" + std::to_string(port_); }

void ApiFake::answer(const std::string& path, ApiReply reply) {
  std::lock_guard lock(mutex_);
  replies_.emplace_back(path, std::move(reply));
}

void ApiFake::go_down_after(const std::string& path) {
  std::lock_guard lock(mutex_);
  down_after_.insert(path);
}

void ApiFake::release_held() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<ApiRequest> ApiFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ApiFake::paths() const {
  std::vector<std::string> out;
  for (const auto& request : requests()) out.push_back(request.path);
  return out;
}

bool ApiFake::wait_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace pelto::signin::testing
