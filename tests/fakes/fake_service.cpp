/*
 * Stands in for the service behind the pipe, on an io_context run by a thread of its own. listen()
 * starts accept_loop, which spawns one serve coroutine per connection; serve reads a line, records
 * the request, takes the next scripted step or a default, and then answers, sends raw bytes, stays
 * silent or closes. Test thread and service thread share Shared, whose mutex covers all but the
 * acceptor and the work guard; while the thread runs, those two are handled by posting to the
 * context. A step has to be scripted before its request arrives.
 */
#include "fakes/fake_service.hpp"

#include <unistd.h>

#include <future>
#include <optional>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pipe/protocol.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/service_manager.hpp"
#include "support/socks5_server.hpp"

namespace test_support {

namespace asio = boost::asio;

// Held through a shared_ptr by the fake and by each coroutine, so a coroutine that is still
// suspended keeps it alive.
struct FakeService::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // One queue of steps per command name. A line without a usable "cmd" looks under the empty name.
  std::map<std::string, std::deque<Step>> scripts;
  std::vector<std::vector<json::Value>> requests;  // per connection
  // Requests over all connections, which is what wait_for_requests() compares against.
  std::size_t total = 0;
  // A healthy service of this build.
  std::string version = Q58_VERSION;
  std::vector<std::string> features = {"strict_kill_switch", "lan_vpn", "mihomo",    "games",
                                       "local_auth",         "repair",  "tcp_tuning"};
  bool open_socks = false;
  std::unique_ptr<Socks5Server> socks;  // the SOCKS port of an accepted start_full
  std::optional<platform::PipeAcceptor> acceptor;  // touched on the service's thread only
  // Keeps run() from returning while the fake is not listening and has nothing else to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Takes the oldest scripted step for the command, or makes up a healthy answer once the queue is
  // empty. It locks the mutex itself, so a caller must not hold it: std::mutex is not recursive.
  Step next_step(const std::string& cmd) {
    std::lock_guard lock(mutex);
    auto found = scripts.find(cmd);
    if (found != scripts.end() && !found->second.empty()) {
      Step step = std::move(found->second.front());
      found->second.pop_front();
      return step;
    }
    if (cmd == "hello") {
      json::Value words = json::Value::array();
      for (const auto& f : features) words.push_back(f);
      return answer({{"ok", true}, {"version", version}, {"features", words}});
    }
    if (cmd == "status") return answer({{"ok", true}, {"running", false}, {"killSwitch", false}});
    return answer({{"ok", true}});
  }
};

