/*
 * Keeps the LAN connection's proxy options in one registry key and copies them into the Internet
 * Settings key after each set. A query reads only the LAN key, while read_system_proxy_server
 * reads only the mirrored values, so the two agree because set_options ends with mirror_settings.
 * The settings live in the registry and not in the object; the object itself holds the fault codes
 * and the list of announcements, and the mutex guards only that list.
 */
#include "platform/system/wininet.hpp"

namespace platform {

namespace {

// The stand-in's value names for the LAN connection's options.
constexpr std::string_view kFlagsValue = "Flags";
constexpr std::string_view kServerValue = "ProxyServer";
constexpr std::string_view kBypassValue = "ProxyBypass";
constexpr std::string_view kAutoconfigValue = "AutoConfigURL";

// A fresh profile: no proxy, direct connections.
constexpr std::uint32_t kDefaultFlags = kProxyTypeDirect;

// None marks an option that carries no text. Query and set both use that to refuse unknown
// numbers, so the flags options must be handled before or apart from this lookup.
std::optional<std::string_view> text_value_name(std::uint32_t option) {
  switch (option) {
    case kPerConnProxyServer: return kServerValue;
    case kPerConnProxyBypass: return kBypassValue;
    case kPerConnAutoconfigUrl: return kAutoconfigValue;
    default: return std::nullopt;
  }
}

// A missing value reads as absent; any other failure is the query's.
std::expected<std::optional<std::string>, SysError> read_text(const RegistryKey& key, std::string_view name) {
  auto text = read_registry_string(key, name);
  if (!text) {
    if (text.error().code == kErrorFileNotFound) return std::nullopt;
    return std::unexpected(text.error());
  }
  // A stored empty text counts as unset, so the mirror deletes the matching value instead of
  // writing an empty one.
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

// No text deletes the value. One that is already missing counts as success, so clearing twice
// works.
std::expected<void, SysError> write_text(const RegistryKey& key, std::string_view name,
                                         const std::optional<std::string>& text) {
  if (text) return set_registry_string(key, name, *text);
  auto gone = delete_registry_value(key, name);
  if (!gone && gone.error().code != kErrorFileNotFound) return gone;
  return {};
}

// Windows mirrors the LAN connection into the user's Internet Settings values; readers of
// `ProxyEnable`/`ProxyServer` (the conflict check, the reclaim) rely on that.
std::expected<void, SysError> mirror_settings(const Registry& registry, const RegistryKey& lan) {
  // Everything is read back from the LAN key because a set may carry only some options: setting
  // just the flags must still mirror the server stored earlier.
  auto flags = read_registry_dword(lan, kFlagsValue);
  if (!flags) {
    if (flags.error().code != kErrorFileNotFound) return std::unexpected(flags.error());
    flags = kDefaultFlags;
  }
  auto server = read_text(lan, kServerValue);
  if (!server) return std::unexpected(server.error());
  auto bypass = read_text(lan, kBypassValue);
  if (!bypass) return std::unexpected(bypass.error());
  auto url = read_text(lan, kAutoconfigValue);
  if (!url) return std::unexpected(url.error());
  auto key = create_registry_key(registry, RootKey::CurrentUser, kInternetSettingsKey, kKeyAllAccess);
  if (!key) return std::unexpected(key.error());
  // Only the proxy bit decides: flags 3 (direct and proxy) give 1, flags 1 give 0. The server text
  // is mirrored even when this is 0, so a reader has to check ProxyEnable first.
  if (auto ok = set_registry_dword(*key, "ProxyEnable", (*flags & kProxyTypeProxy) != 0 ? 1u : 0u); !ok) return ok;
  if (auto ok = write_text(*key, "ProxyServer", *server); !ok) return ok;
  if (auto ok = write_text(*key, "ProxyOverride", *bypass); !ok) return ok;
  return write_text(*key, "AutoConfigURL", *url);
}

}  // namespace

Wininet::Wininet(std::shared_ptr<const Registry> registry, WininetFaults faults)
    : registry_(std::move(registry)), faults_(faults) {}

std::expected<void, SysError> Wininet::query_options(std::span<PerConnOption> options) const {
  if (faults_.query != 0) return std::unexpected(windows_error(faults_.query));
  for (const auto& o : options) {
    if (o.option == kPerConnFlagsUi && faults_.query_flags_ui != 0)
      return std::unexpected(windows_error(faults_.query_flags_ui));
  }
  auto key = open_registry_key(*registry_, RootKey::CurrentUser, kLanConnectionKey, kKeyRead);
  // A missing key is a profile where nothing was set yet: flags then answer as direct and texts as
  // none.
  if (!key && key.error().code != kErrorFileNotFound) return std::unexpected(key.error());
  for (auto& o : options) {
    if (o.option == kPerConnFlags || o.option == kPerConnFlagsUi) {
      std::uint32_t flags = kDefaultFlags;
      if (key) {
        auto stored = read_registry_dword(*key, kFlagsValue);
        if (stored) {
          flags = *stored;
        } else if (stored.error().code != kErrorFileNotFound) {
          return std::unexpected(stored.error());
        }
      }
      o.value = flags;
      continue;
    }
    const auto name = text_value_name(o.option);
    // Options earlier in the list are already filled by now, so the values count only when the
    // whole call succeeds.
    if (!name) return std::unexpected(windows_error(kErrorInvalidParameter));
    std::optional<std::string> text;
    if (key) {
      auto stored = read_text(*key, *name);
      if (!stored) return std::unexpected(stored.error());
      text = std::move(*stored);
    }
    o.value = std::move(text);
  }
  return {};
}

std::expected<void, SysError> Wininet::set_options(std::span<const PerConnOption> options) {
  if (faults_.set != 0) return std::unexpected(windows_error(faults_.set));
  // Checked before anything is stored, so a refused list changes nothing.
  for (const auto& o : options) {
    // The held type is checked along with the number, so the std::get calls below cannot throw.
    // Option 10 fails both tests, since it is not kPerConnFlags and has no text name.
    const bool flags = o.option == kPerConnFlags && std::holds_alternative<std::uint32_t>(o.value);
    const bool text = text_value_name(o.option) && std::holds_alternative<std::optional<std::string>>(o.value);
    if (!flags && !text) return std::unexpected(windows_error(kErrorInvalidParameter));
  }
  auto key = create_registry_key(*registry_, RootKey::CurrentUser, kLanConnectionKey, kKeyAllAccess);
  if (!key) return std::unexpected(key.error());
  for (const auto& o : options) {
    if (o.option == kPerConnFlags) {
      if (auto ok = set_registry_dword(*key, kFlagsValue, std::get<std::uint32_t>(o.value)); !ok) return ok;
    } else if (auto ok = write_text(*key, *text_value_name(o.option), std::get<std::optional<std::string>>(o.value));
               !ok) {
      return ok;
    }
  }
  // Runs after the last write, since the mirror copies what the key holds at that moment.
  return mirror_settings(*registry_, *key);
}

void Wininet::announce(std::uint32_t option) {
  std::lock_guard lock(mutex_);
  announced_.push_back(option);
}

std::vector<std::uint32_t> Wininet::announcements() const {
  std::lock_guard lock(mutex_);
  return announced_;
}

std::optional<std::string> read_system_proxy_server(const Registry& registry) {
  auto key = open_registry_key(registry, RootKey::CurrentUser, kInternetSettingsKey, kKeyRead);
  if (!key) return std::nullopt;
  auto enabled = read_registry_dword(*key, "ProxyEnable");
  // Exactly 1 is required; a stored 2 reads as off.
  if (!enabled || *enabled != 1) return std::nullopt;
  auto server = read_registry_string(*key, "ProxyServer");
  if (!server) return std::nullopt;
  return std::move(*server);
}

std::expected<void, SysError> apply_wininet_proxy_options(Wininet& wininet, std::span<const PerConnOption> options) {
  // The announcements come only after the set and its mirroring succeeded, so whoever reacts to
  // them finds the new values in place.
  if (auto ok = wininet.set_options(options); !ok) return std::unexpected(std::move(ok).error());
  wininet.announce(kInternetOptionSettingsChanged);
  wininet.announce(kInternetOptionRefresh);
  return {};
}

std::string apply_failure_text(const SysError& error) { return "InternetSetOption: " + error_text(error); }

}  // namespace platform
