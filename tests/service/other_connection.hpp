#pragma once
// A request of another pipe connection, sent from a test's hook at the moment the hook stands
// for. When nobody holds the engine lock there, the request runs at once, inside that moment;
// when the hook's caller holds it, the request runs on a thread of its own and waits for the
// lock as a second connection would. Either way the test then sees where the request landed.
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "service/state/service_state.hpp"

namespace test_support {

class OtherConnection {
 public:
  explicit OtherConnection(svc_state::ServiceState& state) : state_(state) {}
  ~OtherConnection() { join(); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  void run(std::function<void()> request) {
    // Asked from another thread: a try of the holder itself would tell nothing.
    bool free = false;
    std::thread([&] { free = state_.engine.try_lock().has_value(); }).join();
    if (free) return request();
    waiting_.emplace_back(std::move(request));
  }
  // Waits for the requests that had to wait for the lock.
  void join() {
    for (std::thread& t : waiting_) t.join();
    waiting_.clear();
  }

 private:
  svc_state::ServiceState& state_;
  std::vector<std::thread> waiting_;
};

}  // namespace test_support
