#pragma once
// The service program's own wiring of the verbs and the host to the machine's facilities.
#include "service/server/restore.hpp"
#include "service/server/service_host.hpp"
#include "service/server/verbs.hpp"

namespace svc_server {

// `machine`: what the program's command line says about the machine it runs on.
VerbEnv program_verb_env(const platform::MachineOptions& machine);
// The restore verb on the machine, reaching it through the verbs' facilities.
RestoreEnv program_restore_env(VerbEnv verbs);
HostParts program_host_parts(const platform::MachineOptions& machine);
// The shared record on the machine: its interface table, service manager and device nodes, the
// pinned engine digest and the Hyper-V worker, on the machine of `paths`. The service host and
// the console server share it.
std::shared_ptr<svc_state::ServiceState> program_service_state(const svc_state::ServicePaths& paths);

}  // namespace svc_server
