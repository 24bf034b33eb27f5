// Any bytes as an update manifest, read where nothing has verified it yet: the reachability
// probe's test of a body, the updater plug-in's reading of a re-fetched manifest, and the
// unwrapping of a detached signature before minisign sees it. Nothing may crash, and the readers
// must agree: a manifest the plug-in takes is one the probe counts as usable, its version
// parses, and its JSON equals the body's read on its own (the update check compares it with the
// verified one, and a manifest equal to itself must pass).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/reader.hpp"
#include "core/checks/manifest.hpp"
#include "core/import/subscription/json_equal.hpp"
#include "desktop/net/manifest_fetch.hpp"
#include "desktop/updater/update_plugin.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The base64 of a two-line public-key text: it unwraps, and the stand-in verifier decides.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUF"
    "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";

// The network of the plug-in's re-fetch: every GET answers the fuzzer's bytes.
class BodyNet final : public updater::UpdaterNet {
 public:
  explicit BodyNet(std::string_view body) : body_(body) {}
  net::ProbeResult probe(const std::string&, const std::optional<std::string>&, std::size_t index) const override {
    return {.index = index, .elapsed_ms = std::nullopt};
  }
  net::SignedFetchResult signed_fetch(const std::string&, const std::optional<std::string>&,
                                      std::size_t index) const override {
    return {index, std::unexpected(net::SignedFetchError{false, net::net_message("unused")})};
  }
  std::expected<std::string, net::NetError> get(const net::GetRequest&, const net::ChunkSink&) const override {
    return std::string(body_);
  }
  std::expected<std::string, updater::MinisignFailure> verify_minisign(std::string_view, std::string_view,
                                                                       std::string_view) const override {
    return std::unexpected(updater::MinisignFailure::mismatch);
  }
  std::optional<std::string> engine_proxy_url() const override { return std::nullopt; }
  bool token_is_limited() const override { return false; }

 private:
  std::string_view body_;
};

void check_plugin(const BodyNet& net, std::string_view body, bool usable, bool take) {
  updater::PluginConfig config;
  config.endpoint = "https://updates.example.test/{{target}}/{{arch}}/{{current_version}}/latest.json";
  config.comparator = [take](std::string_view, std::string_view) { return take; };
  const auto configured = updater::configure(std::move(config), "0.3.10", std::string(kKey));
  check(configured.has_value());
  const auto found = updater::check(net, *configured);
  if (!found) return;
  check(usable);
  check(found->has_value() == take);
  if (!*found) return;
  const updater::FoundUpdate& update = **found;
  check(manifest::parse_version(update.version).has_value());
  check(!update.version.starts_with('v'));
  const auto parsed = json::parse_value(body);
  check(parsed.has_value() && subscription::json_values_equal(*parsed, update.raw_manifest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool usable = net::usable_manifest(body);
  const BodyNet net(body);
  check_plugin(net, body, usable, true);
  check_plugin(net, body, usable, false);

  // The same bytes as a detached signature: the key unwraps, so only the signature can be refused.
  bool verified = false;
  const auto signed_result = updater::verify_signed(
      [&](std::string_view key, std::string_view signature,
          std::string_view bytes) -> std::expected<std::string, updater::MinisignFailure> {
        check(!key.empty() && bytes == "manifest");
        (void)signature;
        verified = true;
        return std::unexpected(updater::MinisignFailure::mismatch);
      },
      kKey, body, "manifest");
  check(!signed_result);
  check(signed_result.error() != updater::MinisignFailure::bad_key);
  check(verified == (signed_result.error() == updater::MinisignFailure::mismatch));
  return 0;
}
