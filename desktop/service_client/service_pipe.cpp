/*
 * Carries JSON requests to the service over a pipe, one line out and one line back. A call takes
 * the shared session from the slot, opening it if needed, exchanges one request on it, and on a
 * link failure drops the session and may try once more. Opening checks the process behind the
 * pipe, says hello and, after a lost link, clears what the service still holds. Two locks order
 * this: the slot's covers opening and replacing the session, the session's own covers one
 * exchange. The kill switch flags in the state outlive sessions and steer that clearing.
 */
#include "desktop/service_client/service_pipe.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/ip.hpp"
#include "core/base/text.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/service_client/service_answers.hpp"
#include "desktop/service_client/service_query.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/status_events.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/process.hpp"
#include "platform/system/sealer.hpp"

namespace service_client {
namespace {

using command_error::CommandError;
using Opened = std::expected<SessionPtr, CommandError>;

constexpr command_error::Code kUnavailable = command_error::Code::service_unavailable;
constexpr command_error::Code kUntrusted = command_error::Code::service_untrusted;

CommandError unavailable(std::string message) {
  return command_error::error_with_message(kUnavailable, std::move(message));
}

using runtime::timer_sleep;

// The pointer leads into `object` and is valid only as long as that value lives unchanged. A
// member sent as null is still found, so callers test the type too.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// True only for a sent boolean false; an absent member or another type does not count as false.
bool is_false(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->is_boolean() && !v->get<bool>();
}

// Marks the session broken unless the exchange reached an answer: a failed read or write, and a
// task abandoned while it wrote or waited, leave the stream in the middle of a line.
class BreakUnlessAnswered {
 public:
  explicit BreakUnlessAnswered(ServiceSession& session) : session_(session) {}
  BreakUnlessAnswered(const BreakUnlessAnswered&) = delete;
  BreakUnlessAnswered& operator=(const BreakUnlessAnswered&) = delete;
  ~BreakUnlessAnswered() {
    // The destructor also runs when a suspended coroutine is destroyed, which is how an abandoned
    // exchange gets here without reaching any return.
    if (!answered_) session_.broken.store(true);
  }
  void answered() { answered_ = true; }

