#pragma once
// The client of the service pipe: opening and trusting the pipe, one request and its answer with
// a deadline, the one session every task shares, the single resend after a lost link, the
// clean-up of what the service kept after a lost link, and the kill switch turned on through it.
//
// Lock order: engine lock, then the session slot, then a session's I/O lock, then the status lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/json/json.hpp"
#include "core/routing/dns.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/service_client/service_requests.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/service_manager.hpp"

namespace state {
struct AppState;
}

namespace service_client {

using Answer = std::expected<json::Value, command_error::CommandError>;
using SleepFn = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Answer deadlines, counted from after the request was written.
inline constexpr std::chrono::milliseconds kShortDeadline{5000};
inline constexpr std::chrono::milliseconds kLongDeadline{20000};
// The pipe may appear a moment after the service reports running: 31 attempts 100 ms apart.
inline constexpr int kOpenAttempts = 31;
inline constexpr std::chrono::milliseconds kOpenRetryDelay{100};
// The largest answer (the service's log, 600 lines of at most 2,000 characters) is far below it;
// a longer line is not an answer.
inline constexpr std::size_t kAnswerLimit = std::size_t{16} << 20;

// What opening the pipe needs of the world; tests give their own table, socket, sleep and
// executable. Every member is always set.
struct PipeEnv {
  std::shared_ptr<platform::ServiceManager> manager;
  std::filesystem::path socket;
  SleepFn sleep;
  // This program's executable as text, for the kill switch's exception; none when unknown.
  std::optional<std::string> own_executable;
};
// The machine's service table, the pipe's socket under the platform root, real timers and
// /proc/self/exe as it reads now.
PipeEnv system_pipe_env();

// A path as the service reads it: its Windows form under `drive_root` (the program's
// MachineOptions::drive_root), or the native text when it has none. Every path the desktop puts
// into a request goes through here.
std::string pipe_path_text(const std::filesystem::path& drive_root, const std::filesystem::path& native);
// This program's executable in that form; empty when unknown.
std::string own_executable_text(const std::filesystem::path& drive_root, const PipeEnv& env);

// One open connection to the service, shared by the slot and every task using it; the pipe
// closes with the last holder.
struct ServiceSession {
  ServiceSession(platform::PipeStream stream, SleepFn sleep) : stream(std::move(stream)), sleep(std::move(sleep)) {}

  runtime::AsyncLock io;  // exchanges on one session never interleave
  platform::PipeStream stream;
  SleepFn sleep;
  std::vector<std::string> features;  // from the hello answer; empty when it had none
  std::string version;                // from the hello answer; empty when absent
  // An exchange ended without a complete answer line: never used again.
  std::atomic<bool> broken{false};
};
using SessionPtr = std::shared_ptr<ServiceSession>;

// AppState's `service_session`: the shared session, behind its own lock held for a whole
// opening (hello and the leftover check included), and the world openings use.
struct SessionSlot {
  explicit SessionSlot(PipeEnv env) : env(std::move(env)) {}

  runtime::AsyncLock lock;
  SessionPtr session;
  PipeEnv env;
};

// Opens the pipe to the running service, checks that the service's own process serves it and
// says hello (with "adopt":true when `adopt`). Fails "service_unavailable" ("not running", or
// the system's text once 31 attempts failed), "service_untrusted" ("pipe pid <a> != service pid
// <b>"; an unknown id on either side never matches) or with the hello's failure.
boost::asio::awaitable<std::expected<SessionPtr, command_error::CommandError>> connect_service_pipe(PipeEnv env,
                                                                                                    bool adopt);
boost::asio::awaitable<std::expected<SessionPtr, command_error::CommandError>> connect_service_pipe(
    state::AppState& state, bool adopt);

// Takes the hello answer's "features" (its text elements; none without an array) and "version"
// (empty unless a text) into the session.
void read_hello_answer(ServiceSession& session, const json::Value& answer);

// The deadline of a request's answer: 5 s for hello, status, stop, logs and a kill_switch whose
// `enabled` is false; 20 s for the rest.
std::chrono::milliseconds answer_deadline(const json::Value& request);

// Writes the request as one line and reads one answer line. The whole answer when its `ok` is
// true; else the answer's code (service_error without one or with one not in the table) and
// message, the session staying usable; a write, read, time-out or parse failure is "service_unavailable" and breaks the session,
// as does abandoning the exchange before the answer came.
boost::asio::awaitable<Answer> exchange_request(SessionPtr session, json::Value request);

// The shared session: the one in the slot when it is sound, else a new one (with the leftover
// check after a lost link). Null when the service does not run or cannot be reached (logged).
boost::asio::awaitable<SessionPtr> open_service_session(state::AppState& state);

// One request on the shared session; anything but a start request is sent once more on a fresh
// session after an unreachable failure that is not a time-out. "service_unavailable" with an
// empty message when no session can be had. A refusal that begins with a Windows path gets the
// path as this machine names it (platform::shown_message under the state's drive root).
boost::asio::awaitable<Answer> call_service(state::AppState& state, json::Value request);

// True when the list holds exactly `word`.
bool has_feature(std::span<const std::string> features, std::string_view word);
// "service_unavailable" and "service_untrusted": the link, not the request, failed.
bool is_unreachable_error(command_error::Code code);

// Places the kill switch: the DNS server's address (when it is one) and this program stay
// allowed, strict and the LAN-VPN exceptions as configured. `kill_switch_active` turns true
// before the request and returns to its previous value when the service refuses. `still_wanted`
// (when given) is asked once the session is open: false ends the call "cancelled" with nothing
// sent or changed, for a caller that may have given up on it meanwhile.
boost::asio::awaitable<Answer> enable_kill_switch(state::AppState& state, const settings::Settings& settings,
                                                  const dns::DnsServer& dns, bool tunnel,
                                                  std::function<bool()> still_wanted = {});

}  // namespace service_client

namespace service_client {
// Publishes the status with killSwitch copied from kill_switch_active and no change of its own.
void publish_kill_switch_flag(state::AppState& state);
}  // namespace service_client