namespace {

// One byte more than 1 MiB, 1048577 bytes.
constexpr std::size_t kLineLimit = (std::size_t{1} << 20) + 1;

// What the service's sing-box does with the tunnel's SOCKS port: an accepted start_full opens it,
// a stop closes it.
void follow_tunnel(FakeService::Shared& shared, const std::string& cmd, const protocol::Request* request,
                   const json::Value& answer) {
  // Types are checked first because a scripted answer can be any JSON value; without a boolean
  // "ok" it counts as refused.
  const bool accepted =
      answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
  // Declared before the lock, so it is destroyed after the lock is released and the server shuts
  // down without holding the mutex.
  std::unique_ptr<Socks5Server> closing;
  std::lock_guard lock(shared.mutex);
  // A stop closes the port whatever its answer says.
  if (cmd == "stop") {
    closing = std::move(shared.socks);
    return;
  }
  if (cmd != "start_full" || !accepted || !shared.open_socks || request == nullptr) return;
  const auto* start = std::get_if<protocol::StartFull>(request);
  if (start == nullptr) return;
  std::optional<Socks5Server::Credentials> account;
  if (start->options.inboundAuth)
    account = Socks5Server::Credentials{start->options.inboundAuth->user, start->options.inboundAuth->pass};
  shared.socks.reset();  // its port is the one to open again
  // A port that cannot be opened is reported as a test failure. If the exception left the
  // coroutine instead, the connection would end and the detached handler would drop the error.
  try {
    shared.socks =
        std::make_unique<Socks5Server>(account, std::map<std::string, std::string>{}, start->options.socksPort);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the fake service cannot open port " << start->options.socksPort << ": " << e.what();
  }
}

// Handles one connection until the peer goes away, a line cannot be read, a write fails or a step
// closes it. The shared state is taken by value because the coroutine outlives the call that
// starts it.
asio::awaitable<void> serve(std::shared_ptr<FakeService::Shared> shared, platform::PipeSocket socket,
                            std::size_t index) {
  platform::PipeStream stream(std::move(socket));
  for (;;) {
    auto reading = stream.read_line(kLineLimit);
    const platform::PipeStream::Line line = co_await std::move(reading);
    if (line.status != platform::PipeStream::LineStatus::line) co_return;
    const std::string text = protocol::line_text(line.bytes);
    if (text.empty()) continue;
    const auto request = protocol::parse_request(text);
    // An unreadable request fails the test but is still recorded and answered, so the client under
    // test is not left waiting.
    if (!request) ADD_FAILURE() << "the service cannot read " << text << ": " << request.error();
    json::Value seen = json::parse_value(text).value_or(json::Value());
    // Read before seen is moved into the record below.
    const std::string cmd = seen.is_object() && seen.contains("cmd") && seen["cmd"].is_string()
                                ? seen["cmd"].get<std::string>()
                                : std::string();
    {
      std::lock_guard lock(shared->mutex);
      // Looked up by index each time, since the outer vector may move its elements when another
      // connection is accepted.
      shared->requests[index].push_back(std::move(seen));
      ++shared->total;
    }
    // The request is announced before its step is carried out, so wait_for_requests() can return
    // while the answer is still delayed or unsent.
    shared->changed.notify_all();
    const FakeService::Step step = shared->next_step(cmd);
    if (step.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
      auto waiting = timer.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    }
    using Kind = FakeService::Step::Kind;
    // Done before the answer is written, so a client that has read the answer to start_full finds
    // the SOCKS port already open.
    if (step.kind == Kind::answer) follow_tunnel(*shared, cmd, request ? &*request : nullptr, step.answer);
    if (step.kind == Kind::close) co_return;
    // No answer, but the connection stays open and the next line is read.
    if (step.kind == Kind::silence) continue;
    // Raw bytes go out exactly as scripted, without the newline that ends a normal answer, so a
    // test can send a broken or unfinished line.
    const std::string bytes = step.kind == Kind::raw ? step.raw : json::write_compact(step.answer) + '\n';
    auto writing = stream.write_all(bytes);
    if (co_await std::move(writing)) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeService::Shared> shared) {
  for (;;) {
    if (!shared->acceptor) co_return;
    auto accepting = shared->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    // Closing the acceptor in stop_listening() completes the pending accept with an error, which
    // ends the loop here.
    if (ec) co_return;
    std::size_t index = 0;
    {
      std::lock_guard lock(shared->mutex);
      index = shared->requests.size();
      // The slot is made at accept time, so a connection that never sends anything still counts in
      // connections().
      shared->requests.emplace_back();
    }
    asio::co_spawn(shared->acceptor->get_executor(), serve(shared, std::move(socket), index), asio::detached);
  }
}

}  // namespace

FakeService::FakeService(std::filesystem::path platform_root, bool listen_now)
    : root_(std::move(platform_root)),
      socket_(platform::pipe_socket_path(platform::kServicePipeName, root_)),
      shared_(std::make_shared<Shared>()) {
  // The guard must exist before the thread starts, or run() could find no work and return at once.
  shared_->work.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
  if (listen_now) listen();
}

FakeService::~FakeService() {
  stop_listening();
  // The guard goes on the service's thread, before the context it guards.
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    shared_->work.reset();
    done.set_value();
  });
  done.get_future().wait();
  // Connections still waiting for a line count as work, so dropping the guard alone would not end
  // run() and the join could hang.
  io_.stop();
  thread_.join();
  // The posted reset may not have run before the stop; the guard must go before the context.
  shared_->work.reset();
  // Closed explicitly, because suspended coroutines may still hold the shared state and with it
  // the port.
  shared_->socks.reset();
}

