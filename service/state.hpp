#pragma once
// The one record the service's threads share. Built once at service start (or by the console
// verb) and handed by reference to every thread; each member carries its own lock or is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "service/folders.hpp"
#include "service/log_ring.hpp"

namespace svc {

// How long a running engine outlives the client that started it before the service stops it.
inline constexpr std::chrono::milliseconds kClientGrace{15'000};

struct ServiceState {
  ServicePaths paths;
  // SHA-256 of the sing-box executable this build was made with, lower-case hex; none when the
  // build pins no digest.
  std::optional<std::string> engine_digest;
  std::shared_ptr<const platform::Clock> clock = std::make_shared<platform::SystemClock>();

  LogRing lines;
  LogRing events;

  std::chrono::milliseconds client_grace = kClientGrace;
  std::atomic<bool> stopping{false};
  // The next pipe connection's id; ids start at 1 and are never reused while the service runs.
  std::atomic<std::uint64_t> next_connection{1};
  // Raised by every valid kill_switch request and by a logoff of the owner's session, so a
  // worker can tell that its view of the kill switch is stale.
  std::atomic<std::uint64_t> kill_switch_epoch{0};
  // Set once the filter watchdog has reported lost rules, so it reports them once.
  std::atomic<bool> rules_lost_reported{false};
};

}  // namespace svc
