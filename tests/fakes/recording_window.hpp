/*
 * Building through the host makes a window record and files it under its label, where find and
 * recording look it up. Operations that go through op log their name, answer a scripted failure if
 * there is one, and otherwise just change public fields. Events pass from a window to its host and
 * on to the handler set with set_handlers; an unprevented close and a destroy both end in the
 * host's destroyed. The dialogs stand apart: message dialogs wait for answer, file dialogs are
 * answered during the call. Nothing here locks, so use it from one thread at a time.
 */
#pragma once
// A window facility without a toolkit: windows are records the test reads and changes, every
// operation is logged by name, any operation can be made to fail, and the test raises window
// events, process failures and window messages itself. Dialogs answer as the test scripts them.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/dialogs.hpp"
#include "platform/shell/window.hpp"

namespace fakes {

// Declared early because each window keeps a pointer to its host; the members that call through it
// are defined below, once the host is complete.
class RecordingWindowHost;

class RecordingWindow : public platform::Window {
 public:
  // The parameter hides the member and is moved from first, so the rest reads this->spec. The
  // member spec is declared before size, so it is filled by the time size needs it: a spec of 800
  // by 600 gives a size of 800 by 600.
  RecordingWindow(RecordingWindowHost& host, platform::WindowSpec spec)
      : spec(std::move(spec)), size{this->spec.width, this->spec.height}, host_(&host) {
    shown = this->spec.visible;
  }

  platform::WindowSpec spec;
  std::vector<std::string> calls;                 // operation names, in order
  // The keys are the strings passed to op and failure: an entry for "hide" makes hide answer that
  // error and leaves shown as it was.
  std::map<std::string, std::string> fail;        // operation name → the error it answers
  bool minimized = false;
  int drags = 0;
  bool maximized = false;
  bool shown = false;
  bool focused = false;
  platform::PhysicalSize size;
  platform::PhysicalPosition position;
  // Empty means the query succeeds with no monitor; for an error, script current_monitor in fail
  // instead.
  std::optional<platform::MonitorArea> current{platform::MonitorArea{{0, 0}, {1920, 1040}, 1.0}};
  std::optional<platform::MonitorArea> primary{platform::MonitorArea{{0, 0}, {1920, 1040}, 1.0}};
  std::optional<bool> webview_visible;
  std::optional<platform::MemoryLevel> memory_level;
  bool has_memory_target = true;
  std::optional<std::filesystem::path> icon;
  std::vector<platform::TrayPicture> icon_pictures;
  int reloads = 0;
  std::vector<std::string> posted;  // messages handed to the page
  ProcessFailedHandler process_failed;
  MessageHook message_hook;

  const std::string& label() const override { return spec.label; }

  std::expected<void, platform::ShellError> show() override {
    return op("show", [&] { shown = true; });
  }
  std::expected<void, platform::ShellError> hide() override {
    return op("hide", [&] { shown = false; });
  }
  std::expected<void, platform::ShellError> minimize() override {
    return op("minimize", [&] { minimized = true; });
  }
  std::expected<void, platform::ShellError> unminimize() override {
    return op("unminimize", [&] { minimized = false; });
  }
  std::expected<void, platform::ShellError> start_dragging() override {
    return op("start_dragging", [&] { ++drags; });
  }
  std::expected<void, platform::ShellError> toggle_maximize() override {
    return op("toggle_maximize", [&] { maximized = !maximized; });
  }
  std::expected<void, platform::ShellError> set_focus() override {
    return op("set_focus", [&] { focused = true; });
  }
  std::expected<void, platform::ShellError> close() override;
  std::expected<void, platform::ShellError> destroy() override;

  std::expected<bool, platform::ShellError> is_minimized() const override {
    // The queries check for a scripted failure but do not go through op, so they leave no entry in
    // calls.
    if (auto e = failure("is_minimized")) return std::unexpected(*e);
    return minimized;
  }
  std::expected<bool, platform::ShellError> is_visible() const override {
    if (auto e = failure("is_visible")) return std::unexpected(*e);
    return shown;
  }
  std::expected<platform::PhysicalSize, platform::ShellError> outer_size() const override {
    if (auto e = failure("outer_size")) return std::unexpected(*e);
    return size;
  }
  std::expected<void, platform::ShellError> set_outer_size(platform::PhysicalSize s) override {
    return op("set_outer_size", [&] { size = s; });
  }
  std::expected<void, platform::ShellError> set_outer_position(platform::PhysicalPosition p) override {
    return op("set_outer_position", [&] { position = p; });
  }
  std::expected<std::optional<platform::MonitorArea>, platform::ShellError> current_monitor() const override {
    if (auto e = failure("current_monitor")) return std::unexpected(*e);
    return current;
  }
  std::expected<std::optional<platform::MonitorArea>, platform::ShellError> primary_monitor() const override {
    if (auto e = failure("primary_monitor")) return std::unexpected(*e);
    return primary;
  }
  std::expected<void, platform::ShellError> set_icon(const std::filesystem::path& file) override {
    return op("set_icon", [&] { icon = file; });
  }
  std::expected<void, platform::ShellError> set_icon_pictures(
      std::span<const platform::TrayPicture> pictures) override {
    return op("set_icon_pictures", [&] { icon_pictures.assign(pictures.begin(), pictures.end()); });
  }
  std::expected<void, platform::ShellError> set_webview_visible(bool visible) override {
    return op("set_webview_visible", [&] { webview_visible = visible; });
  }
  std::expected<void, platform::ShellError> set_memory_level(platform::MemoryLevel level) override {
    // Answered ahead of op, so a window without a memory target neither logs the operation nor
    // looks at fail.
    if (!has_memory_target) return std::unexpected(platform::ShellError{"no memory target"});
    return op("set_memory_level", [&] { memory_level = level; });
  }
  std::expected<void, platform::ShellError> reload() override {
    return op("reload", [&] { ++reloads; });
  }
  std::expected<void, platform::ShellError> post_to_page(std::string_view json) override {
    return op("post_to_page", [&] { posted.emplace_back(json); });
  }
  void set_process_failed_handler(ProcessFailedHandler handler) override { process_failed = std::move(handler); }
  void set_message_hook(MessageHook hook) override { message_hook = std::move(hook); }

