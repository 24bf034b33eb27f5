#pragma once
// The WinINet per-connection proxy of the LAN connection. Windows keeps it per user; here it is
// a registry key of the stand-in registry, so the desktop program, its guard process and the
// service's restore verb all see one state. A set keeps the user's Internet Settings values in
// step, as Windows does, so readers of `ProxyEnable`/`ProxyServer` see what was set.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/sys_error.hpp"
#include "platform/system/registry.hpp"

namespace platform {

// INTERNET_PER_CONN_* option numbers.
inline constexpr std::uint32_t kPerConnFlags = 1;
inline constexpr std::uint32_t kPerConnProxyServer = 2;
inline constexpr std::uint32_t kPerConnProxyBypass = 3;
inline constexpr std::uint32_t kPerConnAutoconfigUrl = 4;
inline constexpr std::uint32_t kPerConnFlagsUi = 10;

// PROXY_TYPE_* bits of the flags option.
inline constexpr std::uint32_t kProxyTypeDirect = 0x1;
inline constexpr std::uint32_t kProxyTypeProxy = 0x2;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 0x4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 0x8;

// INTERNET_OPTION_* numbers of InternetSetOption.
inline constexpr std::uint32_t kInternetOptionPerConnectionOption = 75;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;
inline constexpr std::uint32_t kInternetOptionRefresh = 37;

// The HKCU key whose values a set keeps in step.
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Where the stand-in keeps the LAN connection's options.
inline constexpr std::string_view kLanConnectionKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections\\LAN";

// One INTERNET_PER_CONN_OPTIONW: the flags option carries a number, the others a text (none: a
// null pointer, which clears the text).
struct PerConnOption {
  std::uint32_t option = 0;
  std::variant<std::uint32_t, std::optional<std::string>> value;
  bool operator==(const PerConnOption&) const = default;
};

// Test switches: the Windows code a call answers instead of working (0: it works).
struct WininetFaults {
  std::uint32_t query_flags_ui = 0;  // a query that asks for option 10
  std::uint32_t query = 0;           // every query
  std::uint32_t set = 0;             // every set of options
};

class Wininet {
 public:
  explicit Wininet(std::shared_ptr<const Registry> registry, WininetFaults faults = {});

  // InternetQueryOptionW(75): fills each option's value from the LAN connection. Flags by option
  // 1 or 10; texts by 2, 3, 4 (none when unset or empty). An unknown option number is
  // ERROR_INVALID_PARAMETER.
  std::expected<void, SysError> query_options(std::span<PerConnOption> options) const;
  // InternetSetOptionW(75): stores the given options (the others stay) and brings the Internet
  // Settings values in step. Option 10 or an unknown number is ERROR_INVALID_PARAMETER.
  std::expected<void, SysError> set_options(std::span<const PerConnOption> options);
  // InternetSetOptionW with no buffer (39, 37): recorded.
  void announce(std::uint32_t option);
  // The announcements made through this object, in order.
  std::vector<std::uint32_t> announcements() const;

  WininetFaults& faults() { return faults_; }
  const Registry& registry() const { return *registry_; }

 private:
  std::shared_ptr<const Registry> registry_;
  WininetFaults faults_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> announced_;
};

// The user's proxy server text when `ProxyEnable` is 1 in the Internet Settings key; none when
// the key, the value or the text cannot be read, or the proxy is off. The text is as stored.
std::optional<std::string> read_system_proxy_server(const Registry& registry);

// Sets the options on the LAN connection and announces the change (settings changed, refresh).
// Fails with InternetSetOption's failure; nothing is announced then.
std::expected<void, SysError> apply_wininet_proxy_options(Wininet& wininet, std::span<const PerConnOption> options);
// "InternetSetOption: <message> (os error <code>)": a failed apply as its callers tell it.
std::string apply_failure_text(const SysError& error);

}  // namespace platform
