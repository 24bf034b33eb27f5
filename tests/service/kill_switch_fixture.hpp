/*
 * Builds a ServiceState whose kill-switch surroundings are under the test's control. A test
 * arranges files, interfaces and the tunnel through the helpers, runs service code on state_, and
 * then reads the committed filters, the log, the saved file, hyperv_ and sleeps_. Several of the
 * fakes are also kept as members, so that a test can inject faults or count calls. The clock moves
 * only when the service sleeps or a test advances it.
 */
#pragma once
// A service state with every kill-switch facility a test can see and fault: the in-process filter
// engine behind a call counter, simulated interfaces and services under a temporary platform
// root, the recording file seam, a manual clock that the sleeping seam moves, and a recorder in
// place of the Hyper-V worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/faulty_files.hpp"
#include "platform/base/windows_paths.hpp"
#include "service/control/kill_switch.hpp"
#include "service/control/kill_switch_file.hpp"
#include "service/service_state_fixture.hpp"
#include "service/state/service_state.hpp"
#include "service/step_sleeper.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// A saved kill switch as the service writes it, for the file and restore tests.
inline constexpr std::string_view kSavedKillSwitchExample =
    R"({"allowLan":true,"allowDns":[],"strict":false,"clientExe":null,"tick":5000,"lanVpns":["radmin"]})";

inline ip::Address address(std::string_view text) { return *ip::parse_address(text); }

// Records the kill switch's Hyper-V requests in the test's list.
class RecordingHyperV final : public svc_state::HyperVRequests {
 public:
  // Keeps a reference, so the list must outlive this object.
  explicit RecordingHyperV(std::vector<bool>& asked) : asked_(asked) {}
  void want_block(bool block) override { asked_.push_back(block); }

 private:
  std::vector<bool>& asked_;
};

// Forwards to the in-process engine and counts the calls.
class CountingFirewall final : public platform::Firewall {
 public:
  explicit CountingFirewall(platform::InProcessFirewall& inner) : inner_(inner) {}
  // Raised before a call is forwarded, so calls that the engine refuses count too. It is atomic,
  // so several threads may add to it while a test reads it.
  std::atomic<int> calls{0};

  std::uint32_t engine_open(const platform::FwpSessionSpec& s, platform::FwpEngineHandle& e) override {
    ++calls;
    return inner_.engine_open(s, e);
  }
  std::uint32_t engine_close(platform::FwpEngineHandle e) override {
    ++calls;
    return inner_.engine_close(e);
  }
  std::uint32_t sublayer_add(platform::FwpEngineHandle e, const platform::FwpSublayer& s) override {
    ++calls;
    return inner_.sublayer_add(e, s);
  }
  std::uint32_t sublayer_get_by_key(platform::FwpEngineHandle e, const platform::Guid& k,
                                    platform::FwpSublayer& s) override {
    ++calls;
    return inner_.sublayer_get_by_key(e, k, s);
  }
  std::uint32_t transaction_begin(platform::FwpEngineHandle e) override {
    ++calls;
    return inner_.transaction_begin(e);
  }
  std::uint32_t transaction_commit(platform::FwpEngineHandle e) override {
    ++calls;
    return inner_.transaction_commit(e);
  }
  std::uint32_t transaction_abort(platform::FwpEngineHandle e) override {
    ++calls;
    return inner_.transaction_abort(e);
  }
  std::uint32_t filter_add(platform::FwpEngineHandle e, const platform::FwpFilter& f, std::uint64_t& id) override {
    ++calls;
    return inner_.filter_add(e, f, id);
  }
  std::uint32_t filter_delete_by_id(platform::FwpEngineHandle e, std::uint64_t id) override {
    ++calls;
    return inner_.filter_delete_by_id(e, id);
  }
  std::uint32_t filter_get_by_id(platform::FwpEngineHandle e, std::uint64_t id, platform::FwpFilter& f) override {
    ++calls;
    return inner_.filter_get_by_id(e, id, f);
  }
  std::uint32_t app_id_from_file_name(std::string_view path, platform::FwpAppId& id) override {
    ++calls;
    return inner_.app_id_from_file_name(path, id);
  }
  // Left out of the count, which therefore covers requests to the engine but not the release of an
  // app id.
  void free_app_id(platform::FwpAppId& id) override { inner_.free_app_id(id); }

 private:
  platform::InProcessFirewall& inner_;
};

inline constexpr std::string_view kInstallDir = R"(C:\Program Files\Q58 VPN)";
// run_file() spells out the same directory below drive_root(), so the two must change together.
inline constexpr std::string_view kRunDir = R"(C:\ProgramData\Q58 VPN\run)";

