#pragma once
// The system resolver as a test scripts it: per host an answer or an error, optionally held until
// the test releases it; every question is recorded. A host without a script has no address. An
// IPv4 lookup has its own script, else finds the host when its answer holds an IPv4 address, and
// fails with status 2 (no such name) otherwise.
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/ip.hpp"
#include "desktop/net/system_resolver.hpp"
#include "support/gate.hpp"

namespace fakes {

class ScriptedResolver final : public net::SystemResolver {
 public:
  using Answer = std::expected<std::vector<ip::SocketAddress>, std::string>;

  struct Question {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Question&) const = default;
  };

  void answer(const std::string& host, Answer answer) {
    std::lock_guard lock(mutex_);
    scripts_[host] = std::move(answer);
  }
  void ipv4(const std::string& host, std::expected<void, int> outcome) {
    std::lock_guard lock(mutex_);
    ipv4_scripts_[host] = outcome;
  }
  // Every lookup blocks its thread until release(): the answer comes as late as the test wants.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (held_ && !released_) gate_.set_value();
    released_ = true;
  }

  std::vector<Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

  std::vector<std::string> ipv4_questions() const {
    std::lock_guard lock(mutex_);
    return ipv4_questions_;
  }

  std::expected<void, int> find_ipv4(const std::string& host) const override {
    std::expected<void, int> outcome = std::unexpected(2);
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      ipv4_questions_.push_back(host);
      if (auto own = ipv4_scripts_.find(host); own != ipv4_scripts_.end()) {
        outcome = own->second;
      } else if (auto found = scripts_.find(host); found != scripts_.end() && found->second) {
        for (const auto& a : *found->second)
          if (!a.address.v6) outcome = {};
      }
      wait = held_ && !released_;
    }
    if (wait) test_support::pass_gate(opened_);
    return outcome;
  }

  Answer resolve(const std::string& host, std::uint16_t port) const override {
    Answer answer = std::vector<ip::SocketAddress>{};
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      questions_.push_back({host, port});
      if (auto found = scripts_.find(host); found != scripts_.end()) answer = found->second;
      wait = held_ && !released_;
    }
    if (wait) test_support::pass_gate(opened_);
    return answer;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> scripts_;
  mutable std::vector<Question> questions_;
  std::map<std::string, std::expected<void, int>> ipv4_scripts_;
  mutable std::vector<std::string> ipv4_questions_;
  bool held_ = false;
  bool released_ = false;
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
};

}  // namespace fakes
