/*
 * Carries an update from its endpoint to the installer in steps the caller runs in order:
 * configure, check, download, install, restart. configure refuses settings that check could not
 * work with; check fetches the manifest, picks this platform's installer and lets the comparator
 * decide. download takes a PendingUpdate and returns the package bytes once their signature
 * verifies and its trusted comment names the update's version; install then hands those bytes to
 * PassiveInstaller. Failures travel back as error values with a text. The state kept between calls
 * is PassiveInstaller's, behind its mutex.
 */
#include "desktop/updater/update_plugin.hpp"

#include <algorithm>
#include <fstream>
#include <utility>

#include "core/base/codec.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/checks/manifest.hpp"
#include "desktop/state/lib.hpp"

namespace updater {

// Opening empties the file first. If it cannot be opened, the stream is in a failed state and the
// write does nothing, without an exception.
void write_quietly(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

namespace {

using namespace std::chrono_literals;

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A member of another type counts as missing. The pointer leads into `object`, so it holds only
// while that value lives unchanged.
const json::Value* string_member(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

struct Installer {
  std::string url;
  std::string signature;
};

std::optional<Installer> installer_of(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto* url = string_member(entry, "url");
  const auto* signature = string_member(entry, "signature");
  if (!url || !signature) return std::nullopt;
  return Installer{url->get<std::string>(), signature->get<std::string>()};
}

// Our platform's entry under `platforms`, else the top-level one.
std::optional<Installer> find_installer(const json::Value& manifest) {
  const auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && platforms->is_object()) {
    for (std::string_view name : {kPlatformName, kPlatformFallbackName}) {
      const auto entry = platforms->find(name);
      // The first name present decides, even when its entry is incomplete: a "windows-x86_64-nsis"
      // entry without a signature gives none, although a "windows-x86_64" beside it may be
      // complete. The top level is read only when neither name exists.
      if (entry != platforms->end()) return installer_of(*entry);
    }
  }
  return installer_of(manifest);
}

// Compares whole fields, so a comment with "version:1.2.0-beta" does not name 1.2.0, as a
// substring search would have it. Two separators in a row give an empty field, which cannot match.
bool names_version(std::string_view trusted_comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    const std::size_t end = trusted_comment.find_first_of(" \t", at);
    const std::string_view field = trusted_comment.substr(at, end == std::string_view::npos ? end : end - at);
    if (field == wanted) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

// The returned function keeps a reference to `net`, which must outlive it.
MinisignVerify minisign_of(const UpdaterNet& net) {
  return [&net](std::string_view key, std::string_view signature, std::string_view bytes) {
    return net.verify_minisign(key, signature, bytes);
  };
}

std::expected<std::string, MinisignFailure> verify_signed(const MinisignVerify& verify, std::string_view key_base64,
                                                          std::string_view signature_base64, std::string_view bytes) {
  const auto key = codec::decode_base64_lenient(text::trim(key_base64));
  // The key is judged before the signature, so when neither can be read the answer is bad_key.
  if (!key || !codec::is_valid_utf8(*key)) return std::unexpected(MinisignFailure::bad_key);
  const auto signature = codec::decode_base64_lenient(text::trim(signature_base64));
  if (!signature || !codec::is_valid_utf8(*signature)) return std::unexpected(MinisignFailure::bad_signature);
  // Calling an empty std::function would throw; it is answered as a mismatch instead, so a missing
  // check refuses the bytes.
  if (!verify) return std::unexpected(MinisignFailure::mismatch);
  return verify(*key, *signature, bytes);
}

void client_config_hook(ClientLimits& limits) {
  limits.connect = 10s;
  limits.request = 30s;
}

// `chosen` must come without a leading "v", since check strips that from the remote text before
// asking. With "1.3.0" chosen and "1.2.0" running, "1.3.0" is taken and "1.4.0" refused for its
// different text; with "1.3.0" already running, "1.3.0" is refused as not above it.
VersionComparator verified_version_comparator(std::string chosen) {
  return [chosen = std::move(chosen)](std::string_view running, std::string_view remote) {
    return remote == chosen && manifest::compare_versions(remote, running) > 0;
  };
}

std::string replace_placeholders(std::string text, std::string_view running_version) {
  std::string version(running_version);
  // A bare "+" in a URL query is commonly read as a space, so "1.2.0+5" goes in as "1.2.0%2B5".
  // `pairs` holds views into `version`, which must not change after this.
  replace_all(version, "+", "%2B");
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"current_version", version}, {"target", "windows"}, {"arch", "x86_64"}, {"bundle_type", "nsis"}};
  for (const auto& [name, value] : pairs) {
    replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
    replace_all(text, "{{" + std::string(name) + "}}", value);
  }
  return text;
}

std::expected<ConfiguredUpdater, UpdateError> configure(PluginConfig config, std::string running_version,
                                                        std::string public_key) {
  // Trimming serves this test alone; the endpoint is stored as given.
  if (text::trim(config.endpoint).empty()) return std::unexpected(UpdateError{"the updater has no endpoint"});
  // check calls the comparator without testing it, and an empty std::function would throw there.
  // An empty client_hook is fine, as check tests for it.
  if (!config.comparator) return std::unexpected(UpdateError{"the updater has no version comparator"});
  return ConfiguredUpdater{std::move(config), std::move(running_version), std::move(public_key)};
}

std::expected<std::optional<FoundUpdate>, UpdateError> check(const UpdaterNet& net, const ConfiguredUpdater& updater) {
  const PluginConfig& config = updater.config;
  // The plug-in's own time-out bounds whatever the client hook allows.
  ClientLimits limits{config.timeout, config.timeout};
  // With the default time-out of 15 s and client_config_hook, connecting gets min(10, 15) = 10 s
  // and the request min(30, 15) = 15 s. Without a hook both get 15 s.
  if (config.client_hook) config.client_hook(limits);
  const net::GetRequest request{.url = replace_placeholders(config.endpoint, updater.running_version),
                                .proxy = config.proxy,
                                .connect_timeout = std::min(limits.connect, config.timeout),
                                .request_timeout = std::min(limits.request, config.timeout),
                                .limit = net::kManifestLimit,
                                .env = {}};
  auto body = net.get(request, {});
  if (!body) return std::unexpected(UpdateError{body.error().text()});
  auto manifest = json::parse_value(*body);
  if (!manifest || !manifest->is_object())
    return std::unexpected(UpdateError{"the update manifest is not a JSON object"});
  const auto* version = string_member(*manifest, "version");
  if (!version) return std::unexpected(UpdateError{"the update manifest has no version"});
  const std::string version_text(manifest::without_leading_v(version->get_ref<const std::string&>()));
  if (!manifest::parse_version(version_text))
    return std::unexpected(UpdateError{"the update manifest's version is not valid"});
  // Looked up before the comparator is asked, so a manifest without a usable installer is an error
  // even when its version would be refused.
  auto installer = find_installer(*manifest);
  if (!installer)
    return std::unexpected(UpdateError{"the update manifest names no installer for " + std::string(kPlatformName)});
  // A refused release is a success holding an empty optional, which keeps "nothing to take" apart
  // from a failed check.
  if (!config.comparator(updater.running_version, version_text)) return std::optional<FoundUpdate>{};
  FoundUpdate found{.version = version_text,
                    .notes = std::nullopt,
                    .raw_manifest = *manifest,
                    .installer_url = std::move(installer->url),
                    .installer_signature = std::move(installer->signature)};
  if (const auto* notes = string_member(*manifest, "notes")) found.notes = notes->get<std::string>();
  return std::optional<FoundUpdate>(std::move(found));
}

std::expected<std::string, DownloadError> download(const UpdaterNet& net, const PendingUpdate& update,
                                                   const Route& route, std::string_view key,
                                                   const net::ChunkSink& on_chunk) {
  ClientLimits limits;
  client_config_hook(limits);
  const net::GetRequest request{.url = update.installer_url,
                                .proxy = route,
                                .connect_timeout = limits.connect,
                                .request_timeout = limits.request,
                                .limit = std::nullopt,
                                .env = {}};
  auto package = net.get(request, on_chunk);
  if (!package) return std::unexpected(DownloadError{false, package.error().text()});
  // Verification needs the whole package, so `on_chunk` may have reported full progress for bytes
  // that are refused here.
  const auto comment = verify_signed(minisign_of(net), key, update.installer_signature, *package);
  if (!comment) {
    switch (comment.error()) {
      case MinisignFailure::bad_key: return std::unexpected(DownloadError{true, "the update key cannot be read"});
      case MinisignFailure::bad_signature:
        return std::unexpected(DownloadError{true, "the update package's signature cannot be read"});
      case MinisignFailure::mismatch: break;
    }
    return std::unexpected(DownloadError{true, "the update package's signature does not verify"});
  }
  // A valid signature alone would also fit another release's package signed with the same key; the
  // version field ties these bytes to the release that was found.
  if (!names_version(*comment, update.version))
    return std::unexpected(DownloadError{true, "the update package's signature is not for version " + update.version});
  return std::move(*package);
}

// `before_exit` has already run when the installer reports an error, and nothing here undoes its
// effects. The package is passed on as it is; its signature is checked in download.
std::expected<void, UpdateError> install(PassiveInstaller& installer, const PendingUpdate& update,
                                         const std::string& package, const std::function<void()>& before_exit) {
  if (before_exit) before_exit();
  return installer.run(update.version, package);
}

void restart(lib::AppHandle& app) { app.request_restart(); }

std::expected<void, UpdateError> PassiveInstaller::run(std::string_view version, const std::string& package) {
  std::lock_guard lock(mutex_);
  // A stored failure returns before the run is recorded, and stays in force until set_failure is
  // called with none.
  if (failure_) return std::unexpected(UpdateError{*failure_});
  runs_.push_back({std::string(version), package.size()});
  return {};
}

void PassiveInstaller::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

// Returns a copy made under the lock, so the caller can walk it while other threads call run.
std::vector<PassiveInstaller::Run> PassiveInstaller::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace updater
