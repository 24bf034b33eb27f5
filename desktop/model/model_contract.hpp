#pragma once
// The contract's records of the plain records in this folder: the settings (from their field
// tables), the connection status and the command error.
#include <vector>

#include "desktop/model/contract.hpp"

namespace model_contract {

// Settings and its sub-records, RouteOptions included.
std::vector<contract::Record> settings_records();
// ConnectionStatus, ExitAddress and CommandError.
std::vector<contract::Record> status_records();
// ConnectionState, ConnectStage and Hint: the names the status and the command error carry.
std::vector<contract::Alias> status_aliases();
// The error codes' names (ErrorCode), but the prefixes a status completes ("http_", "socks_").
contract::NameList error_code_list();

}  // namespace model_contract
