#pragma once
// The whole contract between the program and its interface: the command table's arguments and
// answers, the events' payloads and every record they name. tools/contract-gen writes it as
// ui/src/generated/contract.ts; the bridge test checks real answers against it.
#include <string>

#include "desktop/commands/command_args.hpp"
#include "desktop/model/contract.hpp"

namespace commands {

// An argument's type expression: the record's member type the interface sends.
contract::Member argument_member(const ArgSpec& spec);

// The command answers' records, the snapshot's, and those of the folders below.
contract::Contract program_contract();

}  // namespace commands
