#pragma once
// The service program's own wiring of the verbs and the host to the machine's facilities.
#include "service/host.hpp"
#include "service/verbs.hpp"

namespace svc {

VerbEnv program_verb_env();
HostParts program_host_parts();

}  // namespace svc
