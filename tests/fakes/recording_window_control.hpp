#pragma once
// The window as the code below it reaches it, recording each request in order: "show", "hide",
// "webview" and "take import"; the parked import link is `pending`, emptied by its taking.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/state/window_control.hpp"

namespace fakes {

class RecordingWindowControl : public state::WindowControl {
 public:
  std::optional<std::string> pending;

  void show_main_window_async(lib::AppHandle&) override { record("show"); }
  void hide_main_window_async(lib::AppHandle&) override { record("hide"); }
  void apply_webview_visibility(lib::AppHandle&) override { record("webview"); }
  std::optional<std::string> take_pending_import(lib::AppHandle&) override {
    record("take import");
    std::lock_guard lock(mutex_);
    return std::exchange(pending, std::nullopt);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace fakes