class KillSwitchService : public ::testing::Test {
 protected:
  KillSwitchService() {
    give_program_facilities(state_);
    std::filesystem::create_directories(dir_ / "drive/ProgramData");
    platform::InterfaceTableOptions simulated;
    // Keeps the host's own interfaces out, so that results do not depend on the machine running
    // the tests.
    simulated.include_system = false;
    state_.paths = {std::string(kInstallDir), std::string(kInstallDir) + R"(\cores)", std::string(kRunDir),
                    {.drive_root = drive_root()}};
    state_.clock = clock_;
    state_.firewall = counting_;
    state_.interfaces = std::make_shared<platform::SystemInterfaceTable>(root(), simulated);
    state_.services = std::make_shared<platform::FileServiceManager>(root());
    state_.files = files_;
    state_.hyperv = std::make_shared<RecordingHyperV>(hyperv_);
    state_.process_images = std::make_shared<svc_state::SystemProcessImages>();
    state_.sleep = std::make_shared<test_support::StepSleeper>([this](std::chrono::milliseconds ms) {
      // The order matters to hooks: the sleep is already listed and the clock already moved when
      // on_sleep_ runs, so a hook can tell from sleeps_.size() which sleep it is in.
      sleeps_.push_back(ms);
      clock_->advance_ms(ms.count());
      if (on_sleep_) on_sleep_();
      return true;
    });
  }

  std::filesystem::path root() const { return dir_ / "platform"; }
  std::filesystem::path drive_root() const { return dir_ / "drive"; }
  std::filesystem::path run_file(std::string_view name) const { return dir_ / "drive/ProgramData/Q58 VPN/run" / name; }
  void write_saved(std::string_view text) {
    // The path from run_file("") ends in a separator, so its parent is the run directory itself.
    // The constructor makes only ProgramData.
    std::filesystem::create_directories(run_file("").parent_path());
    std::ofstream(run_file("killswitch.json"), std::ios::binary) << text;
  }
  std::optional<std::string> read_saved() const {
    std::ifstream in(run_file("killswitch.json"), std::ios::binary);
    // No file gives nullopt, while an empty file gives an empty string, so a test can tell the two
    // apart.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Takes a path as the service spells it and creates the file below drive_root(). MZ is how a
  // Windows executable begins.
  void touch(std::string_view windows_path) {
    auto native = platform::native_path(drive_root(), windows_path);
    ASSERT_TRUE(native);
    std::filesystem::create_directories(native->parent_path());
    std::ofstream(*native) << "MZ";
  }
  void add_tunnel() {
    ASSERT_TRUE(platform::add_simulated_interface(
        root(), {"Q58", "Q58 Tunnel", kTunnelLuid, 40, platform::kIfTypePropVirtual, false}));
  }
  void remove_tunnel() { ASSERT_TRUE(platform::remove_simulated_interface(root(), "Q58")); }

  std::vector<std::string> log() { return svc_state::snapshot_log_ring(state_.events); }
  // The rule names of the committed filters, in order.
  std::vector<std::string> rules() const {
    std::vector<std::string> out;
    // Drops the first five characters of each display name; a name shorter than that would throw
    // std::out_of_range. Reading fw_ directly leaves the call count alone.
    for (const auto& r : fw_.filters()) out.push_back(r.filter.display_name.substr(5));
    return out;
  }
  bool has_rule(std::string_view rule) const {
    for (const auto& r : rules())
      if (r == rule) return true;
    return false;
  }

  // Turns the kill switch on as a request would, without tunnel.
  void turn_on(svc_state::SavedKillSwitch saved = {}) {
    // The lock is held until turn_on returns, so call this without holding it. A failed ASSERT
    // ends only this helper, not the test that called it.
    auto ks = state_.kill_switch.lock();
    auto applied = svc_control::apply_kill_switch(state_, *ks, saved, std::nullopt, false);
    ASSERT_TRUE(applied) << applied.error().message;
  }

  // Made from the same type and the same 40 that add_tunnel passes; the two places must agree for
  // this LUID to mean the simulated tunnel.
  static constexpr std::uint64_t kTunnelLuid = platform::make_luid(platform::kIfTypePropVirtual, 40);

  TempDir dir_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'765'000'000'000, 60'000);
  platform::InProcessFirewall fw_{drive_root()};
  std::shared_ptr<CountingFirewall> counting_ = std::make_shared<CountingFirewall>(fw_);
  std::shared_ptr<fakes::FaultyFiles> files_ = std::make_shared<fakes::FaultyFiles>();
  std::vector<bool> hyperv_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
  // Declared last and so destroyed first, while fw_, hyperv_ and the other members that its fakes
  // refer to still exist.
  svc_state::ServiceState state_;
};

}  // namespace test_support
