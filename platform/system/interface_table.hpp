#pragma once
// The network interface table's stand-in (the IP Helper table calls): the machine's real
// interfaces plus simulated rows that tests, and a fake engine's tunnel, add as files under the
// platform root, so every process sees the same table.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/registry.hpp"

namespace platform {

// IANA interface types that the callers tell apart.
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;

struct InterfaceRow {
  std::string alias;
  std::string description;
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::uint32_t type = 0;
  bool filter_interface = false;  // a filter driver's view of another adapter
  bool operator==(const InterfaceRow&) const = default;
};

// The LUID Windows would give: the interface type in the top 16 bits, the index in bits 24..47.
constexpr std::uint64_t make_luid(std::uint32_t type, std::uint32_t index) {
  return (static_cast<std::uint64_t>(type & 0xFFFF) << 48) | (static_cast<std::uint64_t>(index & 0xFFFFFF) << 24);
}

class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  // Every row (GetIfTable2); the Windows code when the table cannot be read.
  virtual std::expected<std::vector<InterfaceRow>, SysError> rows() = 0;
  // The index of the interface with this LUID (ConvertInterfaceLuidToIndex).
  virtual std::expected<std::uint32_t, SysError> luid_to_index(std::uint64_t luid) = 0;
};

struct InterfaceTableOptions {
  bool include_system = true;  // the machine's own interfaces (tests leave them out)
  std::uint32_t fail_rows_with = 0;          // test switch: rows() fails with this code
  std::uint32_t fail_luid_lookup_with = 0;   // test switch: luid_to_index() fails with this code
};

// Real interfaces from getifaddrs (alias = the interface name, which also stands for the
// description Linux does not keep; type from the link type; LUID from type and index), then the
// simulated rows of <root>/interfaces.
class SystemInterfaceTable final : public InterfaceTable {
 public:
  explicit SystemInterfaceTable(std::filesystem::path root, InterfaceTableOptions options = {});
  // Under platform_root().
  static SystemInterfaceTable for_platform_root();

  std::expected<std::vector<InterfaceRow>, SysError> rows() override;
  std::expected<std::uint32_t, SysError> luid_to_index(std::uint64_t luid) override;

  void set_options(InterfaceTableOptions options) { options_ = options; }

 private:
  std::filesystem::path root_;
  InterfaceTableOptions options_;
};

// Simulated rows: one file per alias (ASCII case ignored) under <root>/interfaces. Adding an
// existing alias replaces its row.
std::expected<void, SysError> add_simulated_interface(const std::filesystem::path& root, const InterfaceRow& row);
// Removing a missing alias is not an error.
std::expected<void, SysError> remove_simulated_interface(const std::filesystem::path& root, std::string_view alias);
// The simulated rows by index (then alias); a damaged file is skipped.
std::vector<InterfaceRow> simulated_interfaces(const std::filesystem::path& root);

}  // namespace platform
