#pragma once
// Two machine settings the system check reads beside the WinINet proxy: WinHTTP's default proxy
// (WinHttpGetDefaultProxyConfiguration) and the active RAS connections (RasEnumConnectionsW).
// Linux has neither; the stand-in keeps them as recorded state in files under the platform root,
// which tests and tools set, with switches that make either call fail.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/base/sys_error.hpp"

namespace platform {

// WINHTTP_ACCESS_TYPE_*.
inline constexpr std::uint32_t kWinHttpAccessNoProxy = 1;
inline constexpr std::uint32_t kWinHttpAccessNamedProxy = 3;
// RasEnumConnectionsW: the buffer holds fewer entries than there are connections.
inline constexpr std::uint32_t kErrorBufferTooSmall = 603;
// RASCONNW's device type field: 16 characters and the zero.
inline constexpr std::size_t kRasDeviceTypeChars = 16;

struct WinHttpProxy {
  std::uint32_t access_type = kWinHttpAccessNoProxy;
  std::string proxy;
  std::string bypass;
  bool operator==(const WinHttpProxy&) const = default;
};

struct RasConnection {
  std::string entry_name;
  std::string device_type;  // "vpn", "modem", "pppoe", ...
  bool operator==(const RasConnection&) const = default;
};

// Test switches: the Windows code a call answers instead of working (0: it works).
struct NetworkSettingsFaults {
  std::uint32_t winhttp = 0;
  std::uint32_t ras = 0;
};

class NetworkSettings {
 public:
  // The state in <root>/winhttp.json and <root>/ras.json.
  explicit NetworkSettings(std::filesystem::path root, NetworkSettingsFaults faults = {});

  // No proxy while nothing was recorded; a file that cannot be read is ERROR_FILE_NOT_FOUND.
  std::expected<WinHttpProxy, SysError> default_proxy() const;
  // The connections into a buffer of `capacity` entries; more connections than that fail with
  // ERROR_BUFFER_TOO_SMALL. Device types are cut to their field's 16 characters.
  std::expected<std::vector<RasConnection>, SysError> active_connections(std::size_t capacity) const;

  std::expected<void, SysError> set_default_proxy(const WinHttpProxy& proxy) const;
  std::expected<void, SysError> set_connections(std::span<const RasConnection> connections) const;

 private:
  std::filesystem::path root_;
  NetworkSettingsFaults faults_;
};

}  // namespace platform
