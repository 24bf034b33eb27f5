#pragma once
// After a TUN connection is up: do ordinary programs bypass the tunnel? Run once per supervised
// connection, a few seconds after it starts, and only while that connection is still the
// current one; the answer goes to the log, a leak also to a toast.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/connect_run.hpp"
#include "desktop/net/exit_probes.hpp"

namespace lib {
class AppHandleCell;
}
namespace state {
struct AppState;
}

namespace engine {

inline constexpr std::chrono::milliseconds kLeakCheckDelay{5'000};

struct LeakCheckEnv {
  std::shared_ptr<RunPause> pause;  // the wait before the check; always set
  // The comparison itself; the program's is net::detect_tunnel_leak.
  std::function<boost::asio::awaitable<net::LeakResult>()> detect;
  const lib::AppHandleCell* handles = nullptr;  // the leak's toast; always set
};

// Waits 5 s, then compares unless the connection generation moved on. A skipped comparison is
// logged whatever happened meanwhile; its outcome only while `generation` is still current.
boost::asio::awaitable<void> check_leak(std::shared_ptr<state::AppState> state, std::uint64_t generation,
                                        LeakCheckEnv env);

}  // namespace engine
