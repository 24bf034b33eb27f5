#pragma once
// The owner marker of the system proxy (`sysproxy.owner`): who set the proxy and what was there
// before. The desktop program writes it; its reclaim and the service's restore read it. It lies
// in the user's folder, so the reader is strict and any byte sequence is safe to give it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model {

// The per-connection proxy settings as read; an empty text counts as absent.
struct ProxySnapshot {
  std::uint32_t flags = 0;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> autoconfigUrl;
  std::optional<std::string> https;  // carried along; written only when present
  std::optional<std::uint32_t> kind;  // carried along; written only when present
  bool operator==(const ProxySnapshot&) const = default;
};

struct ProxyMarker {
  std::string server;                    // "127.0.0.1:<http port>"
  std::uint32_t pid = 0;                 // the owner
  std::optional<std::uint64_t> started;  // the owner's creation time (FILETIME count)
  std::optional<ProxySnapshot> previous;
  bool operator==(const ProxyMarker&) const = default;
};

inline constexpr std::string_view kProxyMarkerFile = "sysproxy.owner";

// Compact JSON, keys "server", "pid", "started", "previous" in this order.
std::string write_proxy_marker(const ProxyMarker& marker);
// None when the text is not one such object: a missing "server" or "pid", a wrong type, a key
// given twice, or anything but white space after it. Unknown keys are skipped.
std::optional<ProxyMarker> read_proxy_marker(std::string_view text);

}  // namespace model
