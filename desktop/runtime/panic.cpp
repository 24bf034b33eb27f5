#include "desktop/runtime/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>
#include <fstream>

namespace panic {
namespace {

// The name the kernel gave the main thread when the program started, read before main runs:
// later the main thread may rename itself, and /proc/self/comm follows it.
std::string read_start_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

const std::string& start_name() {
  static const std::string name = read_start_name();
  return name;
}

[[maybe_unused]] const bool kStartNameRead = !start_name().empty();

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The last three parts of the file's path (tree, layer folder, file): enough to find it, and the
// same on every build machine.
std::string short_file(std::string_view file) {
  std::size_t start = file.size();
  for (int parts = 0; parts < 3; ++parts) {
    if (start == 0) return std::string(file);
    const auto slash = file.rfind('/', start - 1);
    if (slash == std::string_view::npos || slash == 0) return std::string(file);
    start = slash;
  }
  return std::string(file.substr(start + 1));
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  std::string message = "terminate called";
  if (auto failure = std::current_exception()) message = failure_text(failure);
  process_slot().report({.thread = thread_name(), .location = "std::terminate", .message = std::move(message)});
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::string describe(const Info& info) {
  std::string text = "[" + info.thread + "] panicked at " + info.location;
  if (!info.message.empty()) {
    text += ":\n";
    text += info.message;
  }
  return text;
}

void default_hook(const Info& info) {
  const std::string line = describe(info) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Hook Slot::current() const {
  std::lock_guard lock(mutex_);
  return hook_ ? hook_ : Hook(default_hook);
}

void Slot::set(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void Slot::report(const Info& info) const {
  // Called outside the lock: the hook may take its time, and several threads may panic at once.
  const Hook hook = current();
  try {
    hook(info);
  } catch (...) {}
}

Slot& process_slot() {
  static Slot slot;
  return slot;
}

void raise(const Slot& slot, std::string_view message, std::source_location where) {
  slot.report({
      .thread = thread_name(),
      .location =
          short_file(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()),
      .message = std::string(message),
  });
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void name_this_thread(std::string_view name) {
  std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

std::string thread_name() {
  std::array<char, 64> buffer{};
  std::string name;
  if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) == 0) name = buffer.data();
  const bool unnamed = name.empty() || name == start_name();
  if (!unnamed) return name;
  return on_main_thread() ? "main" : "?";
}

void install_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

}  // namespace panic