  // What the browser view reports; the handler's result code (0 without a handler).
  std::int32_t raise_process_failure(platform::ProcessFailureKind kind) {
    return process_failed ? process_failed(*this, kind) : 0;
  }
  void send_message(std::uint32_t message, std::uintptr_t flag) {
    if (message_hook) message_hook(message, flag);
  }
  // Raises an event through the host's handler; answers whether a close was prevented.
  bool raise(platform::WindowEventKind kind);

 private:
  // Logs first, so a failed operation still shows up in calls, then returns the scripted error
  // before apply runs, so the fields keep their old values.
  template <class F>
  std::expected<void, platform::ShellError> op(const std::string& name, F&& apply) {
    calls.push_back(name);
    if (auto e = failure(name)) return std::unexpected(*e);
    apply();
    return {};
  }
  std::optional<platform::ShellError> failure(const std::string& name) const {
    const auto it = fail.find(name);
    if (it == fail.end()) return std::nullopt;
    return platform::ShellError{it->second};
  }

  // Not owned: the host must still exist whenever raise, close or destroy reaches through it.
  RecordingWindowHost* host_;
};

class RecordingWindowHost : public platform::WindowHost {
 public:
  Handlers handlers;
  std::vector<platform::WindowSpec> built;           // every spec built, in order
  std::optional<std::string> fail_build;             // when set, build answers this error
  // The transparent comparison lets recording look up a string_view without making a string. The
  // map shares ownership with whoever got the window from build.
  std::map<std::string, std::shared_ptr<RecordingWindow>, std::less<>> windows;

  void set_handlers(Handlers h) override { handlers = std::move(h); }

  std::expected<std::shared_ptr<platform::Window>, platform::ShellError> build(
      const platform::WindowSpec& spec) override {
    // Kept even when fail_build refuses, so this list counts attempts, not windows.
    built.push_back(spec);
    if (fail_build) return std::unexpected(platform::ShellError{*fail_build});
    auto window = std::make_shared<RecordingWindow>(*this, spec);
    // A second window with the same label takes the first one's place in the map, and no Destroyed
    // event is raised for the first.
    windows[spec.label] = window;
    return window;
  }
  std::shared_ptr<platform::Window> find(std::string_view label) const override { return recording(label); }

  std::shared_ptr<RecordingWindow> recording(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // Removes the window, then tells the handler: inside it, find answers none.
  void destroyed(RecordingWindow& window) {
    // The map may hold the last reference; keep holds the window alive through the erase and the
    // handler call, which still uses it.
    auto keep = recording(window.label());
    windows.erase(std::string(window.label()));
    platform::WindowEvent event{.kind = platform::WindowEventKind::Destroyed};
    if (handlers.on_event) handlers.on_event(window, event);
  }
  bool raise(RecordingWindow& window, platform::WindowEventKind kind) {
    platform::WindowEvent event{.kind = kind};
    if (handlers.on_event) handlers.on_event(window, event);
    return event.prevent_close;
  }
};

inline bool RecordingWindow::raise(platform::WindowEventKind kind) { return host_->raise(*this, kind); }

inline std::expected<void, platform::ShellError> RecordingWindow::close() {
  calls.push_back("close");
  if (auto e = failure("close")) return std::unexpected(*e);
  // A prevented close returns success with the window still in the map. Otherwise the handler sees
  // CloseRequested and then Destroyed.
  if (!raise(platform::WindowEventKind::CloseRequested)) host_->destroyed(*this);
  return {};
}

inline std::expected<void, platform::ShellError> RecordingWindow::destroy() {
  calls.push_back("destroy");
  if (auto e = failure("destroy")) return std::unexpected(*e);
  // No CloseRequested is raised here, so the handler gets no chance to prevent it.
  host_->destroyed(*this);
  return {};
}

class RecordingDialogs : public platform::Dialogs {
 public:
  struct Shown {
    platform::MessageDialog dialog;
    std::function<void(platform::DialogAnswer)> done;
  };
  std::vector<Shown> messages;  // every message dialog, answered or not
  std::vector<platform::FileDialog> file_dialogs;
  std::optional<std::vector<std::string>> files_answer;  // what every file dialog answers

  void show_message(platform::MessageDialog dialog, std::function<void(platform::DialogAnswer)> done) override {
    messages.push_back({std::move(dialog), std::move(done)});
  }
  void pick_files(platform::FileDialog dialog,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
    file_dialogs.push_back(std::move(dialog));
    // Runs before pick_files returns. files_answer starts empty, so an unscripted test gets no
    // file list.
    done(files_answer);
  }
  // Answers dialog `index` as the user would; each is answered once.
  void answer(std::size_t index, platform::DialogAnswer answer) {
    // Throws std::out_of_range for an index with no dialog. The callback is taken out and its slot
    // cleared before it runs, so a second answer does nothing, and a callback that shows another
    // dialog may grow messages without moving the function being run.
    auto done = std::move(messages.at(index).done);
    messages.at(index).done = nullptr;
    if (done) done(answer);
  }
};

}  // namespace fakes
