/*
 * Checks the pipe server from the stored SID that names its user up to connection threads and the
 * logoff handler. The framing tests push whole byte streams through in-memory files, while the
 * connection tests run real threads over socket pairs and move time by hand. Those threads share
 * the fixture's `state_` through a non-owning pointer, so connections and watchers are joined
 * before it goes. Timed tests keep one order: note the watchers' clock-read count, let the
 * connection end, wait for a new read, then advance the clock.
 */
#include "service/server/pipe_service.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/spawn.hpp"
#include "service/base/server_security.hpp"
#include "service/control/kill_switch.hpp"
#include "service/kill_switch_fixture.hpp"
#include "service/pipe_system_stand_in.hpp"
#include "service/state/log_ring.hpp"
#include "support/bounded_read.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using test_support::eventually;

// ---- the stored SID ----

class AllowedSid : public ::testing::Test {
 protected:
  // Creates the key at the first call and opens it again later, so a test that never calls this
  // runs against a registry without the key.
  platform::RegistryKey key() {
    auto key = platform::create_registry_key(registry_, platform::RootKey::LocalMachine, R"(SOFTWARE\Q58 VPN\Service)",
                                             platform::kKeyAllAccess);
    EXPECT_TRUE(key);
    return *key;
  }
  // Puts a zero byte after each character, which is little-endian UTF-16 for ASCII input only:
  // "S-1" becomes 53 00 2D 00 31 00. No terminator is added; callers append the NUL bytes their
  // case needs.
  static std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  }

  // Must be declared before `registry_`, whose initializer builds its path from it; the registry
  // is then also destroyed before its directory.
  test_support::TempDir dir_;
  platform::Registry registry_{dir_ / "registry"};
};

// With no key at all the error carries the full key path. When the key exists and only the value
// is missing, the text begins with the value's name instead, as `MissingValue` shows.
TEST_F(AllowedSid, MissingKeyNamesTheKey) {
  auto sid = svc_server::read_allowed_sid(registry_);
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error().message,
            R"(HKLM\SOFTWARE\Q58 VPN\Service: The system cannot find the file specified. (os error 2))");
}

