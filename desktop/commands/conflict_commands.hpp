#pragma once
// The commands over the machine's other programs: the conflict check before a connect and its
// resolution, and the running programs for the split-tunnelling picker. Each scan runs on the
// blocking pool; a scan that fails as a whole answers an empty result, never an error.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/measurements/conflict_scan.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace state {
struct AppState;
}

namespace commands {

// The program's own engines (the running one's ids, then the temporary engines') and, while a
// system-proxy connection runs, its server text "127.0.0.1:<port>". Waits for the engine lock.
boost::asio::awaitable<measurements::ConflictContext> conflict_context(state::AppState& state);

// The processes and executables registered with the context's handle (the program registers the
// system's); none before that, and every command here then answers its empty result.
std::shared_ptr<const measurements::MachineProcesses> machine_processes(const state::Context& ctx);

runtime::Task<invoke::Answer> detect_conflicts(state::Context ctx);
// Logs "Завершён конфликтующий процесс <name>" for every process ended.
runtime::Task<invoke::Answer> resolve_conflicts(state::Context ctx, std::vector<std::uint32_t> kill,
                                                bool disable_proxy);
runtime::Task<invoke::Answer> list_apps(state::Context ctx);

}  // namespace commands
