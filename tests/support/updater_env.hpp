/*
 * The environment's constructor wires a manual clock, the fake network and the recording objects
 * into one set of updater services and registers them with the app handle. A test scripts answers
 * with serve(), often from manifest_json(), then calls check(), which runs the updater's own check
 * on the runtime and blocks until the result comes through a promise. What the check did is read
 * back afterwards from the recorded notices, sounds, events and log. The services point into the
 * environment, so the runtime has to be joined before its members go.
 */
#pragma once
// A command environment with the updater registered over a scripted network: the fake network and
// minisign, a key "k", the running version 0.3.10, two built-in manifest URLs, recorded notices,
// sounds, installer, shell and window, and the wall clock at 1700000000000 ms.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/updater/update_check.hpp"
#include "desktop/updater/update_install.hpp"
#include "fakes/fake_update_net.hpp"
#include "fakes/recording_window_control.hpp"
#include "platform/base/clock.hpp"
#include "platform/shell/shell.hpp"
#include "support/command_env.hpp"
#include "support/stop_unless.hpp"

namespace tests {

// The answer's text, for failure messages.
inline std::string answer_text(const invoke::Answer& answer) { return answer ? *answer : "error: " + answer.error(); }

inline constexpr std::string_view kCdn1 = "https://cdn1.example/app/update/cdn1/latest.json";
inline constexpr std::string_view kCdn2 = "https://cdn2.example/app/update/cdn2/latest.json";
// In UTC this is 14 November 2023, so a manifest from manifest_json(), which expires in 2030, is
// still current by this clock.
inline constexpr std::int64_t kNowMs = 1700000000000;

// Notices and sounds recorded, the executable at /opt/q58/tarvel_vpn (or a scripted failure),
// process 4242.
class RecordingUpdaterSystem final : public updater::UpdaterSystem {
 public:
  void show_notification(std::string body) const override {
    std::lock_guard lock(mutex_);
    notifications_.push_back(std::move(body));
  }
  void play_event_sound(int sound) const override {
    std::lock_guard lock(mutex_);
    sounds_.push_back(sound);
  }
  std::expected<std::filesystem::path, platform::SysError> executable_path() const override {
    std::lock_guard lock(mutex_);
    return executable;
  }
  std::uint32_t process_id() const override { return 4242u; }

  // Returns a copy made under the lock, so a test can go through it while the updater records
  // more.
  std::vector<std::string> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  std::vector<int> sounds() const {
    std::lock_guard lock(mutex_);
    return sounds_;
  }

  // Set before the services are used.
  std::expected<std::filesystem::path, platform::SysError> executable = std::filesystem::path("/opt/q58/tarvel_vpn");

 private:
  // Mutable, like the two lists, because the overrides that record are const.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> notifications_;
  mutable std::vector<int> sounds_;
};

struct UpdaterTestEnv : CommandEnv {
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNowMs);
  fakes::FakeUpdateNet fake;
  platform::Shell shell;
  std::shared_ptr<updater::UpdaterState> updater = std::make_shared<updater::UpdaterState>();
  std::shared_ptr<updater::UpdaterServices> services = std::make_shared<updater::UpdaterServices>();
  std::shared_ptr<fakes::RecordingWindowControl> window = std::make_shared<fakes::RecordingWindowControl>();
  std::shared_ptr<RecordingUpdaterSystem> system = std::make_shared<RecordingUpdaterSystem>();

  UpdaterTestEnv() {
    // Replaces the runtime state with one on the manual clock; log_texts() and clear_log() work on
    // this one's ring.
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    services->net = fake.net();
    services->public_key = fakes::fake_key("k");
    services->running_version = "0.3.10";
    services->builtin_urls = {std::string(kCdn1), std::string(kCdn2)};
    services->system = system;
    services->installer = std::make_shared<updater::PassiveInstaller>();
    // A plain pointer to a member: the services do not keep the shell alive.
    services->shell = &shell;
    services->sleeper = std::make_shared<net::TimerSleeper>();
    handle->manage(updater);
    handle->manage(services);
    // The explicit type registers the window under its interface, while `window` keeps the
    // recording type for the test to inspect.
    handle->manage<state::WindowControl>(window);
  }

  // The runtime belongs to the base, which is destroyed after this struct's members. Joining here
  // ends its work while the shell, the fake network and the rest still exist.
  ~UpdaterTestEnv() { rt.join(); }

  updater::UpdaterEnv env() { return *updater::updater_env(context()); }

  // Runs the check on the runtime and waits for its answer.
  updater::CheckResult check(bool cdn_only = false, bool quiet = false) {
    auto done = std::make_shared<std::promise<updater::CheckResult>>();
    // The lambda captures nothing: parameters are copied into the coroutine's frame, whereas
    // captures would die with the lambda object at the end of this statement.
    rt.spawn([](updater::UpdaterEnv env, bool cdn_only, bool quiet,
                std::shared_ptr<std::promise<updater::CheckResult>> done) -> runtime::Task<void> {
      auto checking = updater::check_for_update(std::move(env), cdn_only, quiet);
      done->set_value(co_await std::move(checking));
    }(env(), cdn_only, quiet, done));
    return test_support::get_within(done->get_future());
  }

  std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    // The ring stays locked until the return, so the copied texts are one consistent state.
    auto ring = app->runtime->log_ring.lock();
    for (const auto& entry : *ring) texts.push_back(entry.text);
    return texts;
  }
  void clear_log() { app->runtime->log_ring.lock()->clear(); }
  std::vector<std::string> notifications() { return system->notifications(); }
  std::vector<int> sounds() { return system->sounds(); }
  // The payloads of the events named `name`, in order.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> payloads;
    for (const auto& e : handle->events())
      if (e.name == name) payloads.push_back(e.payload);
    return payloads;
  }

  // A manifest served with a good signature at `url`, optionally only on one route.
  void serve(std::string_view url, std::string manifest, std::optional<std::string> route_key = std::nullopt,
             std::string_view signer = "k") {
    // Signed before the text is moved into the answer. The default signer is the name the
    // constructor's public key is made from.
    auto signature = fakes::fake_sign(signer, manifest);
    // With a route key, the answer is stored under that key alone and `url` is not used.
    fake.signed_answers[route_key.value_or(std::string(url))] = net::SignedManifest{std::move(manifest), signature};
  }
};

// {"app":"com.q58game.vpn","version":…,"expires":"2030-01-01T00:00:00Z", …extra}
inline std::string manifest_json(std::string_view version, std::string_view extra = "") {
  std::string text = R"({"app":"com.q58game.vpn","version":")" + std::string(version) +
                     R"(","expires":"2030-01-01T00:00:00Z","notes":"hi","pub_date":"2026-01-01T00:00:00Z")";
  text += R"(,"platforms":{"windows-x86_64-nsis":{"url":"https://dl.example/setup.exe","signature":"c2ln"}})";
  // `extra` is raw JSON members without a leading comma or outer braces: "a":1 makes the text end
  // in ,"a":1}.
  if (!extra.empty()) {
    text += ",";
    text += extra;
  }
  text += "}";
  return text;
}

}  // namespace tests
