#pragma once
// Our updater plug-in, the part of the framework that the update check hands a verified manifest
// to: it fetches the manifest once more from one endpoint, reads the installer's location, and for
// the installation downloads the package, verifies it with the same minisign key, runs the
// passive installer and restarts the program.
//
// A manifest names the installer either under `platforms` ("windows-x86_64-nsis", else
// "windows-x86_64") or with `url` and `signature` at its top level. `signature` is the base64 of
// a minisign signature text of the package whose trusted comment carries the field
// "version:<version>" (fields separated by tabs or spaces), the version as the manifest writes
// it without its leading "v" characters.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "desktop/updater/update_net.hpp"
#include "desktop/updater/updater_state.hpp"

namespace updater {

// Writes `content` over `file`; a failure is left unreported (the marker files it writes only
// spare a repeated notice).
void write_quietly(const std::filesystem::path& file, std::string_view content);

inline constexpr std::string_view kPlatformName = "windows-x86_64-nsis";
inline constexpr std::string_view kPlatformFallbackName = "windows-x86_64";

// Decides whether the remote release is taken: arguments are the running version and the remote
// version as the plug-in writes it.
using VersionComparator = std::function<bool(std::string_view running, std::string_view remote)>;

// Verifies `bytes` with the base64 key and signature texts: each is trimmed, decoded and must be
// UTF-8 (bad_key, bad_signature), then goes to `verify`. Answers the trusted comment.
// The net's minisign check as a verify function.
MinisignVerify minisign_of(const UpdaterNet& net);

std::expected<std::string, MinisignFailure> verify_signed(const MinisignVerify& verify, std::string_view key_base64,
                                                          std::string_view signature_base64, std::string_view bytes);

// The HTTP client's limits.
struct ClientLimits {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds request{0};
};
using ClientConfigHook = std::function<void(ClientLimits&)>;

struct PluginConfig {
  std::string endpoint;  // placeholders still in it
  Route proxy;           // none: no proxy at all, the system proxy off too
  std::chrono::milliseconds timeout{15000};
  ClientConfigHook client_hook;
  std::function<void()> before_exit;
  VersionComparator comparator;
};

// The check's client hook: connect within 10 s, a whole request within 30 s.
void client_config_hook(ClientLimits& limits);

// Accepts the remote release exactly when its text equals `chosen` and it is above the running
// version in semantic-version order.
VersionComparator verified_version_comparator(std::string chosen);

// The text with the updater's placeholders filled: current_version (every "+" as "%2B"), target
// "windows", arch "x86_64", bundle_type "nsis"; for each name its "%7B%7B…%7D%7D" form first,
// then its "{{…}}" form.
std::string replace_placeholders(std::string text, std::string_view running_version);

// The configured updater; the error says what is wrong with the configuration.
struct ConfiguredUpdater {
  PluginConfig config;
  std::string running_version;
  std::string public_key;
};
std::expected<ConfiguredUpdater, UpdateError> configure(PluginConfig config, std::string running_version,
                                                        std::string public_key);

// An update the plug-in found.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  json::Value raw_manifest;
  std::string installer_url;
  std::string installer_signature;
};

// Fetches the endpoint again (through the route of the configuration) and reads it; none when the
// comparator refuses the release. Blocks: run it on the blocking pool.
std::expected<std::optional<FoundUpdate>, UpdateError> check(const UpdaterNet& net, const ConfiguredUpdater& updater);

// A failed download: `signature` is set when the package's signature or the key could not be read,
// the signature does not verify, or its trusted comment names no or another version.
struct DownloadError {
  bool signature = false;
  std::string text;
};

// Downloads the pending update's package on `route` (none: direct) and verifies it with `key`.
// `on_chunk` hears each chunk's length and the announced total. Blocks.
std::expected<std::string, DownloadError> download(const UpdaterNet& net, const PendingUpdate& update,
                                                   const Route& route, std::string_view key,
                                                   const net::ChunkSink& on_chunk);

// Runs `before_exit`, then the passive installer; the error is the installer's text.
std::expected<void, UpdateError> install(PassiveInstaller& installer, const PendingUpdate& update,
                                         const std::string& package, const std::function<void()>& before_exit);

// The framework's restart: the event loop ends through the run-loop exit handling, then the same
// executable starts again.
void restart(lib::AppHandle& app);

}  // namespace updater