 private:
  ServiceSession& session_;
  bool answered_ = false;
};

// Clears kill_switch_active, publishing when that changed it.
void clear_kill_switch_flag(state::AppState& state) {
  // exchange returns the old value, so clearing a flag that is already clear publishes nothing.
  if (state.kill_switch_active.exchange(false)) service_client::publish_kill_switch_flag(state);
}

// After a lost link the service may still hold what the lost connection asked for: a tunnel nobody
// owns, a kill switch nobody wants. A failed status keeps the link marked lost, so the next opening
// checks again.
boost::asio::awaitable<void> check_leftovers(state::AppState& state, const PipeEnv& env, SessionPtr session) {
  // Uses exchange_request directly: open_service_session holds the slot lock while this runs, and
  // call_service would ask for that same lock.
  auto asking = exchange_request(session, status_request());
  const Answer status = co_await std::move(asking);
  if (!status) co_return;
  const StatusFlags flags = status_flags(*status);
  // The flags are optionals, so a member the service did not send equals neither true nor false
  // and triggers neither branch.
  if (flags.running == true && !state.service_tunnel_owned.load()) {
    state::log_app_line(state, "После сбоя связи у службы остался туннель, который не нужен, — останавливаю");
    auto stopping = exchange_request(session, stop_request());
    const Answer stopped = co_await std::move(stopping);
    if (!stopped)
      state::log_app_line(state, fmt::format("Служба не остановила туннель: {} {}",
                                             command_error::code_text(stopped.error()), stopped.error().message));
  }
  if (flags.killSwitch == true && !state.kill_switch_wanted.load()) {
    state::log_app_line(state, "После сбоя связи у службы остался kill switch, который не нужен, — снимаю");
    auto lifting = exchange_request(
        session,
        kill_switch_request(false, false, own_executable_text(state.machine.drive_root, env), {}, false, false, {}));
    const Answer lifted = co_await std::move(lifting);
    // The flag follows the service: it is cleared once the lifting was accepted, and stays up
    // after a failure because the filters may still be in place.
    if (lifted) clear_kill_switch_flag(state);
  } else if (flags.killSwitch == false && !state.kill_switch_wanted.load()) {
    clear_kill_switch_flag(state);
  }
  state.service_link_lost.store(false);
}

// When a link fails, nobody knows whether the service already acted on the request, so commands
// beginning with "start" are not sent twice. "status" and "stop" do not match the prefix and may
// be repeated; so may a request without a text cmd.
bool may_resend(const json::Value& request) {
  const json::Value* cmd = member(request, "cmd");
  if (!cmd || !cmd->is_string()) return true;
  const auto& name = cmd->get_ref<const std::string&>();
  return !(name.size() >= 5 && name.starts_with("start"));
}

}  // namespace

PipeEnv system_pipe_env() {
  return {.manager = std::make_shared<platform::FileServiceManager>(platform::FileServiceManager::for_platform_root()),
          .socket = platform::pipe_socket_path(platform::kServicePipeName, platform::platform_root()),
          .sleep = timer_sleep,
          .own_executable = platform::own_executable_path()};
}

std::string pipe_path_text(const std::filesystem::path& drive_root, const std::filesystem::path& native) {
  return platform::windows_path(drive_root, native).value_or(native.string());
}

std::string own_executable_text(const std::filesystem::path& drive_root, const PipeEnv& env) {
  return env.own_executable ? pipe_path_text(drive_root, *env.own_executable) : std::string();
}

// The order matters: the service's process id is read first, then the pipe is connected, and the
// two ids are compared before the hello goes out, so no request reaches a process that is not the
// service. Every failure returns before a session is handed out.
boost::asio::awaitable<Opened> connect_service_pipe(PipeEnv env, bool adopt) {
  const RunningService service = query_service_running(*env.manager);
  if (!service.running) co_return std::unexpected(unavailable("not running"));
  std::optional<platform::PipeSocket> socket;
  for (int attempt = 1; !socket; ++attempt) {
    auto connecting = platform::connect_pipe(env.socket);
    auto opened = co_await std::move(connecting);
    if (opened) {
      socket.emplace(std::move(*opened));
      break;
    }
    const std::uint32_t code = opened.error().code;
    // Only a pipe that does not exist yet or is busy is worth waiting for; other errors return at
    // once. With kOpenAttempts at n there are at most n connects and n - 1 pauses, since the last
    // failure is returned without sleeping.
    const bool retry =
        (code == platform::kErrorFileNotFound || code == platform::kErrorPipeBusy) && attempt < kOpenAttempts;
    if (!retry) co_return std::unexpected(unavailable(platform::error_text(opened.error())));
    auto waiting = env.sleep(kOpenRetryDelay);
    co_await std::move(waiting);
  }
  // Only the service's own process may serve the pipe. An id nobody could read proves nothing,
  // so 0 on either side never matches.
  const std::uint32_t server = platform::pipe_peer_pid(*socket);
  if (server == 0 || service.pid == 0 || server != service.pid)
    co_return std::unexpected(command_error::error_with_message(
        kUntrusted, fmt::format("pipe pid {} != service pid {}", server, service.pid)));
  auto session = std::make_shared<ServiceSession>(platform::PipeStream(std::move(*socket)), env.sleep);
  auto greeting = exchange_request(session, hello_request(adopt));
  const Answer hello = co_await std::move(greeting);
  if (!hello) co_return std::unexpected(hello.error());
  read_hello_answer(*session, *hello);
  co_return session;
}

// Features left empty here make has_feature answer no, which is what leads enable_kill_switch to
// log its warnings.
void read_hello_answer(ServiceSession& session, const json::Value& answer) {
  protocol::HelloAnswer hello = hello_answer(answer);
  session.features = std::move(hello.features);
  session.version = std::move(hello.version);
}

// Borrows only the slot's environment. The session is neither stored in the slot nor guarded by
// its lock, so it belongs to the caller alone.
boost::asio::awaitable<Opened> connect_service_pipe(state::AppState& state, bool adopt) {
  auto connecting = connect_service_pipe(state.service_session->env, adopt);
  co_return co_await std::move(connecting);
}

// An unlisted or missing cmd gets the long deadline. For kill_switch the direction decides:
// "enabled": false is short, while true, or no boolean at all, is long.
std::chrono::milliseconds answer_deadline(const json::Value& request) {
  const std::string cmd = text_member(request, "cmd");
  if (cmd == "hello" || cmd == "status" || cmd == "stop" || cmd == "logs") return kShortDeadline;
  if (cmd == "kill_switch" && is_false(request, "enabled")) return kShortDeadline;
  return kLongDeadline;
}

// Sends one request and returns the service's answer, or an error that is either a refusal or a
// link failure. SessionPtr is taken by value so that the session outlives the suspended coroutine
// even if the slot drops it meanwhile.
boost::asio::awaitable<Answer> exchange_request(SessionPtr session, json::Value request) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The next line read is taken as the answer to the request just written, so two exchanges must
  // never overlap on one stream.
  auto locking = session->io.lock();
  const auto io = co_await std::move(locking);
  // Tested after the lock is won: a request that queued behind a failing exchange finds the
  // session broken here. The guard below is declared after the lock and so destroyed before it,
  // which sets the flag before the next waiter runs.
  if (session->broken.load()) co_return std::unexpected(unavailable("broken session"));
  BreakUnlessAnswered guard(*session);
  const std::string line = json::write_compact(request) + '\n';
  auto writing = session->stream.write_all(line);
  const std::error_code written = co_await std::move(writing);
  if (written) co_return std::unexpected(unavailable(platform::errno_text(written.value())));
  // The deadline bounds the wait for the answer only, not the write.
  auto reading = session->stream.read_line(kAnswerLimit + 1);
  auto waiting = session->sleep(answer_deadline(request));
  // The first of the two to finish cancels the other: index 0 holds the line read, index 1 means
  // the timer ran out.
  auto racing = std::move(reading) || std::move(waiting);
  auto raced = co_await std::move(racing);
  // Leaving with the guard unanswered breaks the session, so an answer that arrives late cannot be
  // taken for the answer to a later request.
  if (raced.index() == 1) co_return std::unexpected(unavailable("timeout"));
  const platform::PipeStream::Line got = std::move(std::get<0>(raced));
  using Status = platform::PipeStream::LineStatus;
  switch (got.status) {
    case Status::closed: co_return std::unexpected(unavailable("closed"));
    case Status::too_long: co_return std::unexpected(unavailable("answer too long"));
    case Status::failed: co_return std::unexpected(unavailable(platform::errno_text(got.error.value())));
    case Status::line: break;
  }
  if (!text::is_valid_utf8(got.bytes)) co_return std::unexpected(unavailable("stream did not contain valid UTF-8"));
  auto parsed = json::parse_value(got.bytes);
  if (!parsed) co_return std::unexpected(unavailable(parsed.error().text()));
  // Set before the answer is judged: a refusal is a complete line too and leaves the stream
  // usable. Bytes that are not UTF-8 or not JSON returned earlier and break the session.
  guard.answered();
  if (answer_ok(*parsed)) co_return std::move(*parsed);
  co_return std::unexpected(answer_refusal(*parsed));
}

