#pragma once
// A system-proxy host over a temporary registry: the real WinINet stand-in and marker files, a
// recording guard starter, and a process table the test fills (which ids run, their start times).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/engine/system_proxy.hpp"
#include "fakes/faulty_files.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

struct ProxyHostEnv {
  static constexpr std::uint32_t kOwnPid = 4242;

  // Answers from the env's `exe` and `running`.
  class Processes final : public engine::ProxyProcesses {
   public:
    explicit Processes(const ProxyHostEnv& env) : env_(env) {}
    std::optional<std::string> own_executable_path() const override { return env_.exe; }
    std::uint32_t own_pid() const override { return kOwnPid; }
    bool alive(std::uint32_t pid) const override { return env_.running.contains(pid); }
    std::optional<std::uint64_t> start_time(std::uint32_t pid) const override {
      auto it = env_.running.find(pid);
      if (it == env_.running.end()) return std::nullopt;
      return it->second;
    }

   private:
    const ProxyHostEnv& env_;
  };

  explicit ProxyHostEnv(bool refuse_breakaway = false) {
    host->registry = registry;
    host->wininet = wininet;
    host->starter = std::make_shared<platform::DetachedStarter>(refuse_breakaway);
    host->files = files;
    host->processes = std::make_shared<Processes>(*this);
  }

  std::filesystem::path run_dir() const { return dir / "data" / "run"; }
  std::filesystem::path marker_path() const { return run_dir() / "sysproxy.owner"; }

  // The LAN connection's flags and server text, as a reader of the options sees them.
  std::uint32_t flags() const {
    auto s = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
    return s ? s->flags : 0xFFFFFFFFu;
  }
  std::optional<engine::ProxySnapshot> settings() const {
    auto s = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
    if (!s) return std::nullopt;
    return *s;
  }
  // Sets all four options (no bypass list).
  void set_proxy(std::uint32_t flags, std::optional<std::string> server,
                 std::optional<std::string> url = std::nullopt) {
    const platform::PerConnOption options[] = {{platform::kPerConnFlags, flags},
                                               {platform::kPerConnProxyServer, std::move(server)},
                                               {platform::kPerConnProxyBypass, std::nullopt},
                                               {platform::kPerConnAutoconfigUrl, std::move(url)}};
    (void)wininet->set_options(options);
  }

  std::optional<platform::RegistryValue> runonce() const {
    auto key =
        platform::open_registry_key(*registry, platform::RootKey::CurrentUser, engine::kRunOnceKey, platform::kKeyRead);
    if (!key) return std::nullopt;
    auto value = platform::read_registry_value(*key, engine::kProxyCleanupValue);
    if (!value) return std::nullopt;
    return *value;
  }

  TempDir dir;
  std::shared_ptr<const platform::Registry> registry = std::make_shared<const platform::Registry>(dir / "registry");
  std::shared_ptr<platform::Wininet> wininet = std::make_shared<platform::Wininet>(registry);
  std::shared_ptr<fakes::FaultyFiles> files = std::make_shared<fakes::FaultyFiles>();
  std::optional<std::string> exe = "C:\\Program Files\\Q58\\tarvel_vpn.exe";
  // Process id to start time (none: unreadable).
  std::map<std::uint32_t, std::optional<std::uint64_t>> running;
  std::shared_ptr<engine::SystemProxyHost> host = std::make_shared<engine::SystemProxyHost>();
};

}  // namespace test_support
