#pragma once
// The service program's own wiring of the verbs and the host to the machine's facilities.
#include "service/host.hpp"
#include "service/restore.hpp"
#include "service/verbs.hpp"

namespace svc {

VerbEnv program_verb_env();
// The restore verb on the machine, reaching it through the verbs' facilities.
RestoreEnv program_restore_env(VerbEnv verbs);
HostParts program_host_parts();

}  // namespace svc
