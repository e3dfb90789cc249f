// The service manager's side of the notify protocol, as the whole-system
// tests play it: a thread reads the server's NOTIFY_SOCKET and keeps every
// datagram with the time it came, for the tests to ask what was said and how
// long the watchdog went unfed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NotifySocket.h"

namespace drovana::test {

class ServiceManager {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds `path` (give it to the server as NOTIFY_SOCKET) and reads it until
  // destroyed.
  explicit ServiceManager(const std::string& path) : socket_(path) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const std::string& d : socket_.Take(100)) {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.emplace_back(Clock::now(), d);
        }
      }
    });
  }
  ~ServiceManager() {
    stop_ = true;
    thread_.join();
  }
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  bool bound() const { return socket_.bound(); }

  // Whether any datagram so far held `text`.
  bool Saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [at, d] : seen_)
      if (d.find(text) != std::string::npos) return true;
    return false;
  }

  // The longest time between two WATCHDOG=1 from `from` to `to`, the ends
  // counted as feeds.
  std::chrono::milliseconds LongestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point last = from;
    Clock::duration longest{};
    for (const auto& [at, d] : seen_) {
      if (d.find("WATCHDOG=1") == std::string::npos || at < from || at > to) continue;
      longest = std::max(longest, at - last);
      last = at;
    }
    longest = std::max(longest, to - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

 private:
  NotifySocket socket_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace drovana::test
