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
// ConnectionState, ConnectStage: the names the status carries.
std::vector<contract::Alias> status_aliases();

}  // namespace model_contract
