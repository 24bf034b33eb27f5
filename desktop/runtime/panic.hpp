#pragma once
// Panics: a failure nobody can answer any more (an exception escaping a task or one of our
// threads, caught at its boundary, or a fatal error reaching std::terminate). Each one is
// reported to the panic hook on the thread it happened on; the hook writes the crash line and
// restores the system proxy, then hands on to the hook it replaced.
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace panic {

struct Info {
  std::string thread;    // thread_name() of the panicking thread
  std::string location;  // "desktop/runtime/runtime.cpp:23:7": where it was raised or caught
  std::string message;   // may be empty
};

// "[<thread>] panicked at <location>" and, with a message, ":" + "\n" + the message.
std::string describe(const Info& info);

using Hook = std::function<void(const Info&)>;

// The standard hook: writes describe() and a line break to standard error.
void default_hook(const Info& info);

// One hook slot. The program has one (process_slot); tests make their own so that their hooks
// never outlive them.
class Slot {
 public:
  // The hook now in place (the default one while none was set), which stays in place.
  Hook current() const;
  // Replaces the hook; an empty one puts the default back.
  void set(Hook hook);
  // Calls the hook on this thread. A hook that throws is cut short there: a panic while
  // panicking is not reported again.
  void report(const Info& info) const;

 private:
  mutable std::mutex mutex_;
  Hook hook_;
};

// The process's slot: the hook every panic of the program reaches.
Slot& process_slot();

// Reports a panic of the calling thread with `message`, located at `where`.
void raise(const Slot& slot, std::string_view message, std::source_location where = std::source_location::current());

// The text of a caught failure: what() of a std::exception, else "unknown failure".
std::string failure_text(const std::exception_ptr& failure);

// Names the calling thread (at most 15 bytes are kept, as the kernel keeps them).
void name_this_thread(std::string_view name);
// The calling thread's name as panics show it: its own name; "main" for the unnamed main thread
// and "?" for any other unnamed one. Unnamed: the main thread still carries the name the kernel
// gave the process at its start; another thread carries no name, or the one it inherited from
// the thread that created it when that is also the start name.
std::string thread_name();

// Makes std::terminate report a panic to process_slot() (with the current exception's text when
// there is one) before the handler that was in place ends the process. Only the first call
// installs it.
void install_terminate_handler();

}  // namespace panic
