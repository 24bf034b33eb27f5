/*
 * Binds the updater's two outside interfaces to the real modules and bundles them into one
 * `UpdaterServices`. A caller first builds the network side with `program_updater_net`, then
 * passes it to `program_updater_services`, which adds the key, version, manifest URLs, system
 * calls and installer. The network calls share one client environment and one set of clock
 * offsets. Signature checks go through the free function `verify_minisign_texts`, which can also
 * be used without a network object.
 */
#include "desktop/updater/update_net.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/checks/manifest.hpp"
#include "desktop/engine/engine_sound.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/model/updater_key.hpp"
#include "desktop/net/minisign.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/state/notify.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/token.hpp"

namespace updater {

// Parses the key, then the signature, and verifies last, so the failure names the first step that
// did not succeed: with both texts unreadable the answer is `bad_key`. The trusted comment is
// handed out only after verification has passed; callers never receive it from a signature that
// did not match.
std::expected<std::string, MinisignFailure> verify_minisign_texts(std::string_view key_text,
                                                                  std::string_view signature_text,
                                                                  std::string_view bytes) {
  const auto key = minisign::read_public_key(key_text);
  if (!key) return std::unexpected(MinisignFailure::bad_key);
  const auto signature = minisign::read_signature(signature_text);
  if (!signature) return std::unexpected(MinisignFailure::bad_signature);
  if (!minisign::verify(*key, *signature, bytes)) return std::unexpected(MinisignFailure::mismatch);
  return signature->trusted_comment;
}

namespace {

// Its methods are const and add no locking of their own. The `ClockOffsets` object is still
// changeable through the shared pointer, so what one request learns about a server's clock is
// there for the next. `offsets` must not be null, since the fetches dereference it unchecked.
class ProgramUpdaterNet final : public UpdaterNet {
 public:
  ProgramUpdaterNet(platform::MachineOptions machine, net::ClientEnv env, std::shared_ptr<net::ClockOffsets> offsets,
                    std::function<std::optional<std::string>()> engine_proxy_url)
      : machine_(std::move(machine)),
        env_(std::move(env)),
        offsets_(std::move(offsets)),
        engine_proxy_url_(std::move(engine_proxy_url)) {}

  net::ProbeResult probe(const std::string& url, const std::optional<std::string>& proxy,
                         std::size_t index) const override {
    return net::fetch_json_manifest(url, proxy, index, env_, *offsets_);
  }
  net::SignedFetchResult signed_fetch(const std::string& url, const std::optional<std::string>& proxy,
                                      std::size_t index) const override {
    return net::fetch_direct_and_tunnel(url, proxy, index, env_, *offsets_);
  }
  std::expected<std::string, net::NetError> get(const net::GetRequest& request,
                                                const net::ChunkSink& on_chunk) const override {
    // The request is const, so a copy is changed. Whatever `env` the caller filled in is replaced
    // by the program's own, which keeps downloads on the same client settings as the manifest
    // fetches.
    net::GetRequest with_env = request;
    with_env.env = env_;
    return net::http_get(with_env, *offsets_, on_chunk);
  }
  std::expected<std::string, MinisignFailure> verify_minisign(std::string_view key_text,
                                                              std::string_view signature_text,
                                                              std::string_view bytes) const override {
    return verify_minisign_texts(key_text, signature_text, bytes);
  }
  // Asked anew on each call and not cached, because the engine may start, stop or change its proxy
  // between two calls. The function must not be empty: calling an empty `std::function` throws.
  std::optional<std::string> engine_proxy_url() const override { return engine_proxy_url_(); }
  bool token_is_limited() const override {
    // The elevation reader is passed as a callable that borrows `this` for `machine_`, so it must
    // not be kept beyond this call.
    return platform::token_is_limited(platform::Registry::for_platform_root(),
                                      [this] { return platform::process_token_elevation(machine_); });
  }

 private:
  platform::MachineOptions machine_;
  net::ClientEnv env_;
  std::shared_ptr<net::ClockOffsets> offsets_;
  std::function<std::optional<std::string>()> engine_proxy_url_;
};

// The notices and sounds through the handle in `handles`, /proc/self/exe and the process id.
class ProgramUpdaterSystem final : public UpdaterSystem {
 public:
  explicit ProgramUpdaterSystem(const lib::AppHandleCell& handles) : handles_(handles) {}

  void show_notification(std::string body) const override { state::show_notification(handles_, std::move(body)); }
  void play_event_sound(int sound) const override {
    // Without an application handle or its state, as in early start-up, the sound is dropped
    // silently. The pointers obtained here hold both for the length of the call.
    if (const auto app = handles_.get())
      if (const auto state = state::try_app_state(*app)) engine::play_event_sound(*app, *state, sound);
  }
  std::expected<std::filesystem::path, platform::SysError> executable_path() const override {
    // With the `error_code` overload a failed read returns as a value instead of an exception. The
    // number and text are the system's: a missing link gives 2 (ENOENT) and its message.
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(platform::SysError{static_cast<std::uint32_t>(error.value()), error.message()});
    return path;
  }
  std::uint32_t process_id() const override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  // A reference, not a copy: a handle placed in the cell later is seen here, but the cell must
  // outlive these services.
  const lib::AppHandleCell& handles_;
};

}  // namespace

// `machine` is copied into the object, so the caller's may go away afterwards, while `offsets`
// stays shared with the caller.
std::shared_ptr<const UpdaterNet> program_updater_net(const platform::MachineOptions& machine, net::ClientEnv env,
                                                      std::shared_ptr<net::ClockOffsets> offsets,
                                                      std::function<std::optional<std::string>()> engine_proxy_url) {
  return std::make_shared<ProgramUpdaterNet>(machine, std::move(env), std::move(offsets), std::move(engine_proxy_url));
}

// Ownership differs by argument: `net` and `sleeper` are shared, while `shell` and `handles` are
// only borrowed and must outlive the returned record.
std::shared_ptr<UpdaterServices> program_updater_services(std::shared_ptr<const UpdaterNet> net, platform::Shell& shell,
                                                          std::shared_ptr<const net::Sleeper> sleeper,
                                                          const lib::AppHandleCell& handles) {
  auto services = std::make_shared<UpdaterServices>();
  services->net = std::move(net);
  // Copied into an owned string, so the record can be given another key, or a blank one to disable
  // the updater, without touching the embedded text.
  services->public_key = std::string(updater_key::embedded_public_key());
  services->running_version = std::string(app_info::kVersion);
  services->builtin_urls = manifest::update_manifest_urls();
  services->system = std::make_shared<ProgramUpdaterSystem>(handles);
  // Each call makes a fresh installer with no failure set and no recorded runs, so two service
  // records do not influence each other.
  services->installer = std::make_shared<PassiveInstaller>();
  services->shell = &shell;
  services->sleeper = std::move(sleeper);
  return services;
}

}  // namespace updater
