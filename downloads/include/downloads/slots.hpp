#pragma once
// The two download slots: each a lock around the one download in progress.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/result.hpp"

namespace pelto::downloads {

inline constexpr const char* kStatePoisoned = "state poisoned";

struct PendingDownload {
  // The file being filled; none means no download in progress.
  std::optional<std::string> path;
  // The size that the page announced at begin; 0 when it announced none.
  std::uint64_t expected_total = 0;
  // Bytes appended to the file since begin.
  std::uint64_t received = 0;
};

// A lock that fails, or that an exception left while it was held (the download
// may be half-changed), is unusable from then on: "state poisoned".
class DownloadSlot {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!slot_) return;
      if (std::uncaught_exceptions() > exceptions_) slot_->poisoned_ = true;
      slot_->mutex_.unlock();
    }
    PendingDownload& operator*() const { return slot_->pending_; }
    PendingDownload* operator->() const { return &slot_->pending_; }

   private:
    friend class DownloadSlot;
    explicit Guard(DownloadSlot& slot) : slot_(&slot), exceptions_(std::uncaught_exceptions()) {}
    DownloadSlot* slot_;
    int exceptions_;
  };

  DownloadSlot() = default;
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

  // The locked download, or "state poisoned".
  Result<Guard> lock() {
    try {
      mutex_.lock();
    } catch (const std::system_error&) {
      return fail(kStatePoisoned);
    }
    if (poisoned_) {
      mutex_.unlock();
      return fail(kStatePoisoned);
    }
    return Guard(*this);
  }

  // Makes the lock unusable, as an exception while it is held would.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  PendingDownload pending_;
};

// The shell's own update (pelto_update_*). Registered by the setup step first.
struct UpdateDownloadSlot : DownloadSlot {
  // Set once an update installer has been started: the application is about to
  // exit, and no second installer may start meanwhile.
  std::atomic<bool> installer_started{false};
};

// The app catalogue's installs (pelto_lumvar_*). Registered second.
struct LumvarDownloadSlot : DownloadSlot {};

}  // namespace pelto::downloads
