#pragma once
// The service's pipe: who may talk to it (the one user whose SID the installer stored), its
// instances and accept loop, the line framing of one connection, and what happens when a client
// goes away (the client watcher) or the owner's session logs off.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/pipe/protocol.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/base/process_handle.hpp"
#include "platform/ipc/pipe_server.hpp"
#include "platform/system/folder_security.hpp"
#include "platform/system/registry.hpp"
#include "service/base/channel.hpp"
#include "service/base/service_error.hpp"
#include "service/state/service_state.hpp"

namespace svc_server {

// The longest request line before its line feed.
inline constexpr std::size_t kMaxRequestLine = 0x100000;
// How long a request line may take, from its first byte or, for a connection's first line, from
// the connection: a client that sends none in time is closed, so slow clients cannot hold the
// places under the instance limit. Between lines a client may stay quiet as long as it likes.
inline constexpr std::chrono::milliseconds kRequestLineDeadline{2'000};
// FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_CREATE_PIPE_INSTANCE: the user may connect
// but never create an instance of the name.
inline constexpr std::uint32_t kPipeUserAccess = 0x0012019b;
inline constexpr std::chrono::milliseconds kBusyRetry{3'000};
inline constexpr std::chrono::milliseconds kReplaceRetry{500};
// The wait before accepting again while the process or the system is out of descriptors.
inline constexpr std::chrono::milliseconds kAcceptBackoff{500};
// The code the service host stops with when the pipe server fails.
inline constexpr std::uint32_t kPipeServerFailedCode = 3;

// AllowedSid from HKLM "SOFTWARE\Q58 VPN\Service": a string, expandable-string or multi-string
// value, trimmed. Errors: "HKLM\<key>: <error>", "AllowedSid: <error>", "AllowedSid is not a user
// SID: <value>".
std::expected<std::string, svc_base::ServiceError> read_allowed_sid(const platform::Registry& registry);

// "D:P(A;;GA;;;SY)(A;;0x0012019b;;;<sid>)".
std::string pipe_sddl(std::string_view sid);

// One instance of the pipe name; `first` claims the name.
std::expected<platform::PipeInstance, platform::SysError> create_pipe_instance(
    platform::PipeName& name, const platform::SecurityDescriptor& descriptor, bool first);

// What answers a request; dispatch_request in the service.
using DispatchFn = std::function<json::Value(svc_state::ServiceState&, std::uint64_t, const protocol::Request&)>;

// What the accept loop hands a connection thread.
struct PipeClient {
  std::optional<platform::ProcessHandle> process;  // synchronize-only handle on the client
  std::optional<std::uint32_t> session;            // the client's session id
  std::shared_ptr<svc_state::ServiceState> state;
  platform::PipeInstance pipe;                      // the connected instance, owned here
};

// Serves the pipe for ever; returns only with an error text (an invalid SID, a descriptor that
// cannot be built). The first form answers with dispatch_request.
std::string accept_loop(const std::shared_ptr<svc_state::ServiceState>& state, std::string_view sid);
std::string accept_loop(const std::shared_ptr<svc_state::ServiceState>& state, std::string_view sid,
                        const DispatchFn& dispatch);

// The service host's pipe thread: runs the accept loop; when it returns, logs "pipe server failed:
// <error>" and sends kPipeServerFailedCode on `control`.
void pipe_server_thread(std::shared_ptr<svc_state::ServiceState> state, std::string sid,
                        std::shared_ptr<svc_base::Channel<std::uint32_t>> control);

// How the shared record is made; the program's is program_service_state, as the service host
// makes it.
using MakeServiceState = std::function<std::shared_ptr<svc_state::ServiceState>(const svc_state::ServicePaths&)>;

// The console verb: the server on this thread for the `--sid` value or the SID stored in
// `registry`, on the record `make_state` gives; `machine`: the program's. Returns only with an
// error text ("pipe: <error>" once serving failed).
std::string console_listen(const std::optional<std::string>& sid, const platform::MachineOptions& machine,
                           const platform::Registry& registry, const MakeServiceState& make_state);
// The same with its other seams: the dispatcher and where it prints.
std::string console_listen(const std::optional<std::string>& sid, const platform::MachineOptions& machine,
                           const platform::Registry& registry, const DispatchFn& dispatch, std::ostream& out,
                           std::ostream& err, const MakeServiceState& make_state);

// One connection's thread: registers the client, answers its lines, cleans up (owner loss
// starts a client watcher).
void handle_connection(PipeClient client, const DispatchFn& dispatch);

// The read loop alone: lines from `in`, one answer per non-blank line on `out`. Ends at the end
// of the stream, a read or write error, after the too_large answer, or, with a clock, when a line
// misses kRequestLineDeadline on it.
void serve_lines(platform::PipeInstance& in, platform::PipeInstance& out,
                 const std::function<json::Value(const protocol::Request&)>& answer,
                 const platform::Clock* clock = nullptr);

// The logoff thread: for each session id received, stops the tunnel when it is the owner's
// session. Ends when the channel closes.
void session_logoff(std::shared_ptr<svc_state::ServiceState> state,
                    std::shared_ptr<svc_base::Channel<std::uint32_t>> logoffs);
// One session id of it.
void handle_logoff(svc_state::ServiceState& state, std::uint32_t session);

// Waits up to `limit` on the state's clock for the client to end; true when it ended. A failed
// wait sleeps the whole time and reports false.
bool wait_client_exit(svc_state::ServiceState& state, const platform::ProcessHandle& client,
                      std::chrono::milliseconds limit);

// The client watcher: after the owner connection went away, waits for its process (or
// client_grace without one) and stops the engine unless it was adopted or restarted meanwhile.
void client_watch(std::shared_ptr<svc_state::ServiceState> state, std::optional<platform::ProcessHandle> client,
                  std::uint64_t generation);

}  // namespace svc_server
