#pragma once
// Values Windows keeps for every machine and the registry stand-in starts without.
#include <filesystem>

#include "platform/system/registry.hpp"

namespace platform {

// Writes HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid from the system's machine id
// ("/etc/machine-id": 32 hex digits) when the value is missing, so each machine keeps one device
// identifier. A missing or malformed id file, or a failed write, leaves the registry as it was.
void seed_machine_guid(const Registry& registry, const std::filesystem::path& machine_id_file = "/etc/machine-id");

}  // namespace platform