// Returns once the socket is listening or the failure has been reported, so a client may connect
// right afterwards. It waits for the service's thread and would block forever if called on it.
void FakeService::listen() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    auto acceptor = platform::listen_pipe(io_.get_executor(), socket_);
    if (!acceptor) {
      ADD_FAILURE() << "the fake service cannot listen: " << platform::error_text(acceptor.error());
    } else {
      shared_->acceptor.emplace(std::move(*acceptor));
      asio::co_spawn(io_, accept_loop(shared_), asio::detached);
    }
    // Set on both paths, so a failed listen does not leave the caller waiting.
    done.set_value();
  });
  done.get_future().wait();
}

// Refuses new connections only: those already accepted go on being served. Calling it when nothing
// listens does nothing, and listen() may follow to open the socket again.
void FakeService::stop_listening() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    if (shared_->acceptor) {
      boost::system::error_code ignored;
      shared_->acceptor->close(ignored);
      shared_->acceptor.reset();
      std::error_code gone;
      std::filesystem::remove(socket_, gone);
    }
    done.set_value();
  });
  done.get_future().wait();
}

// Writes the service's entry and state under the root; it does not open the pipe, which is
// listen()'s part. A failed ASSERT leaves only this method, and the calling test goes on.
void FakeService::register_running(std::uint32_t pid) {
  ASSERT_TRUE(
      platform::register_service_entry(root_, "Q58VpnService", {R"("C:\Program Files\Q58\q58-service.exe" run)"}));
  ASSERT_TRUE(platform::set_service_state(root_, "Q58VpnService", {platform::kServiceRunning, pid}));
}

// Uses the test's own process id, so the recorded id belongs to a live process.
void FakeService::register_running() { register_running(static_cast<std::uint32_t>(::getpid())); }

void FakeService::register_stopped() {
  ASSERT_TRUE(
      platform::register_service_entry(root_, "Q58VpnService", {R"("C:\Program Files\Q58\q58-service.exe" run)"}));
  ASSERT_TRUE(platform::set_service_state(root_, "Q58VpnService", {platform::kServiceStopped, 0}));
}

// Steps for one command are used in the order they were added, each once; after that the default
// answer returns.
void FakeService::script(const std::string& cmd, Step step) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts[cmd].push_back(std::move(step));
}

// Takes effect at the next accepted start_full; it neither opens a port now nor closes one already
// open.
void FakeService::open_socks_after_start_full(bool open) {
  std::lock_guard lock(shared_->mutex);
  shared_->open_socks = open;
}

// Replaces both values for later hello requests that have no scripted step.
void FakeService::set_hello(std::string version, std::vector<std::string> features) {
  std::lock_guard lock(shared_->mutex);
  shared_->version = std::move(version);
  shared_->features = std::move(features);
}

// Returns a copy, since the service's thread may be adding to the list. Connections are numbered
// from 0 in the order they were accepted; an unknown number gives an empty list.
std::vector<json::Value> FakeService::requests(std::size_t index) const {
  std::lock_guard lock(shared_->mutex);
  return index < shared_->requests.size() ? shared_->requests[index] : std::vector<json::Value>{};
}

// Grouped by connection, not by time: if connection 0 sends A, connection 1 sends B and connection
// 0 then sends C, the result is A, C, B.
std::vector<json::Value> FakeService::all_requests() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<json::Value> all;
  for (const auto& connection : shared_->requests) all.insert(all.end(), connection.begin(), connection.end());
  return all;
}

// Counts every connection accepted so far, closed ones included.
std::size_t FakeService::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests.size();
}

// The count runs from construction and not from this call, so a test waiting for two more requests
// after three passes 5. It returns false if the limit passes first.
bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->total >= count; });
}

}  // namespace test_support
