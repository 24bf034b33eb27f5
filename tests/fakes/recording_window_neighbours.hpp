#pragma once
// The window's neighbours for tests: each spawned task runs to its end before spawn returns, and
// every other call is recorded in order.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/window/window_services.hpp"
#include "support/run_task.hpp"

namespace fakes {

class RecordingWindowNeighbours final : public window::WindowNeighbours {
 public:
  // "disconnect", "stop", "reclaim <run folder's name>[ forced]", "cleanup"; a test may send them
  // elsewhere.
  std::vector<std::string> calls;
  std::function<void(std::string)> record = [this](std::string call) { calls.push_back(std::move(call)); };

  void spawn(boost::asio::awaitable<void> task) override { test_support::run_task(std::move(task)); }
  boost::asio::awaitable<void> disconnect_with_notice() override {
    record("disconnect");
    co_return;
  }
  void signal_stop() override { record("stop"); }
  void reclaim_system_proxy(const std::filesystem::path& run_dir, bool force) override {
    record("reclaim " + run_dir.filename().string() + (force ? " forced" : ""));
  }
  void run_session_end_cleanup() override { record("cleanup"); }
};

}  // namespace fakes
