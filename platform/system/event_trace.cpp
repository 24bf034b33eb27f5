/*
 * A trace session is a file that marks its name as taken plus, in the process that started it, a
 * Session holding an event queue. start_trace makes both, open_trace ties a callback to the
 * running Session, and process_trace blocks its thread, handing queued events to that callback
 * until control_trace stops the session. feed is the other end of the queue and waits for the
 * callback to finish. One mutex guards all the state in memory, and one condition variable
 * announces each change that a waiting thread may need.
 */
#include "platform/system/event_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <utility>

#include "platform/system/process.hpp"

namespace platform {

std::uint32_t TraceProperties::field(std::size_t offset) const {
  // A field that does not fit whole reads as 0, so no partial value is ever built.
  if (offset + 4 > bytes.size()) return 0;
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void TraceProperties::set_field(std::size_t offset, std::uint32_t value) {
  // Growing fills the gap with zeros: setting 0x00020000 at offset 44 of an empty record makes it
  // 48 bytes long, ending in 00 00 02 00.
  if (offset + 4 > bytes.size()) bytes.resize(offset + 4);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Owned jointly by the two session maps and the consumers. A stop takes it out of the maps, but a
// consumer still in process_trace keeps it alive and can see `stopped`.
struct EventTraceStandIn::Session {
  std::string name;
  std::uint64_t handle = 0;
  bool stopped = false;
  int processing = 0;  // consumers inside ProcessTrace
  std::deque<FedEvent> queue;
  std::uint64_t fed = 0;
  std::uint64_t delivered = 0;
};

struct EventTraceStandIn::Consumer {
  std::shared_ptr<Session> session;
  EventRecordCallback callback = nullptr;
  void* context = nullptr;
};

// Sessions and consumers draw handles from the same counter, so no number means both. It starts
// above 0, which leaves 0 free to mean "by name" in control_trace.
struct EventTraceStandIn::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::shared_ptr<Session>> controllers;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> running;
  std::map<std::uint64_t, Consumer> consumers;
  std::uint64_t next_handle = 0x100;
  EventTraceFaults faults;
  std::vector<TraceCall> calls;
  std::map<std::uint32_t, std::optional<std::string>> image_paths;
  std::map<std::uint32_t, int> image_lookups;
};

namespace {

// A name that maps to one file of the sessions folder and nothing else.
bool usable_name(std::string_view name) {
  // The length 2 is given so that the zero byte counts as a forbidden character too. Without that
  // check, a name with a zero byte inside would be cut short by c_str() and open another file.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

EventTraceStandIn::EventTraceStandIn(std::filesystem::path root)
    : dir_(std::move(root) / "etw"), shared_(std::make_shared<Shared>()) {}

EventTraceStandIn::~EventTraceStandIn() = default;

std::uint32_t EventTraceStandIn::start_trace(std::uint64_t& handle, std::string_view name,
                                             TraceProperties& properties) {
  std::lock_guard lock(shared_->mutex);
  // The call is logged before any check, so refused ones are listed too. The reference stays valid
  // only because the mutex is held until return; another emplace_back could move the list.
  TraceCall& call = shared_->calls.emplace_back();
  call.call = "StartTrace";
  call.name = std::string(name);
  call.properties = properties;
  auto answer = [&](std::uint32_t code) { return call.result = code; };
  if (shared_->faults.start_fails_with != 0) return answer(shared_->faults.start_fails_with);
  if (!usable_name(name)) return answer(kErrorInvalidParameter);
  std::error_code ec;
  // The error is not looked at here: without the folder the open below fails and answers
  // kErrorAccessDenied.
  std::filesystem::create_directories(dir_, ec);
  // The name is the session: a file made exclusively, so a second start anywhere finds it.
  const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return answer(errno == EEXIST ? kErrorAlreadyExists : kErrorAccessDenied);
  ::close(fd);
  auto session = std::make_shared<Session>();
  session->name = std::string(name);
  session->handle = shared_->next_handle++;
  shared_->controllers[session->handle] = session;
  shared_->running[session->name] = session;
  handle = session->handle;
  call.handle = handle;
  return answer(0);
}

std::uint32_t EventTraceStandIn::control_trace(std::uint64_t handle, std::string_view name,
                                               TraceProperties& properties, std::uint32_t control_code) {
  std::lock_guard lock(shared_->mutex);
  TraceCall& call = shared_->calls.emplace_back();
  call.call = "ControlTrace";
  call.handle = handle;
  call.name = std::string(name);
  call.properties = properties;
  call.control_code = control_code;
  auto answer = [&](std::uint32_t code) { return call.result = code; };
  if (control_code != kEventTraceControlStop) return answer(kErrorInvalidParameter);
  std::string session_name;
  // A handle takes precedence and the name is then ignored. Handles are known only in the process
  // that started the session, so one left by another run has to be stopped by name.
  if (handle != 0) {
    auto found = shared_->controllers.find(handle);
    if (found == shared_->controllers.end()) return answer(kErrorInvalidHandle);
    session_name = found->second->name;
  } else {
    if (!usable_name(name)) return answer(kErrorInvalidParameter);
    session_name = std::string(name);
  }
  std::error_code ec;
  const bool existed = std::filesystem::remove(dir_ / session_name, ec);
  // A session running here is stopped through its Session. One known only by its file is stopped
  // by removing that file, and only when neither exists is the answer "not found".
  if (auto running = shared_->running.find(session_name); running != shared_->running.end()) {
    running->second->stopped = true;
    // The handle comes from the session because a stop by name passes 0. This must come before the
    // next line, which makes `running` invalid.
    shared_->controllers.erase(running->second->handle);
    shared_->running.erase(running);
  } else if (!existed) {
    return answer(kErrorWmiInstanceNotFound);
  }
  shared_->changed.notify_all();
  return answer(0);
}

std::uint32_t EventTraceStandIn::enable_trace(std::uint64_t handle, const EnableParameters& parameters) {
  std::lock_guard lock(shared_->mutex);
  TraceCall& call = shared_->calls.emplace_back();
  call.call = "EnableTraceEx2";
  call.handle = handle;
  call.enable = parameters;
  if (shared_->faults.enable_fails_with != 0) return call.result = shared_->faults.enable_fails_with;
  // Stopping erases the handle, so enabling a provider on a stopped session fails here. The
  // parameters are only recorded and do not filter what feed delivers.
  if (!shared_->controllers.contains(handle)) return call.result = kErrorInvalidHandle;
  return call.result = 0;
}

std::uint64_t EventTraceStandIn::open_trace(const TraceLogFile& log_file) {
  std::lock_guard lock(shared_->mutex);
  TraceCall& call = shared_->calls.emplace_back();
  call.call = "OpenTrace";
  call.name = log_file.logger_name;
  call.process_trace_mode = log_file.process_trace_mode;
  // Only sessions started in this process are found; a file left by another run is not enough to
  // open a consumer.
  auto running = shared_->running.find(log_file.logger_name);
  if (shared_->faults.open_fails || running == shared_->running.end() || log_file.callback == nullptr) {
    call.handle = kInvalidProcessTraceHandle;
    call.result = kErrorWmiInstanceNotFound;
    return kInvalidProcessTraceHandle;
  }
  const std::uint64_t handle = shared_->next_handle++;
  shared_->consumers[handle] = Consumer{running->second, log_file.callback, log_file.context};
  call.handle = handle;
  return handle;
}

std::uint32_t EventTraceStandIn::process_trace(std::uint64_t handle) {
  // The shared part outlives this object for a consumer still inside the call.
  std::shared_ptr<Shared> shared = shared_;
  std::unique_lock lock(shared->mutex);
  auto found = shared->consumers.find(handle);
  if (found == shared->consumers.end()) return kErrorInvalidHandle;
  // A copy, so that close_trace may erase the map entry while the loop runs. It also holds the
  // session that the reference below points into.
  const Consumer consumer = found->second;
  Session& session = *consumer.session;
  ++session.processing;
  // Wakes a feed that is waiting for a consumer to begin processing.
  shared->changed.notify_all();
  for (;;) {
    shared->changed.wait(lock, [&] { return session.stopped || !session.queue.empty(); });
    // A stop wins over waiting events: whatever is still queued is not delivered.
    if (session.stopped) break;
    FedEvent event = std::move(session.queue.front());
    session.queue.pop_front();
    // The callback runs without the mutex, so it may call image_path or control_trace on this
    // object without deadlock. The event was moved into a local first, and its user_data is valid
    // only during the callback.
    lock.unlock();
    consumer.callback(EventRecord{event.id, event.process_id, event.user_data, consumer.context});
    lock.lock();
    // Counted only after the callback has returned, which is what lets feed promise that the event
    // was handled.
    ++session.delivered;
    shared->changed.notify_all();
  }
  --session.processing;
  return 0;
}

std::uint32_t EventTraceStandIn::close_trace(std::uint64_t handle) {
  std::lock_guard lock(shared_->mutex);
  TraceCall& call = shared_->calls.emplace_back();
  call.call = "CloseTrace";
  call.handle = handle;
  return call.result = shared_->consumers.erase(handle) == 1 ? 0 : kErrorInvalidHandle;
}

void EventTraceStandIn::set_faults(EventTraceFaults faults) {
  std::lock_guard lock(shared_->mutex);
  shared_->faults = faults;
}

std::vector<TraceCall> EventTraceStandIn::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

// Looks only at the file and needs no lock, so it also sees sessions that have no Session in this
// process.
bool EventTraceStandIn::session_exists(std::string_view name) const {
  std::error_code ec;
  return usable_name(name) && std::filesystem::exists(dir_ / name, ec);
}

void EventTraceStandIn::leave_session(std::string_view name) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (!usable_name(name)) return;
  // Without O_EXCL, so an existing file is fine. No Session is made: start_trace then answers
  // kErrorAlreadyExists until control_trace stops the name.
  const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool EventTraceStandIn::feed(std::string_view session_name, const FedEvent& event, std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  // One deadline covers both waits: with 5 seconds and a consumer that arrives after 3, 2 seconds
  // remain for handling the event.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::shared_ptr<Session> session;
  const bool consumed = shared_->changed.wait_until(lock, deadline, [&] {
    auto running = shared_->running.find(session_name);
    if (running == shared_->running.end() || running->second->processing == 0) return false;
    session = running->second;
    return true;
  });
  if (!consumed) return false;
  session->queue.push_back(event);
  // The event's place in the session's count: if 2 were fed before, this is number 3 and the wait
  // ends once `delivered` reaches 3. A stop ends it early and gives false unless the event was
  // already handled.
  const std::uint64_t number = ++session->fed;
  shared_->changed.notify_all();
  shared_->changed.wait_until(lock, deadline, [&] { return session->delivered >= number || session->stopped; });
  return session->delivered >= number;
}

void EventTraceStandIn::set_image_path(std::uint32_t pid, std::optional<std::string> path) {
  std::lock_guard lock(shared_->mutex);
  shared_->image_paths[pid] = std::move(path);
}

std::optional<std::string> EventTraceStandIn::image_path(std::uint32_t pid) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->image_lookups[pid];
    // An entry holding none is still an answer and keeps the real process from being looked up.
    // The block ends before process_image_path, so the mutex is not held while /proc is read.
    if (auto fake = shared_->image_paths.find(pid); fake != shared_->image_paths.end()) return fake->second;
  }
  return process_image_path(pid);
}

int EventTraceStandIn::image_lookups(std::uint32_t pid) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->image_lookups.find(pid);
  return found == shared_->image_lookups.end() ? 0 : found->second;
}

}  // namespace platform
