/*
 * Gives a machine without a stored GUID one made from its Linux machine id. The registry is looked
 * at first with read access, then the id file is checked, and only an id that passes leads to the
 * key being created and written.
 */
#include "platform/system/machine_values.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

namespace platform {
namespace {

constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

}  // namespace

void seed_machine_guid(const Registry& registry, const std::filesystem::path& machine_id_file) {
  // Only a missing value is written: one that is there but cannot be read just now keeps the
  // identifier it holds.
  if (auto key = open_registry_key(registry, RootKey::LocalMachine, kCryptographyKey, kKeyRead)) {
    auto value = read_registry_value(*key, "MachineGuid");
    if (value || value.error().code != kErrorFileNotFound) return;
  } else if (key.error().code != kErrorFileNotFound) {
    return;
  }
  std::string id;
  if (std::ifstream in(machine_id_file); !(in >> id)) return;
  // The lambda takes unsigned char because isxdigit is undefined for negative char values.
  if (id.size() != 32 || !std::ranges::all_of(id, [](unsigned char c) { return std::isxdigit(c) != 0; })) return;
  std::ranges::transform(id, id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Splits the 32 digits 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef.
  const std::string guid =
      id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
  auto key = create_registry_key(registry, RootKey::LocalMachine, kCryptographyKey, kKeyAllAccess);
  if (key) (void)set_registry_string(*key, "MachineGuid", guid);
}

}  // namespace platform
