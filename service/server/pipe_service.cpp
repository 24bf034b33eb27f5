/*
 * Accepts the pipe's connections one after another, gives each a thread that answers its request
 * lines, and settles what happens to the engine when a client leaves. accept_loop claims the name
 * and hands each connected instance as a PipeClient to handle_connection, which runs serve_lines
 * and then cleans up. The engine's owner and owner_generation, used under the engine lock, tie a
 * connection to the running engine. When the owning connection ends, client_watch stops the engine
 * later, unless a new owner or generation shows up; a logoff of the owner's session stops it at
 * once.
 */
#include "service/server/pipe_service.hpp"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/system/devices.hpp"
#include "platform/system/interface_table.hpp"
#include "service/base/server_security.hpp"
#include "service/base/service_info.hpp"
#include "service/base/validate.hpp"
#include "service/control/engine.hpp"
#include "service/control/kill_switch.hpp"
#include "service/control/kill_switch_restore.hpp"
#include "service/state/dns_trace.hpp"
#include "service/state/folders.hpp"
#include "service/state/log_ring.hpp"

namespace svc_server {
namespace {

constexpr std::string_view kAllowedSidValue = "AllowedSid";

std::string service_key() { return fmt::format(R"(SOFTWARE\{}\Service)", svc_state::kProductFolder); }

// A thread that cannot be started comes back as an error, and each caller has its own answer:
// accept_loop drops the connection, release_ownership does the work on the thread it is on.
std::expected<void, platform::SysError> start_thread(const svc_state::ServiceState& state, std::function<void()> body) {
  return state.pipe.system->start_thread(std::move(body));
}

// A replacement instance: the limit frees up as connections end, so this only waits.
platform::PipeInstance replacement_instance(svc_state::ServiceState& state, platform::PipeName& name,
                                            const platform::SecurityDescriptor& descriptor) {
  // The accept loop stands still here until an instance exists. It passes false because
  // accept_loop has claimed the name by then.
  for (;;) {
    if (auto instance = create_pipe_instance(name, descriptor, false)) return std::move(*instance);
    svc_control::service_sleep(state, kReplaceRetry);
  }
}

std::optional<std::uint32_t> client_session(const svc_state::ServiceState& state, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return state.pipe.system->session_id(pid);
}

// Where the connection's process handle goes when it ended: to a watcher when it owned a running
// engine, else closed here.
void release_ownership(const std::shared_ptr<svc_state::ServiceState>& state, std::uint64_t connection,
                       std::optional<platform::ProcessHandle> client) {
  // Set only when this connection owned an engine that is still there. Another connection may have
  // become the owner since, and then this one ends without touching it.
  std::optional<std::uint64_t> generation;
  {
    auto engine = state->engine.lock();
    if (engine->owner == connection) {
      engine->owner.reset();
      // The watcher carries the new number. If the count goes from 4 to 5, it looks for 5; should
      // the engine be adopted and lose its owner again, the count is 6 and the first watcher
      // leaves it alone.
      if (engine->engine) generation = ++engine->owner_generation;
    }
  }
  // The engine lock must be released by here: client_watch takes it itself and may run on this
  // very thread.
  if (!generation) return;
  // A std::function must be copyable, so the handle sits behind a shared pointer. The copy given
  // to start_thread and the one kept here share it, so it is still at hand when the start fails.
  auto shared_client = std::make_shared<std::optional<platform::ProcessHandle>>(std::move(client));
  auto watch = [state, shared_client, generation = *generation] {
    client_watch(state, std::move(*shared_client), generation);
  };
  // Without a thread of its own the watcher runs here: the connection is over anyway, and an
  // engine nobody owns must not run on.
  if (!start_thread(*state, watch)) watch();
}

}  // namespace

std::expected<std::string, svc_base::ServiceError> read_allowed_sid(const platform::Registry& registry) {
  const std::string path = service_key();
  // The 64-bit view is named outright, so the same key is read whatever the bitness of the
  // process.
  auto key = platform::open_registry_key(registry, platform::RootKey::LocalMachine, path,
                                         platform::kKeyRead | platform::kKeyWow64_64Key);
  if (!key)
    return std::unexpected(
        svc_base::ServiceError{fmt::format(R"(HKLM\{}: {})", path, platform::error_text(key.error()))});
  auto value = platform::read_registry_string(*key, kAllowedSidValue);
  if (!value)
    return std::unexpected(
        svc_base::ServiceError{fmt::format("{}: {}", kAllowedSidValue, platform::error_text(value.error()))});
  std::string sid(text::trim(*value));
  // pipe_sddl puts the SID into the descriptor text as it stands, so anything that is not a user
  // SID must stop here.
  if (!validate::check_user_sid(sid))
    return std::unexpected(svc_base::ServiceError{fmt::format("{} is not a user SID: {}", kAllowedSidValue, sid)});
  return sid;
}

std::string pipe_sddl(std::string_view sid) {
  // The protected list inherits nothing and names just the system account and this one user; no
  // one else gets an entry.
  return fmt::format("D:P(A;;GA;;;SY)(A;;0x{:08x};;;{})", kPipeUserAccess, sid);
}

std::expected<platform::PipeInstance, platform::SysError> create_pipe_instance(
    platform::PipeName& name, const platform::SecurityDescriptor& descriptor, bool first) {
  return name.create_instance(descriptor, first);
}

std::string accept_loop(const std::shared_ptr<svc_state::ServiceState>& state, std::string_view sid,
                        const DispatchFn& dispatch) {
  // Checked here as well because console_listen passes its `--sid` value on without a check of its
  // own.
  if (!validate::check_user_sid(sid)) return fmt::format("{} is not a user SID: {}", kAllowedSidValue, sid);
  auto descriptor = svc_base::pipe_security(pipe_sddl(sid));
  if (!descriptor) return platform::error_text(descriptor.error());
  auto name = platform::make_pipe_name(service_info::kPipeName, state->pipe);

  std::optional<platform::PipeInstance> current;
  // Waits without limit until the name can be claimed. Every failure is retried, but only the
  // first is logged, so a long wait does not fill the log.
  for (bool logged = false;;) {
    auto first = create_pipe_instance(*name, *descriptor, true);
    if (first) {
      current = std::move(*first);
      break;
    }
    if (!logged) {
      svc_state::log_line(*state, fmt::format("pipe name is busy ({}), retrying; kill switch stays as is",
                                              platform::error_text(first.error())));
      logged = true;
    }
    svc_control::service_sleep(*state, kBusyRetry);
  }
  svc_state::log_line(*state, "pipe server started");

  for (bool exhausted_logged = false;;) {
    auto connected = platform::connect_pipe_instance(*current);
    // A client that connects between the making of the instance and this call yields
    // kErrorPipeConnected; it is connected all the same and is served.
    if (!connected && connected.error().code != platform::kErrorPipeConnected) {
      // Out of descriptors, accepting again at once only spins: wait a moment, and log once
      // until a peer is accepted again.
      if (const auto code = connected.error().code; code == EMFILE || code == ENFILE) {
        if (!exhausted_logged) {
          svc_state::log_line(*state, "pipe accept failed: " + platform::error_text(connected.error()) + "; retrying");
          exhausted_logged = true;
        }
        svc_control::service_sleep(*state, kAcceptBackoff);
      }
      // An instance whose connect failed is not used again. Errors other than the two above come
      // here without a wait, and none of them ends the loop.
      current = replacement_instance(*state, *name, *descriptor);
      continue;
    }
    exhausted_logged = false;
    // Read before the instance is moved away below. The process is opened now and not when the
    // owner is lost, since by then it may have ended and its pid may belong to another process.
    const std::uint32_t pid = current->client_pid();
    auto client = std::make_shared<PipeClient>(PipeClient{
        .process = pid != 0 ? platform::ProcessHandle::open(pid) : std::nullopt,
        .session = client_session(*state, pid),
        .state = state,
        .pipe = std::move(*current),
    });
    // A listening instance exists while the connection is served.
    current = replacement_instance(*state, *name, *descriptor);
    // The body is copied as a std::function, so it holds the client by shared pointer and moves
    // the record out once it runs.
    auto started = start_thread(*state, [client, dispatch] { handle_connection(std::move(*client), dispatch); });
    if (!started) {
      // The connection is closed unanswered and its handles released; the server goes on.
      svc_state::log_line(*state, "connection thread not started: " + platform::error_text(started.error()));
      client.reset();
    }
  }
}

std::string console_listen(const std::optional<std::string>& sid, const platform::MachineOptions& machine,
                           const platform::Registry& registry, const DispatchFn& dispatch, std::ostream& out,
                           std::ostream& err, const MakeServiceState& make_state) {
  // The paths and the SID are settled before the record is made and any thread starts, so an error
  // up to there leaves nothing running.
  auto exe = svc_state::current_exe_path(machine.drive_root);
  if (!exe) return exe.error().message;
  auto paths = svc_state::service_paths_for(machine, *exe);
  if (!paths) return paths.error().message;
  if (auto under = svc_state::require_program_files(machine.drive_root, *exe); !under)
    err << "warning: " << under.error().message << '\n' << std::flush;
  std::string allowed;
  // A given `--sid` wins, and the registry is then not read at all.
  if (sid) {
    allowed = *sid;
  } else {
    auto stored = read_allowed_sid(registry);
    if (!stored) return stored.error().message;
    allowed = std::move(*stored);
  }

  // The program passes the record the service host makes, so the console server checks engines
  // against the pinned digest and blocks virtual machines with the kill switch as the service does.
  const auto state = make_state(*paths);
  // Done before the first client is accepted. A value that comes back is handled on a thread of
  // its own, so serving does not wait for it; each detached thread keeps the record alive through
  // its own pointer.
  if (auto pending = svc_control::restore_saved_kill_switch(*state))
    std::thread([state, pending = *pending] { restore_give_up(*state, pending); }).detach();
  std::thread([state] { svc_control::lan_vpn_watch(*state); }).detach();
  std::thread([state] { svc_control::filters_gone_watch(*state); }).detach();

  out << "listening on " << service_info::kPipeName << " for " << allowed << '\n' << std::flush;
  return "pipe: " + accept_loop(state, allowed, dispatch);
}

void serve_lines(platform::PipeInstance& in, platform::PipeInstance& out,
                 const std::function<json::Value(const protocol::Request&)>& answer, const platform::Clock* clock) {
  // `first` turns false after a blank line too, so only the very first line is timed from the
  // connection and later ones from their first byte.
  for (bool first = true;; first = false) {
    // kMaxRequestLine does not count the line feed, hence one more: 1,048,576 + 1 = 1,048,577
    // bytes.
    auto line = in.read_line(kMaxRequestLine + 1,
                             platform::LineDeadline{.clock = clock, .limit = kRequestLineDeadline, .from_call = first});
    if (line.status == platform::PipeInstance::LineStatus::closed ||
        line.status == platform::PipeInstance::LineStatus::failed)
      return;
    if (line.status == platform::PipeInstance::LineStatus::too_long) {
      // The rest of the stream has no framing left: answer once and close.
      out.write_all(
          protocol::answer_line(protocol::error_response(error_codes::Code::too_large, "request line too long")));
      return;
    }
    const std::string text = protocol::line_text(line.bytes);
    if (text.empty()) continue;
    // A line that does not parse is answered and the connection goes on, since the next line feed
    // still marks where a new request begins.
    auto request = protocol::parse_request(text);
    const json::Value reply =
        request ? answer(*request) : protocol::error_response(error_codes::Code::bad_request, request.error());
    // write_all yields a value when it fails, so this ends the loop on a write error.
    if (out.write_all(protocol::answer_line(reply))) return;
  }
}

void handle_connection(PipeClient client, const DispatchFn& dispatch) {
  auto writer = client.pipe.duplicate();
  // Nothing is registered yet, so there is nothing to undo.
  if (!writer) return;
  std::shared_ptr<svc_state::ServiceState> state = std::move(client.state);
  // This number is the key in both tables below and the value compared with the engine's owner, so
  // it must be unique among connections.
  const std::uint64_t connection = state->next_connection.fetch_add(1);
  // Both tables are filled before the first line is read, so that requests find the entries of
  // their own connection.
  if (client.session) state->sessions.lock()->insert_or_assign(connection, *client.session);
  if (client.process) state->client_handles.lock()->insert_or_assign(connection, std::move(*client.process));
  // Moving from an optional leaves it engaged; this empties it.
  client.process.reset();

  try {
    serve_lines(client.pipe, *writer,
                [&](const protocol::Request& request) { return dispatch(*state, connection, request); },
                state->clock.get());
  } catch (const std::exception&) {
    // The connection ends; its clean-up below must still run.
  }

  state->sessions.lock()->erase(connection);
  // Stays empty when the process was never opened or its entry is gone; the watcher then has only
  // the grace time to go by.
  std::optional<platform::ProcessHandle> taken;
  {
    auto handles = state->client_handles.lock();
    if (auto it = handles->find(connection); it != handles->end()) {
      taken = std::move(it->second);
      handles->erase(it);
    }
  }
  release_ownership(state, connection, std::move(taken));
}

void handle_logoff(svc_state::ServiceState& state, std::uint32_t session) {
  std::optional<std::string_view> tail;
  {
    // The engine, its trace and the kill switch's tunnel permit go in one step: a start that
    // slipped in between would lose its trace or its permit.
    auto engine = state.engine.lock();
    // The session stays known after the owning connection has ended, as release_ownership clears
    // just the owner. A logoff within the watcher's grace time therefore still stops the engine.
    if (!engine->owner_session_known || engine->owner_session != session) return;
    state.kill_switch_epoch.fetch_add(1);
    engine->owner_session_known = false;
    engine->owner.reset();
    // A reference into the locked state, good only while `engine` is held.
    const std::optional<std::string>& client_exe = engine->client_exe;
    std::optional<svc_state::RunningEngine> running = std::move(engine->engine);
    // The moved-from optional would still count as holding an engine, and a waiting client_watch
    // would then stop it a second time.
    engine->engine.reset();
    const bool had_engine = running.has_value();
    if (running) svc_control::stop_engine(std::move(*running));
    clear_dns_trace(state);

    // Taken while the engine lock is held. Code that needs both must keep this order, or two
    // threads can block each other.
    auto ks = state.kill_switch.lock();
    if (ks->enabled && ks->strict) {
      svc_control::rebuild_kill_switch_without_tunnel(state, *ks, client_exe);
      // Read again after the rebuild, which may have changed it; the log tells the state reached,
      // not the one asked for.
      if (ks->enabled) {
        tail = "strict kill switch kept";
      } else if (had_engine) {
        tail = "kill switch off";
      }
    } else if (ks->enabled) {
      svc_control::clear_kill_switch(state, *ks);
      tail = ks->enabled ? "strict kill switch kept" : "kill switch off";
    } else if (had_engine) {
      tail = "kill switch off";
    }
  }
  // Written after both locks are released; `tail` views string literals, so it outlives the block.
  // With no engine and the kill switch off from the start it is empty and nothing is logged.
  if (tail) svc_state::log_line(state, fmt::format("session {} logged off: tunnel stopped, {}", session, *tail));
}

void session_logoff(std::shared_ptr<svc_state::ServiceState> state,
                    std::shared_ptr<svc_base::Channel<std::uint32_t>> logoffs) {
  while (auto session = logoffs->receive()) handle_logoff(*state, *session);
}

bool wait_client_exit(svc_state::ServiceState& state, const platform::ProcessHandle& client,
                      std::chrono::milliseconds limit) {
  // Short real waits against the state's clock, so a test's clock decides when the time is up.
  constexpr std::chrono::milliseconds kSlice{20};
  const std::int64_t deadline = state.clock->monotonic_ms() + limit.count();
  for (;;) {
    const std::int64_t left = deadline - state.clock->monotonic_ms();
    // A limit of zero or less ends here without a look at the process.
    if (left <= 0) return false;
    // With 50 ms left the waits are 20, 20 and 10 ms on a clock that runs in real time.
    switch (client.wait(std::min(std::chrono::milliseconds(left), kSlice))) {
      case platform::ProcessHandle::Wait::exited:
        return true;
      case platform::ProcessHandle::Wait::timed_out:
        break;
      // A false result lets client_watch stop the engine, so a broken handle must not cut the
      // grace time short.
      case platform::ProcessHandle::Wait::failed: svc_control::service_sleep(state, limit); return false;
    }
  }
}

void client_watch(std::shared_ptr<svc_state::ServiceState> state, std::optional<platform::ProcessHandle> client,
                  std::uint64_t generation) {
  bool exited = false;
  if (client) {
    // An exit only ends the wait early. The engine is stopped after a timeout as well, and the
    // result just picks the log text.
    exited = wait_client_exit(*state, *client, state->client_grace);
  } else {
    svc_control::service_sleep(*state, state->client_grace);
  }
  // Locked only after the wait, so that a returning client can adopt the engine in the meantime.
  auto engine = state->engine.lock();
  // Adopted or restarted meanwhile: the engine has a new life.
  if (engine->owner || engine->owner_generation != generation) return;
  std::optional<svc_state::RunningEngine> running = std::move(engine->engine);
  engine->engine.reset();
  if (running) {
    svc_state::log_line(*state,
                        exited ? "client process exited, stopping sing-box" : "client is gone, stopping sing-box");
    svc_control::stop_engine(std::move(*running));
    svc_state::clear_dns_trace(*state);
  }
  // Under the engine lock, so a start that follows keeps its permit.
  svc_control::drop_tunnel_permit_if_on(*state, engine->client_exe);
}

}  // namespace svc_server
