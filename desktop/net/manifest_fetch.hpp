#pragma once
// The update check's two fetches (a reachability probe and a manifest with its detached
// signature) and the plain download the updater uses for manifests and packages. Each call builds
// its own HTTP client and blocks: callers run it on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/net/http.hpp"

namespace net {

inline constexpr std::size_t kManifestLimit = 65536;

struct ProbeResult {
  std::size_t index = 0;
  // Milliseconds to a usable manifest; none when nothing usable answered.
  std::optional<std::uint32_t> elapsed_ms;
};

struct SignedManifest {
  std::string manifest;   // the bytes as received
  std::string signature;  // UTF-8 text
};

// The manifest's failure, or the signature's.
struct SignedFetchError {
  bool of_signature = false;
  NetError error;

  // The reason the update check lists: "bad_url", "http_503", "sig http_404", "sig not utf-8", ...
  std::string text() const;
  bool operator==(const SignedFetchError&) const = default;
};

struct SignedFetchResult {
  std::size_t index = 0;
  std::expected<SignedManifest, SignedFetchError> body;
};

// What makes a probe's body a usable manifest: one JSON object with a string `version`. Nothing
// else is read, nothing verified.
bool usable_manifest(std::string_view body);

// Every fetch here notes the servers' Date headers in `offsets`.

// Probe of one built-in manifest URL, directly (no proxy at all) or through `proxy`.
ProbeResult fetch_json_manifest(const std::string& url, const std::optional<std::string>& proxy, std::size_t index,
                                const ClientEnv& env, ClockOffsets& offsets);

// The manifest and "<path>.sig" on one client at the same time, on the given route only.
SignedFetchResult fetch_direct_and_tunnel(const std::string& url, const std::optional<std::string>& proxy,
                                          std::size_t index, const ClientEnv& env, ClockOffsets& offsets);

// One GET of a manifest fetch on a prepared client: the body up to kManifestLimit, or a network
// failure, the status or too_large.
std::expected<std::string, NetError> fetch_body_limited(const Client& client, const std::string& url,
                                                        ClockOffsets& offsets);

// One GET for the updater's own client: the manifest re-fetch and the package download.
struct GetRequest {
  std::string url;
  std::optional<std::string> proxy;  // none: no proxy at all
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};
  std::optional<std::size_t> limit;  // none: no body limit
  ClientEnv env;                     // tests: loopback names, their own certificate authority
};

// Called for every chunk received: its length and the length the server announced, if any.
using ChunkSink = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// The whole body, or a network failure, the status, too_large or bad_url.
std::expected<std::string, NetError> http_get(const GetRequest& request, ClockOffsets& offsets,
                                              const ChunkSink& on_chunk = {});

}  // namespace net
