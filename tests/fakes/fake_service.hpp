#pragma once
// A scripted stand-in of the privileged service's pipe: it listens on the pipe's socket on a
// thread of its own, reads every line with the service's own request reader (a line it cannot
// read fails the running test), records the requests of each connection, and answers each `cmd`
// as the test scripted it: an answer, a raw line, silence, a close, each after an optional delay.
// Without a script it answers as a healthy service does.
//
//   test_support::FakeService service(root);                  // listening, pid = this process
//   service.register_running();                                 // the service table agrees
//   service.script("status", FakeService::answer({{"ok", true}, {"running", true}}));
//   ... run the client ...
//   EXPECT_EQ(service.requests(0).size(), 2u);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/base/json/json.hpp"
#include "support/real_limit.hpp"

namespace test_support {

class FakeService {
 public:
  // What the service does with one request.
  struct Step {
    enum class Kind : std::uint8_t { answer, raw, silence, close };
    Kind kind = Kind::answer;
    json::Value answer;                  // for answer: written compactly with a line feed
    std::string raw;                     // for raw: written as it is
    std::chrono::milliseconds delay{0};  // real time before the step
  };
  static Step answer(json::Value value, std::chrono::milliseconds delay = {}) {
    Step step;
    step.answer = std::move(value);
    step.delay = delay;
    return step;
  }
  static Step raw(std::string bytes, std::chrono::milliseconds delay = {}) {
    Step step;
    step.kind = Step::Kind::raw;
    step.raw = std::move(bytes);
    step.delay = delay;
    return step;
  }
  static Step silence() {
    Step step;
    step.kind = Step::Kind::silence;
    return step;
  }
  static Step close(std::chrono::milliseconds delay = {}) {
    Step step;
    step.kind = Step::Kind::close;
    step.delay = delay;
    return step;
  }

  // status answers of a tunnel the service saw stop (with or without a refused adapter), and of
  // a service that leaves `running` out.
  static Step stopped_status(bool adapter_refused) {
    return answer({{"ok", true}, {"running", false}, {"adapterRefused", adapter_refused}});
  }
  static Step status_without_running() { return answer({{"ok", true}, {"killSwitch", false}}); }

  // Serves the service pipe's socket under `platform_root`; with `listen_now` false the socket
  // appears only at listen().
  explicit FakeService(std::filesystem::path platform_root, bool listen_now = true);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void listen();
  // Stops accepting and removes the socket; open connections stay.
  void stop_listening();

  // The service table entry under the root: Q58VpnService running with `pid` (this process, whose
  // listening socket the client sees, unless a test wants a mismatch), or stopped.
  void register_running(std::uint32_t pid);
  void register_running();
  void register_stopped();

  // Steps for `cmd`, used in order, one per request; when they run out, the default answer.
  void script(const std::string& cmd, Step step);
  // hello's default answer members.
  void set_hello(std::string version, std::vector<std::string> features);
  // With `open` on, a start_full the service accepts opens the request's SOCKS port (with its
  // inbound account) as a SOCKS5 proxy to loopback targets, as its sing-box would; a stop closes
  // it. Off (the default): the port stays closed.
  void open_socks_after_start_full(bool open);

  // The requests of connection `index` (in accepting order) as JSON, and over all connections.
  std::vector<json::Value> requests(std::size_t index) const;
  std::vector<json::Value> all_requests() const;
  std::size_t connections() const;
  // Waits (real time) until at least `count` requests came in overall.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = test_support::kRealLimit) const;

  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& root() const { return root_; }

  struct Shared;  // what the service's thread and the test share

 private:
  std::filesystem::path root_;
  std::filesystem::path socket_;
  std::shared_ptr<Shared> shared_;
  boost::asio::io_context io_;
  std::thread thread_;
};

}  // namespace test_support
