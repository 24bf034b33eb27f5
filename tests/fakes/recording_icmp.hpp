#pragma once
// ICMP echoes as a test scripts them: per address a result (a failed echo otherwise), optionally
// held until the test releases them; every echo is recorded with its wait, and the most echoes
// under way at one moment is kept.
#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/ip.hpp"
#include "platform/system/icmp.hpp"
#include "support/gate.hpp"

namespace fakes {

class RecordingIcmp final : public platform::IcmpEcho {
 public:
  struct Echo {
    ip::Address to;
    std::uint32_t wait_ms = 0;
    bool operator==(const Echo&) const = default;
  };

  void answer(const ip::Address& to, platform::EchoResult result) {
    std::lock_guard lock(mutex_);
    results_[ip::to_string(to)] = result;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (held_ && !released_) gate_.set_value();
    released_ = true;
  }

  std::vector<Echo> echoes() const {
    std::lock_guard lock(mutex_);
    return echoes_;
  }
  std::size_t under_way() const {
    std::lock_guard lock(mutex_);
    return under_way_;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

  platform::EchoResult echo(const ip::Address& to, std::uint32_t wait_ms) const override {
    platform::EchoResult result;
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      echoes_.push_back({to, wait_ms});
      if (auto found = results_.find(ip::to_string(to)); found != results_.end()) result = found->second;
      ++under_way_;
      most_ = std::max(most_, under_way_);
      wait = held_ && !released_;
    }
    if (wait) test_support::pass_gate(opened_);
    std::lock_guard lock(mutex_);
    --under_way_;
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::EchoResult> results_;
  mutable std::vector<Echo> echoes_;
  mutable std::size_t under_way_ = 0;
  mutable std::size_t most_ = 0;
  bool held_ = false;
  bool released_ = false;
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
};

}  // namespace fakes
