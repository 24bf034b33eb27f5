#pragma once
// The contract written as the TypeScript module the interface imports.
#include <string>

#include "desktop/model/contract.hpp"

namespace contract_ts {

// The generated file's first line names the command that writes it.
inline constexpr std::string_view kRegenerate = "scripts/generate-contract";

// The whole module: aliases, records as interfaces, then the commands (names, arguments, answers,
// argument types as text), the events (names, payloads) and the name lists.
std::string write_module(const contract::Contract& contract);

// One name list: `export const <name>Names = [...] as const;` and `export type <Name> = ...`,
// the name given in its type form ("CommandName" gives commandNames and CommandName).
std::string write_name_list(std::string_view type_name, const std::vector<std::string>& names);

}  // namespace contract_ts
