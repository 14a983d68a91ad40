#pragma once
// The application on the headless backend with a temporary folder of the test's
// own ($TMPDIR), and helpers for the download files.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "app_fixture.hpp"

namespace pelto::downloads::testing {

namespace fs = std::filesystem;

inline const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

// Standard base64 with padding.
inline std::string base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Waits until pred() holds; false at the deadline.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DownloadFixture : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelto-downloads-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    start(kStart);
  }
  void TearDown() override {
    stop();
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::permissions(tmp_, fs::perms::owner_all, ec);
    fs::remove_all(tmp_, ec);
  }

  std::string update_dir() const { return tmp_ + "/pelto-update"; }
  std::string lumvar_dir() const { return tmp_ + "/pelto-lumvar"; }

  shell::FakeReply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return AppFixture::call("main", command, std::move(args));
  }
  // The text of a refused call ("" when it succeeded).
  std::string error(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = call(command, std::move(args));
    if (reply.ok) return "";
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }

  std::string tmp_;

 private:
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

}  // namespace pelto::downloads::testing
