#include "api_fake.hpp"

#include <httplib.h>

namespace pelto::signin::testing {

using namespace std::chrono_literals;

ApiFake::ApiFake() : ApiFake(SIGNIN_TEST_CERTS, 0) {}

ApiFake::ApiFake(const std::string& cert_dir, int port)
    : server_(std::make_unique<httplib::SSLServer>((cert_dir + "/server.pem").c_str(),
                                                   (cert_dir + "/server.key").c_str())) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest request{
        req.path, req.body, req.get_header_value("Authorization"), std::chrono::steady_clock::now(), {}};
    ApiReply reply{404, "", false, false};
    Responder responder;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      requests_.push_back(request);
      changed_.notify_all();
      responder = responder_;
      for (const auto& [path, r] : replies_) {
        if (path == req.path) reply = r;
      }
    }
    if (responder) reply = responder(request);
    std::unique_lock lock(mutex_);
    if (reply.held) changed_.wait_for(lock, 60s, [this] { return released_ || stopping_; });
    if (reply.delay > 0ms) {
      lock.unlock();
      std::this_thread::sleep_for(reply.delay);
      lock.lock();
    }
    // Before the reply goes out, so that the client's next request finds no server.
    if (down_after_.count(req.path)) server_->stop();
    requests_[index].answered = std::chrono::steady_clock::now();
    lock.unlock();
    res.status = reply.status;
    if (reply.cut) {
      res.set_content_provider(reply.body.size() + 64, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, "application/json");
  });
  if (port > 0) {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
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

void ApiFake::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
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