TEST_F(AllowedSid, ValuesOfEachKind) {
  struct Case {
    std::string_view name;
    platform::RegistryValue value;
    std::expected<std::string, svc_base::ServiceError> expected;
  };
  // The NUL counts are in bytes: 2 make one UTF-16 terminator, 4 end a multi-string's text and its
  // list, and 6 are more terminators than the type needs. All but the last case must give the same
  // bare SID.
  const Case cases[] = {
      {.name = "plain string",
       .value = {platform::kRegSz, utf16("S-1-5-21-1-2-3-1001") + std::string(2, '\0')},
       .expected = "S-1-5-21-1-2-3-1001"},
      // White space and the trailing NULs of a hand-made value go.
      {.name = "expandable, padded",
       .value = {platform::kRegExpandSz, utf16(" S-1-5-21-1-2-3-1001 ") + std::string(6, '\0')},
       .expected = "S-1-5-21-1-2-3-1001"},
      {.name = "multi-string",
       .value = {platform::kRegMultiSz, utf16("S-1-5-21-1-2-3-1001") + std::string(4, '\0')},
       .expected = "S-1-5-21-1-2-3-1001"},
      {.name = "LocalSystem is no user",
       .value = {platform::kRegSz, utf16("S-1-5-18") + std::string(2, '\0')},
       .expected = std::unexpected(svc_base::ServiceError{"AllowedSid is not a user SID: S-1-5-18"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass overwrites the same value, so the cases need no clean-up between them.
    ASSERT_TRUE(platform::set_registry_value(key(), "AllowedSid", c.value));
    const auto sid = svc_server::read_allowed_sid(registry_);
    EXPECT_EQ(sid, c.expected) << (sid ? *sid : sid.error().message);
  }
}

TEST_F(AllowedSid, ANumberIsNoText) {
  ASSERT_TRUE(platform::set_registry_dword(key(), "AllowedSid", 1001));
  auto sid = svc_server::read_allowed_sid(registry_);
  ASSERT_FALSE(sid);
  // Only the two ends of the message are fixed, the value's name and the error number; the
  // system's wording between them is left free.
  EXPECT_TRUE(sid.error().message.starts_with("AllowedSid: ")) << sid.error().message;
  EXPECT_TRUE(sid.error().message.ends_with("(os error 222)")) << sid.error().message;
}

// `key()` is called for its effect alone: the key has to exist for the lookup to get as far as the
// missing value.
TEST_F(AllowedSid, MissingValue) {
  (void)key();
  auto sid = svc_server::read_allowed_sid(registry_);
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error().message, "AllowedSid: The system cannot find the file specified. (os error 2)");
}

TEST(PipeSecurity, TheUserMayConnectButNotCreateInstances) {
  // The user's mask is file generic read and write, 0x0012019f, less the bit 0x4 that allows
  // creating a pipe instance, which leaves 0x0012019b. Only SYSTEM gets full access, and `D:P`
  // keeps inherited entries out.
  EXPECT_EQ(svc_server::pipe_sddl("S-1-5-21-1-2-3-1001"), "D:P(A;;GA;;;SY)(A;;0x0012019b;;;S-1-5-21-1-2-3-1001)");
  // The string must also convert to a security descriptor; the text comparison above would not
  // notice malformed SDDL.
  EXPECT_TRUE(svc_base::pipe_security(svc_server::pipe_sddl("S-1-5-21-1-2-3-1001")));
}

// ---- the line framing ----

// Feeds `bytes` as one connection's stream and returns what was written back, one answer per
// line, and the requests the dispatcher saw.
struct Served {
  std::string output;
  // Holds the requests that parsed, as JSON in order of arrival. Blank, refused and oversized
  // lines never get here, so the size tells dispatched lines from merely answered ones.
  std::vector<std::string> requests;
};

Served serve(std::string_view bytes) {
  // Memory files hold the whole input before serving starts and give end of file after the last
  // byte, so reader and writer can run on this one thread without blocking. The write leaves the
  // offset at the end, hence the rewind before reading.
  const int in = ::memfd_create("in", MFD_CLOEXEC);
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  EXPECT_EQ(::write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(in, 0, SEEK_SET);
  auto reader = platform::PipeInstance::over_descriptor(in);
  // The writer gets a duplicate so that `out` stays open for reading back here. Both descriptors
  // share one file offset, which is why `out` is rewound before the read loop.
  auto writer = platform::PipeInstance::over_descriptor(::dup(out));
  Served served;
  // Each dispatched request gets the same answer, so differences in the output come from the
  // framing and not from the commands.
  svc_server::serve_lines(reader, writer, [&](const protocol::Request& request) {
    served.requests.push_back(protocol::request_json(request));
    return json::Value::parse(R"({"ok":true})");
  });
  ::lseek(out, 0, SEEK_SET);
  char block[4096];
  for (ssize_t n; (n = ::read(out, block, sizeof block)) > 0;) served.output.append(block, static_cast<std::size_t>(n));
  ::close(out);
  return served;
}

// An answer as it goes over the pipe: compact JSON closed by one line feed.
constexpr std::string_view kOk = "{\"ok\":true}\n";

// A status request padded with spaces inside the object to exactly `size` bytes.
std::string status_of_size(std::size_t size) {
  std::string line = R"({"cmd":"status")";
  // The opening text is 15 characters and one place is kept for the brace: a size of 20 gets 20 -
  // 15 - 1 = 4 spaces. `size` must be at least 16, or the unsigned subtraction wraps.
  line += std::string(size - line.size() - 1, ' ');
  line += '}';
  return line;
}

TEST(PipeFraming, LinesAndTheirAnswers) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string output;
    // Checked apart from the output because an oversized line is answered without being
    // dispatched.
    std::size_t dispatched;
  };
  const std::string too_large = R"({"code":"too_large","message":"request line too long","ok":false})" "\n";
  // The limit counts the line without its feed: `kMaxRequestLine` bytes plus "\n" pass, one byte
  // more is refused. The last case has no feed at all, so length alone is enough for the refusal,
  // and the answer given before it stays.
  const Case cases[] = {
      {.name = "two lines",
       .input = "{\"cmd\":\"hello\"}\n{\"cmd\":\"status\"}\n",
       .output = std::string(kOk) + std::string(kOk),
       .dispatched = 2},
      {.name = "carriage returns",
       .input = "{\"cmd\":\"hello\"}\r\n{\"cmd\":\"stop\"}\r\n",
       .output = std::string(kOk) + std::string(kOk),
       .dispatched = 2},
      {.name = "blank lines get nothing",
       .input = "\n\r\n \t \n{\"cmd\":\"hello\"}\n\n",
       .output = std::string(kOk),
       .dispatched = 1},
      {.name = "last line without feed",
       .input = "{\"cmd\":\"hello\"}\n{\"cmd\":\"logs\"}",
       .output = std::string(kOk) + std::string(kOk),
       .dispatched = 2},
      {.name = "empty stream", .input = "", .output = "", .dispatched = 0},
      {.name = "exactly the limit",
       .input = status_of_size(svc_server::kMaxRequestLine) + "\n",
       .output = std::string(kOk),
       .dispatched = 1},
      {.name = "the limit, then the end",
       .input = status_of_size(svc_server::kMaxRequestLine),
       .output = std::string(kOk),
       .dispatched = 1},
      // The rest of the stream is never read: the second request gets nothing.
      {.name = "one byte more",
       .input = status_of_size(svc_server::kMaxRequestLine + 1) + "\n{\"cmd\":\"hello\"}\n",
       .output = too_large,
       .dispatched = 0},
      {.name = "after good lines",
       .input = "{\"cmd\":\"hello\"}\n" + std::string(svc_server::kMaxRequestLine + 5, 'x'),
       .output = std::string(kOk) + too_large,
       .dispatched = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve(c.input);
    EXPECT_EQ(served.output, c.output);
    EXPECT_EQ(served.requests.size(), c.dispatched);
  }
}

TEST(PipeFraming, RefusedLinesAnswerBadRequestAndTheConnectionGoesOn) {
  // Two objects on one line are a single bad request, not two good ones. With "not json" that
  // makes two refusals, and the third line proves that the stream is still being read.
  const Served served = serve("{\"cmd\":\"hello\"}{\"cmd\":\"hello\"}\nnot json\n{\"cmd\":\"hello\"}\n");
  std::vector<std::string> lines;
  // Collects terminated lines only: for "a\nb\n" the start moves 0, 2, 4 and the search from 4
  // finds nothing. A remainder without a line feed would be dropped.
  for (std::size_t start = 0, end; (end = served.output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(served.output.substr(start, end - start));
  // Stops the test here on any other count, because the code below indexes three lines.
  ASSERT_EQ(lines.size(), 3u);
  for (int i : {0, 1}) {
    auto answer = json::Value::parse(lines[i]);
    EXPECT_EQ(answer["code"].get<std::string>(), "bad_request");
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_FALSE(answer["message"].get<std::string>().empty());
  }
  EXPECT_EQ(lines[2] + "\n", kOk);
  EXPECT_EQ(served.requests.size(), 1u);
}

TEST(PipeFraming, InvalidUtf8IsReplacedBeforeParsing) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The request is then
  // well-formed JSON with an unknown command, so the error message can quote the replaced text.
  const Served served = serve("{\"cmd\":\"hel\xFFlo\"}\n");
  auto answer = json::Value::parse(served.output);
  EXPECT_EQ(answer["code"].get<std::string>(), "bad_request");
  EXPECT_NE(answer["message"].get<std::string>().find("hel\xEF\xBF\xBDlo"), std::string::npos);
  // The same request after the replacement reads as the one the parser saw.
  EXPECT_EQ(answer, protocol::error_response(error_codes::Code::bad_request,
                                             protocol::parse_request("{\"cmd\":\"hel\xEF\xBF\xBDlo\"}").error()));
}

// ---- the connection thread ----

// Set on the threads of the connections' watchers.
thread_local bool on_watcher = false;

// The manual clock, counting the watchers' monotonic reads: a watcher's first read fixes its
// deadline, so a test moves the clock only after it. Reads of the connection threads are not
// counted: one of theirs would let the clock move before the watcher has read it.
class ReadCountingClock final : public platform::Clock {
 public:
  explicit ReadCountingClock(std::shared_ptr<platform::ManualClock> inner) : inner_(std::move(inner)) {}
  std::int64_t now_ms() const override { return inner_->now_ms(); }
  std::int64_t monotonic_ms() const override {
    // Counted after the read: a count seen before it would let the clock move under the read.
    const std::int64_t now = inner_->monotonic_ms();
    if (on_watcher) ++reads;
    return now;
  }
  std::int64_t since_boot_ms() const override { return inner_->since_boot_ms(); }
  // Mutable because the counting happens in a const method, and atomic because watcher threads add
  // to it while the test thread polls.
  mutable std::atomic<int> reads{0};

 private:
  std::shared_ptr<platform::ManualClock> inner_;
};

// A real process with a live pid, which stays up for 60 seconds unless something kills it first.
platform::SpawnCommand sleeper() {
  platform::SpawnCommand command;
  command.program = "/bin/sleep";
  command.args = {"60"};
  command.null_output = true;
  return command;
}

class Connection : public test_support::KillSwitchService {
 protected:
  // The clock and the sleeper must share the one counting clock: a watcher then takes its deadline
  // and its waits from the same manual time.
  Connection() {
    state_.clock = counting_clock_;
    state_.sleep = std::make_shared<svc_base::ClockSleeper>(counting_clock_);
    // Watchers run on threads the test joins, so none outlives the state.
    state_.pipe.system = std::make_shared<test_support::PipeSystemStandIn>(
        [this](std::function<void()> body) -> std::expected<void, platform::SysError> {
          // Watchers are started from connection threads while the test thread may be joining
          // earlier ones, so the list needs a lock.
          std::lock_guard lock(watchers_mutex_);
          watchers_.emplace_back([body = std::move(body)] {
            // Set before the body runs, so that the watcher's very first clock read is counted.
            on_watcher = true;
            body();
          });
          return {};
        });
  }
  // Connection threads are joined first because they start the watchers: once they have ended, no
  // new watcher can appear and `join_watchers` sees them all. The clients' ends must be closed or
  // shut down by then, or the first join never returns.
  ~Connection() override {
    for (auto& t : threads_) t.join();
    join_watchers();
  }

  // Blocks until each watcher has returned, so a timed test first advances the clock past the
  // deadline.
  void join_watchers() {
    std::lock_guard lock(watchers_mutex_);
    for (auto& t : watchers_) t.join();
    watchers_.clear();
  }
  int clock_reads() const { return counting_clock_->reads.load(); }
  // Waits until a watcher has read the clock since `before`.
  void until_watching(int before) {
    // Compares with a count taken earlier rather than with zero, since watchers of earlier
    // connections in the same test have already added reads.
    ASSERT_TRUE(eventually([&] { return clock_reads() > before; }));
  }

  // The state as the connection threads hold it; the fixture outlives them.
  std::shared_ptr<svc_state::ServiceState> shared() { return {std::shared_ptr<void>(), &state_}; }

  // A connection served on a thread; the returned descriptor is the client's end.
  int connect(std::optional<platform::ProcessHandle> process, std::optional<std::uint32_t> session) {
    // `ends[0]` goes to the server side. `ends[1]` is the caller's to close, and closing it is
    // what gives the connection its end of stream.
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    svc_server::PipeClient client{.process = std::move(process),
                                  .session = session,
                                  .state = shared(),
                                  .pipe = platform::PipeInstance::over_descriptor(ends[0])};
    // The lambda is not mutable, so a client captured by value would be const and could not be
    // moved out; through the shared pointer it can.
    threads_.emplace_back([this, client = std::make_shared<svc_server::PipeClient>(std::move(client))] {
      svc_server::handle_connection(std::move(*client),
                                    [this](svc_state::ServiceState& state, std::uint64_t id,
                                           const protocol::Request& request) { return dispatch(state, id, request); });
    });
    return ends[1];
  }

  // hello with adopt takes the engine; anything else answers ok.
  json::Value dispatch(svc_state::ServiceState& state, std::uint64_t id, const protocol::Request& request) {
    // Runs on a connection's thread and fills the lists without a lock. That holds because tests
    // send one request at a time and look only after its answer has arrived, which is written
    // after this returns.
    seen_ids_.push_back(id);
    seen_sessions_.push_back(state.sessions.lock()->contains(id));
    seen_handles_.push_back(state.client_handles.lock()->contains(id));
    // Adoption is just this one field here, and the adoption test relies on the waiting watcher
    // noticing it.
    if (const auto* hello = std::get_if<protocol::Hello>(&request); hello && hello->adopt) state.engine.lock()->owner = id;
    return json::Value::parse(R"({"ok":true})");
  }

  // The default `where` is evaluated at the call, so a failed read is reported at the test's own
  // line. The answer comes back without its line feed.
  static std::string exchange(int fd, std::string_view line,
                              std::source_location where = std::source_location::current()) {
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return test_support::read_line(fd, where);
  }

  void finish(int fd) {
    ::close(fd);
    // Joins every connection thread, not just the one behind `fd`, so other connections must have
    // ended before. Clearing the list keeps the destructor from joining the same threads again.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // A running engine (a sleeping child) owned by `owner`.
  void plant_engine(std::optional<std::uint64_t> owner) {
    auto child = launcher_.spawn(sleeper());
    ASSERT_TRUE(child);
    auto engine = state_.engine.lock();
    engine->engine.emplace();
    // The pid is read before the child is moved into the engine.
    engine->engine->pid = child->pid();
    engine->engine->process = std::move(*child);
    // Connection ids start at 1 in a fresh state, so an owner of 1 planted before the first
    // `connect` will be that connection, while 99 matches none.
    engine->owner = owner;
  }
  bool engine_running() { return state_.engine.lock()->engine.has_value(); }
  Strings lines() { return svc_state::snapshot_log_ring(state_.lines); }

  // A process that stands for the client program.
  std::optional<platform::ProcessHandle> client_process() {
    auto child = launcher_.spawn(sleeper());
    EXPECT_TRUE(child);
    // The fixture keeps the child so that a test can kill it later; the connection gets its own
    // handle, opened by pid.
    client_ = std::move(*child);
    return platform::ProcessHandle::open(client_->pid());
  }

  // Wraps the fixture's `clock_`, so `clock_->advance_ms` moves the time that watchers read
  // through this object.
  std::shared_ptr<ReadCountingClock> counting_clock_ = std::make_shared<ReadCountingClock>(clock_);
  platform::Launcher launcher_;
  std::optional<platform::Child> client_;
  std::vector<std::thread> threads_;
  std::mutex watchers_mutex_;
  std::vector<std::thread> watchers_;
  // The three `seen_` lists grow together: the same index in each belongs to the same request.
  std::vector<std::uint64_t> seen_ids_;
  std::vector<bool> seen_sessions_;
  std::vector<bool> seen_handles_;
};

TEST_F(Connection, RegisteredWhileItRunsAndForgottenAfter) {
  const int fd = connect(client_process(), 7);
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  finish(fd);
  // Both requests carry id 1 because the id belongs to the connection, not to the request; the
  // next connection would get 2.
  EXPECT_EQ(seen_ids_, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(seen_sessions_, (std::vector<bool>{true, true}));
  EXPECT_EQ(seen_handles_, (std::vector<bool>{true, true}));
  // No waiting is needed: `finish` has joined the thread, so its clean-up is done.
  EXPECT_TRUE(state_.sessions.lock()->empty());
  EXPECT_TRUE(state_.client_handles.lock()->empty());
  EXPECT_EQ(state_.next_connection.load(), 2u);
}

TEST_F(Connection, UnknownSessionAndProcessAreNotRegistered) {
  const int fd = connect(std::nullopt, std::nullopt);
  // A client whose process and session are unknown is still served; it is just absent from both
  // maps.
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  finish(fd);
  EXPECT_EQ(seen_sessions_, (std::vector<bool>{false}));
  EXPECT_EQ(seen_handles_, (std::vector<bool>{false}));
}

TEST_F(Connection, ANonOwnerLeavingChangesNothing) {
  plant_engine(99);
  const int fd = connect(client_process(), 1);
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  finish(fd);
  auto engine = state_.engine.lock();
  EXPECT_TRUE(engine->engine);
  EXPECT_EQ(engine->owner, 99u);
  // The generation moves only when the owner leaves, so it must still be 0 here.
  EXPECT_EQ(engine->owner_generation, 0u);
}

TEST_F(Connection, TheOwnersProcessEndingStopsTheEngineAtOnce) {
  plant_engine(1);
  turn_on();
  // Drops the calls recorded while the kill switch was turned on, so that only those made by the
  // stop remain.
  hyperv_.clear();
  const int fd = connect(client_process(), 1);
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  finish(fd);
  EXPECT_EQ(state_.engine.lock()->owner_generation, 1u);
  // The owner's connection is gone but its process lives, so the engine still runs. The clock is
  // never advanced in this test: what stops the engine is the kill below, not the grace time.
  EXPECT_TRUE(engine_running());
  client_->kill();
  ASSERT_TRUE(eventually([&] { return !engine_running(); }));
  // Awaited separately because the engine disappears before the watcher has rebuilt the rules.
  ASSERT_TRUE(eventually([&] { return !hyperv_.empty(); }));
  EXPECT_EQ(lines(), (Strings{"[service] client process exited, stopping sing-box"}));
  // Rebuilt without the tunnel permit: virtual machines are blocked again.
  EXPECT_EQ(hyperv_, (std::vector<bool>{true}));
  EXPECT_TRUE(state_.kill_switch.lock()->enabled);
}

TEST_F(Connection, AClientThatStaysIsGivenTheGraceTime) {
  plant_engine(1);
  const int fd = connect(client_process(), 1);
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  // Taken before the connection ends, since the watcher may read the clock at once and that read
  // would otherwise be missed.
  const int before = clock_reads();
  finish(fd);
  until_watching(before);
  clock_->advance_ms(14'999);
  // One millisecond of the 15,000 is still missing. The short real pause gives the watcher thread
  // a chance to run and stop the engine too early, which the next check would catch.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(engine_running());
  clock_->advance_ms(1);
  join_watchers();
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(lines(), (Strings{"[service] client is gone, stopping sing-box"}));
}

TEST_F(Connection, AnAdoptionMeanwhileKeepsTheEngine) {
  // Without a process handle nothing but the clock can end the watcher's wait.
  const int first = connect(std::nullopt, 1);
  EXPECT_EQ(exchange(first, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  plant_engine(seen_ids_.front());
  const int second = connect(std::nullopt, 1);
  EXPECT_EQ(exchange(second, "{\"cmd\":\"status\"}\n"), R"({"ok":true})");
  // The first connection owned it; it leaves and the watcher starts its wait.
  int before = clock_reads();
  ::shutdown(first, SHUT_WR);
  // The first connection was ended by shutting down its sending side; `finish` would also join the
  // second connection's thread, which is still serving.
  until_watching(before);
  EXPECT_FALSE(state_.engine.lock()->owner.has_value());
  EXPECT_EQ(exchange(second, "{\"cmd\":\"hello\",\"adopt\":true}\n"), R"({"ok":true})");
  // The whole grace time passes after the adoption. The watcher wakes, finds an owner again and
  // leaves the engine and the log alone.
  clock_->advance_ms(15'000);
  join_watchers();
  EXPECT_TRUE(engine_running());
  EXPECT_EQ(state_.engine.lock()->owner, seen_ids_.back());
  EXPECT_TRUE(lines().empty());
  ::close(first);
  // The adopter leaving starts the wait anew.
  before = clock_reads();
  finish(second);
  until_watching(before);
  clock_->advance_ms(15'000);
  join_watchers();
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(lines(), (Strings{"[service] client is gone, stopping sing-box"}));
}

// ---- logoff ----

class Logoff : public Connection {
 protected:
  void owned_by_session(std::uint32_t session) {
    // Called before the lock below is taken, because it locks the engine itself.
    plant_engine(1);
    auto engine = state_.engine.lock();
    engine->owner_session_known = true;
    engine->owner_session = session;
  }
};

TEST_F(Logoff, AnotherSessionChangesNothing) {
  owned_by_session(7);
  turn_on();
  svc_server::handle_logoff(state_, 8);
  EXPECT_TRUE(engine_running());
  EXPECT_TRUE(state_.kill_switch.lock()->enabled);
  // Still 0 although the kill switch was turned on, so neither `turn_on` nor a foreign session's
  // logoff moves the epoch.
  EXPECT_EQ(state_.kill_switch_epoch.load(), 0u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Logoff, TheOwnersSessionStopsTheTunnel) {
  struct Case {
    std::string_view name;
    bool engine;
    std::optional<bool> strict;  // none: kill switch off
    Strings lines;
    bool kill_switch_after;
  };
  const Case cases[] = {
      {.name = "non-strict", .engine = true, .strict = false,
       .lines = {"[service] session 7 logged off: tunnel stopped, kill switch off"}, .kill_switch_after = false},
      {.name = "strict", .engine = true, .strict = true,
       .lines = {"[service] session 7 logged off: tunnel stopped, strict kill switch kept"}, .kill_switch_after = true},
      {.name = "no kill switch", .engine = true, .strict = std::nullopt,
       .lines = {"[service] session 7 logged off: tunnel stopped, kill switch off"}, .kill_switch_after = false},
      {.name = "nothing running", .engine = false, .strict = std::nullopt, .lines = {}, .kill_switch_after = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto ks = state_.kill_switch.lock();
      // The cases share one state, and the strict one leaves the kill switch on, so each pass
      // turns it off first. The block releases the lock before `turn_on` needs it.
      if (ks->enabled) svc_control::clear_kill_switch(state_, *ks);
    }
    if (c.engine) {
      owned_by_session(7);
    } else {
      // No engine runs in this case, yet the session is still recorded: the logoff must clear the
      // ownership and move the epoch without logging a line.
      auto engine = state_.engine.lock();
      engine->owner_session_known = true;
      engine->owner_session = 7;
    }
    if (c.strict) turn_on({.strict = *c.strict});
    // Read after the set-up, so that only lines pushed by the logoff itself are counted.
    const auto before = state_.lines.pushed.load();
    const auto epoch = state_.kill_switch_epoch.load();
    svc_server::handle_logoff(state_, 7);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(state_.kill_switch_epoch.load(), epoch + 1);
    {
      auto engine = state_.engine.lock();
      EXPECT_FALSE(engine->owner_session_known);
      EXPECT_FALSE(engine->owner);
    }
    EXPECT_EQ(state_.kill_switch.lock()->enabled, c.kill_switch_after);
    const Strings all = lines();
    // Cuts this pass's lines off the end of the log: if `pushed` went from 1 to 2, only the last
    // line is compared.
    EXPECT_EQ(Strings(all.end() - static_cast<std::ptrdiff_t>(state_.lines.pushed.load() - before), all.end()), c.lines);
  }
}

TEST_F(Logoff, TheThreadEndsWhenTheChannelCloses) {
  owned_by_session(7);
  auto channel = std::make_shared<svc_base::Channel<std::uint32_t>>();
  std::thread logoff(svc_server::session_logoff, shared(), channel);
  // A foreign session must not end the loop, or the 7 behind it would never be handled.
  channel->send(3);
  channel->send(7);
  // Closing does not discard what was already sent: 7 is still handled before the thread ends, and
  // without the close the join would wait forever.
  channel->close();
  logoff.join();
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(lines(), (Strings{"[service] session 7 logged off: tunnel stopped, kill switch off"}));
}

}  // namespace