// Returns the shared session, or null when the service is not running or cannot be reached; only
// the second case is logged.
boost::asio::awaitable<SessionPtr> open_service_session(state::AppState& state) {
  SessionSlot& slot = *state.service_session;
  auto locking = slot.lock.lock();
  // Held until the new session is stored, so callers arriving together wait and share one session
  // instead of each opening their own.
  const auto held = co_await std::move(locking);
  if (slot.session && !slot.session->broken.load()) co_return slot.session;
  if (slot.session) {
    slot.session.reset();
    // Remembered in the state, not in the session, so the check for leftovers still happens if
    // this opening fails and a later one succeeds.
    state.service_link_lost.store(true);
  }
  if (!query_service_running(*slot.env.manager).running) co_return nullptr;
  // A program that owns the tunnel asks to adopt it; otherwise the hello leaves it alone.
  auto connecting = connect_service_pipe(slot.env, state.service_tunnel_owned.load());
  auto opened = co_await std::move(connecting);
  if (!opened) {
    state::log_app_line(state, fmt::format("Служба недоступна: {} {}", command_error::code_text(opened.error()),
                                           opened.error().message));
    co_return nullptr;
  }
  if (state.service_link_lost.load()) {
    auto checking = check_leftovers(state, slot.env, *opened);
    co_await std::move(checking);
  }
  // Stored only after the leftovers check, so no other request is sent through the slot before it.
  // If the check itself broke the session, the next opening sees the flag and replaces it.
  slot.session = *opened;
  co_return slot.session;
}

// Makes at most two attempts. A refusal ends the call at once and keeps the session; a link
// failure drops the session and marks the link lost before deciding on a second attempt.
boost::asio::awaitable<Answer> call_service(state::AppState& state, json::Value request) {
  const bool resendable = may_resend(request);
  for (int attempt = 1;; ++attempt) {
    auto opening = open_service_session(state);
    const SessionPtr session = co_await std::move(opening);
    if (!session) co_return std::unexpected(unavailable(""));
    // The request is copied, not moved, because a second attempt needs it again.
    auto exchanging = exchange_request(session, request);
    Answer answer = co_await std::move(exchanging);
    if (answer) co_return answer;
    if (!is_unreachable_error(answer.error().code)) {
      // The service names its files in Windows form (its engine, its folders); whoever reads the
      // refusal acts on this machine's own path.
      answer.error().message = platform::shown_message(state.machine.drive_root, answer.error().message);
      co_return answer;
    }
    {
      SessionSlot& slot = *state.service_session;
      auto locking = slot.lock.lock();
      const auto held = co_await std::move(locking);
      // Another caller may have replaced the failed session by now; the comparison keeps that
      // newer one in place.
      if (slot.session == session) slot.session.reset();
    }
    state.service_link_lost.store(true);
    const bool timed_out = answer.error().code == kUnavailable && answer.error().message == "timeout";
    // For example, a status request that ends in "closed" is sent again on a new session, and a
    // second "closed" is returned. A timeout is returned at once, as resending could cost another
    // full deadline.
    if (attempt == 1 && resendable && !timed_out) continue;
    // Closing the session dropped the service's record of who owns the tunnel: claim it again.
    if (state.service_tunnel_owned.load()) {
      // Ownership is set, so this opening says hello with adopt. Its result is ignored: the caller
      // still gets the failure of its own request.
      auto reopening = open_service_session(state);
      (void)co_await std::move(reopening);
    }
    co_return answer;
  }
}

bool has_feature(std::span<const std::string> features, std::string_view word) {
  for (const std::string& f : features)
    if (f == word) return true;
  return false;
}

// These two codes mean that no usable answer came, so the service's state is unknown; any other
// code is taken as the service's refusal.
bool is_unreachable_error(command_error::Code code) { return code == kUnavailable || code == kUntrusted; }

// Prepares the request, announces the wish, then raises the active flag and asks the service.
// Missing features only produce log lines; the request is sent all the same.
boost::asio::awaitable<Answer> enable_kill_switch(state::AppState& state, const settings::Settings& settings,
                                                  const dns::DnsServer& dns, bool tunnel,
                                                  std::function<bool()> still_wanted) {
  const std::string client_exe = own_executable_text(state.machine.drive_root, state.service_session->env);
  std::vector<std::string> allow_dns;
  // Only a literal IP address is allowed through; a DNS server given by host name leaves the list
  // empty.
  if (const auto address = ip::parse_address(dns.host)) allow_dns.push_back(ip::to_string(*address));
  const bool strict = settings.killSwitch && settings.strictKillSwitch;
  if (strict) {
    auto opening = open_service_session(state);
    const SessionPtr session = co_await std::move(opening);
    if (session && !has_feature(session->features, "strict_kill_switch"))
      state::log_app_line(
          state,
          "Служба не знает строгого kill switch — переустановите её в настройках: блокировка снимется при выходе из "
          "Windows");
  }
  if (!settings.killSwitchExceptions.empty()) {
    auto opening = open_service_session(state);
    const SessionPtr session = co_await std::move(opening);
    if (session && !has_feature(session->features, "lan_vpn"))
      state::log_app_line(state,
                          "Служба не знает исключений kill switch для игровых сетей — переустановите её в настройках");
  }
  // Set before the opening below, because an opening after a lost link runs check_leftovers, which
  // lifts a kill switch that is not marked as wanted.
  state.kill_switch_wanted.store(true);
  {
    auto opening = open_service_session(state);
    const SessionPtr session = co_await std::move(opening);
    if (!session) co_return std::unexpected(unavailable(""));
  }
  // A connect abandoned while the session opened: its disconnect has already looked at the flag,
  // so filters placed now would stay after it.
  if (still_wanted && !still_wanted())
    co_return std::unexpected(command_error::CommandError{command_error::Code::cancelled, "", std::nullopt});
  // Raised before the request, with the old value kept for a refusal. If it was false, a refusal
  // puts it back to false and publishes again; if it was true, it stays true and nothing is
  // published.
  const bool previous = state.kill_switch_active.exchange(true);
  if (!previous) service_client::publish_kill_switch_flag(state);
  auto calling = call_service(state, kill_switch_request(true, settings.allowLan, client_exe, allow_dns, strict, tunnel,
                                                         settings.killSwitchExceptions));
  Answer answer = co_await std::move(calling);
  // A refusal leaves the filters as they were; after a lost link they may be in place, and the
  // flag is what lifts them later.
  if (!answer && !is_unreachable_error(answer.error().code))
    if (state.kill_switch_active.exchange(previous) != previous) service_client::publish_kill_switch_flag(state);
  co_return answer;
}

}  // namespace service_client

namespace service_client {

// Callers store the new kill_switch_active first and come here only when it differs from the old
// value. The updater is empty because the connection status itself does not change.
void publish_kill_switch_flag(state::AppState& state) {
  update_status(state, [](connection_status::ConnectionStatus&) {}, lib::app_handle());
}

}  // namespace service_client
