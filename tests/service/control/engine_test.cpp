#include "service/control/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/ascii.hpp"
#include "platform/system/devices.hpp"
#include "platform/system/process.hpp"
#include "service/control/kill_switch.hpp"
#include "service/control/wintun.hpp"
#include "service/kill_switch_fixture.hpp"
#include "support/bounded_read.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// The SHA-256 digest of the three bytes "abc", which EngineIntegrity writes into real.exe.
constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::int32_t kAccessViolation = -1073741819;

// Compares whole lines, so a line that merely holds the text does not count.
bool contains(const Strings& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Waits (in real time) for the process to end.
bool gone(std::uint32_t pid) {
  return test_support::eventually([pid] { return !platform::process_alive(pid); });
}

using test_support::eventually;

// Forwards to the table and counts the reads.
class CountingInterfaces final : public platform::InterfaceTable {
 public:
  explicit CountingInterfaces(std::shared_ptr<platform::InterfaceTable> inner) : inner_(std::move(inner)) {}
  std::expected<std::vector<platform::InterfaceRow>, platform::SysError> rows() override {
    ++reads;
    return inner_->rows();
  }
  // Counted together with rows(), so zero reads means that the table was not used in either way.
  std::expected<std::uint32_t, platform::SysError> luid_to_index(std::uint64_t luid) override {
    ++reads;
    return inner_->luid_to_index(luid);
  }
  // Atomic, so that calls from another thread would be counted correctly as well.
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<platform::InterfaceTable> inner_;
};

// The service state of the kill-switch tests with the engine's stand-in installed as
// <cores>\sing-box.exe. The start wait moves the clock only once the engine is through its own
// start (its "started" line) or has ended, so the stand-in may start as slowly as a busy machine
// makes it; the adapter wait moves the clock at once unless a test lets a real adapter come, and
// then only once it has come.
class EngineService : public test_support::KillSwitchService {
 protected:
  // The base class is already built at this point, so root() can be used here. The variable is set
  // before the body runs, and so before any test can start an engine.
  EngineService() : platform_root_("Q58_PLATFORM_ROOT", root().string()) {
    state_.devices = std::make_shared<platform::FileDeviceManager>(root());
    // The wait is recognised by its length alone: kStartPoll and kAdapterStep must stay different,
    // or the first branch would take both. The code under test holds the engine lock during these
    // waits, so nothing called from here may lock state_.engine.
    state_.sleep = std::make_shared<test_support::StepSleeper>([this](std::chrono::milliseconds ms) {
      sleeps_.push_back(ms);
      if (ms == svc_control::kStartPoll) {
        // Held: the wait ends only with the engine, however long its start takes.
        if (hold_start_wait_) {
          // Returns without moving the clock, so the simulated deadline does not come nearer while
          // real time passes.
          std::this_thread::sleep_for(ms);
          return true;
        }
        // Compares with the count from before this start, because the ring still holds the
        // "started" lines of engines that ran earlier in the same test. The second condition ends
        // the wait for an engine that stops without printing the line.
        wait_for("the engine's start or end", [this] { return started_lines() > started_before_ || engine_.ended(); });
      } else if (ms == svc_control::kAdapterStep) {
        if (real_adapter_wait_) wait_for("the tunnel adapter", [this] { return adapter_listed(); });
      } else {
        std::this_thread::sleep_for(ms);
      }
      // Moved only after the real event, so a slow machine cannot use up the simulated time limit
      // before the engine had its chance.
      clock_->advance_ms(ms.count());
      return true;
    });
    std::filesystem::create_directories(cores());
    std::filesystem::copy_file(test_support::fake_engine_path(), exe());
  }

  std::filesystem::path cores() const { return dir_ / "drive/Program Files/Q58 VPN/cores"; }
  std::filesystem::path exe() const { return cores() / std::string(svc_control::kEngineFile); }
  std::filesystem::path run_dir() const { return dir_ / "drive/ProgramData/Q58 VPN/run"; }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next start. It stays in force for later starts in the same test until it is written again.
  void knobs(const Json& k) { std::ofstream(cores() / "sing-box.knobs.json") << k.dump(); }

  // Runs the same two steps in the same order each time: the file check without a pin, which tests
  // presence only, then start_engine with the checked image. Tests that need something to happen
  // between the steps call them directly.
  std::expected<json::Value, svc_control::EngineFailure> start(const json::Value& config,
                                                               std::uint64_t connection = 7) {
    auto image =
        svc_control::check_engine_integrity(drive_root(), svc_control::engine_path(state_.paths), std::nullopt);
    if (!image) return std::unexpected(image.error());
    // Taken before the launch. Taken later, it could already include the new engine's line, and
    // the start wait would then look for one more that never comes.
    started_before_ = started_lines();
    engine_ = test_support::NextChild();
    // Held until start_engine has returned, waits included. A helper that locks the same state,
    // such as running_pid(), can therefore be called only after this function is done.
    auto engine = state_.engine.lock();
    return svc_control::start_engine(state_, *engine, connection, config, std::move(*image));
  }
  // The "started" lines of the engines so far: the stand-in prints one once it listens.
  std::size_t started_lines() {
    const Strings ring = lines();
    return static_cast<std::size_t>(std::count(ring.begin(), ring.end(), "sing-box started"));
  }
  // Takes the engine lock for a moment, so a test that already holds it has to read the record
  // directly.
  std::optional<std::uint32_t> running_pid() {
    auto engine = state_.engine.lock();
    return engine->engine ? std::optional(engine->engine->pid) : std::nullopt;
  }
  // Takes the record out under the lock and stops the process after the lock is released, so
  // others are not held up while it ends. Without a running engine it does nothing.
  void stop() {
    std::optional<svc_state::RunningEngine> running;
    {
      auto engine = state_.engine.lock();
      running = std::move(engine->engine);
      // Moving out of an optional leaves it engaged, so it has to be emptied explicitly; otherwise
      // the state would still seem to have an engine.
      engine->engine.reset();
    }
    if (running) svc_control::stop_engine(std::move(*running));
  }
  Strings lines() { return svc_state::snapshot_log_ring(state_.lines); }
  // The engine's adapter in the interface table, as the kill switch looks it up.
  bool adapter_listed() {
    // A failed read counts as not listed, so the waiting simply goes on.
    const auto rows = state_.interfaces->rows();
    return rows && std::ranges::any_of(*rows, [](const platform::InterfaceRow& r) {
             return ascii::equals_lowered(r.alias, "q58");
           });
  }
  // Waits in real time for what the clock may not pass. When it never comes, that is the test's
  // failure, and later waits no longer hold the clock, so the start ends soon.
  void wait_for(std::string_view what, const std::function<bool()>& done) {
    // Once a wait has failed, later ones return at once. That keeps one missing event from costing
    // the full real-time limit at each poll step.
    if (gave_up_ || test_support::eventually(done)) return;
    ADD_FAILURE() << "no " << what << " within the real-time limit";
    gave_up_ = true;
  }
  // Looks with the normal mode, which finds devices that are present. A phantom, left behind by an
  // adapter that is gone, does not count.
  bool device_present() {
    platform::DevInst node;
    return state_.devices->locate(svc_control::tunnel_instance_id(), platform::LocateMode::normal, node) ==
           platform::kCrSuccess;
  }

  // The smallest configuration with a tunnel inbound. Its interface name is the one
  // adapter_listed() looks for, apart from letter case.
  static json::Value tun_config() {
    return json::Value::parse(R"({"inbounds":[{"type":"tun","interface_name":"Q58"}]})");
  }

  test_support::EnvVar platform_root_;
  // Set by a test whose engine will really bring an adapter. Left false, the adapter wait runs out
  // in simulated time without any real delay.
  bool real_adapter_wait_ = false;
  // The start wait does not run out: only the engine's end stops it.
  bool hold_start_wait_ = false;
  bool gave_up_ = false;
  // The number of "started" lines before the current start, against which the start wait looks for
  // a new one.
  std::size_t started_before_ = 0;
  // The engine of the last start, whose end lets the start wait's clock move.
  test_support::NextChild engine_;
};

class EngineIntegrity : public ::testing::Test {
 protected:
  EngineIntegrity() {
    std::filesystem::create_directories(dir_ / "drive/cores");
    std::ofstream(dir_ / "drive/cores/real.exe") << "abc";
  }
  std::filesystem::path drive_root() const { return dir_ / "drive"; }
  test_support::TempDir dir_;
};

TEST_F(EngineIntegrity, AcceptedFiles) {
  std::string upper(kAbcSha256);
  // Goes through unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string_view name;
    std::optional<std::string> pin;
    bool verified;
  };
  // Without a pin the file is accepted but not marked as verified, and the letter case of a pin
  // does not matter.
  const Case cases[] = {
      {"no pin: presence only", std::nullopt, false},
      {"lower-case pin", std::string(kAbcSha256), true},
      {"upper-case pin", upper, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = svc_control::check_engine_integrity(drive_root(), R"(C:\cores\real.exe)", c.pin);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->path, R"(C:\cores\real.exe)");
    EXPECT_EQ(image->verified, c.verified);
    // An accepted image carries an open descriptor of the file, so the start does not depend on
    // the path alone.
    EXPECT_GE(image->file.get(), 0);
  }
}

TEST_F(EngineIntegrity, RefusedFiles) {
  std::filesystem::create_symlink(dir_ / "drive/cores/real.exe", dir_ / "drive/cores/link.exe");
  // A folder with a program's name: it exists and is no link, so it gets past those two checks and
  // fails as something that cannot be read as a file.
  std::filesystem::create_directories(dir_ / "drive/cores/folder.exe");
  const std::string wrong(64, '0');
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> pin;
    svc_control::EngineFailure expected;
  };
  // The order of the checks shows in the codes. A missing file is cores_missing even with a pin, a
  // link is refused before its digest could count, and only then are digests compared. The digest
  // message names both values, and the found one is what a later test reads from it.
  const Case cases[] = {
      {"missing file",
       R"(C:\cores\sing-box.exe)",
       std::nullopt,
       {R"(C:\cores\sing-box.exe)", error_codes::Code::cores_missing}},
      {"missing folder",
       R"(C:\gone\sing-box.exe)",
       std::string(kAbcSha256),
       {R"(C:\gone\sing-box.exe)", error_codes::Code::cores_missing}},
      // The link's target has the pinned digest; the link is refused all the same.
      {"link with the right digest",
       R"(C:\cores\link.exe)",
       std::string(kAbcSha256),
       {R"(C:\cores\link.exe: is a link)", error_codes::Code::core_integrity}},
      {"link without a pin",
       R"(C:\cores\link.exe)",
       std::nullopt,
       {R"(C:\cores\link.exe: is a link)", error_codes::Code::core_integrity}},
      {"wrong digest",
       R"(C:\cores\real.exe)",
       wrong,
       {fmt::format(R"(C:\cores\real.exe: sha256 {}, expected {})", kAbcSha256, wrong),
        error_codes::Code::core_integrity}},
      // Equal ignoring case means equal in length too.
      {"a prefix of the digest",
       R"(C:\cores\real.exe)",
       std::string(kAbcSha256.substr(0, 63)),
       {fmt::format(R"(C:\cores\real.exe: sha256 {}, expected {})", kAbcSha256, kAbcSha256.substr(0, 63)),
        error_codes::Code::core_integrity}},
      {"a folder",
       R"(C:\cores\folder.exe)",
       std::nullopt,
       {R"(C:\cores\folder.exe: Is a directory (os error 21))", error_codes::Code::io}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = svc_control::check_engine_integrity(drive_root(), c.path, c.pin);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), c.expected);
  }
}

TEST(EngineOutputReader, LinesAsTheEngineWroteThem) {
  struct Case {
    std::string_view name;
    std::vector<std::string> writes;  // each written whole, in turn
    Strings ring;
  };
  const std::string wide(9000, 'w');  // longer than one read
  // Lines are put together across writes, so "thr" and "ee" become "three", and the last one
  // counts without a line feed. Each invalid byte becomes one replacement character: two bytes
  // give two. The long line is cut to 2000 characters, and the rest of it does not turn up as a
  // line of its own.
  const Case cases[] = {
      {"lines and a last one without line feed", {"one\ntwo\r\nthr", "ee"}, {"one", "two", "three"}},
      {"blank lines and trailing space dropped", {"\n  \t\nend  \n"}, {"end"}},
      {"invalid UTF-8 replaced", {"a\xff\xfe b\n"}, {"a\uFFFD\uFFFD b"}},
      {"a line across reads, cut to 2000 characters", {wide + "\nnext"}, {std::string(2000, 'w'), "next"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_state::LogRing ring;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The reader runs until its input ends. It gets a thread of its own so that the test can go on
    // writing, and the write end has to be closed before the join or the join would wait for ever.
    std::thread reader([&] { svc_control::engine_output_reader(fds[0], ring); });
    for (const std::string& w : c.writes)
      ASSERT_EQ(::write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(svc_state::snapshot_log_ring(ring), c.ring);
    // The reader closed its end.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  }
}

TEST(EnginePin, ThisBuildPinsNothing) {
  // The option is empty unless the release script sets it; the tests' tree never does.
  EXPECT_EQ(svc_control::pinned_engine_digest(), std::nullopt);
  // Only the beginning and the end of the warning are pinned, so the text in the brackets may
  // change freely.
  EXPECT_TRUE(svc_control::kNotPinnedWarning.starts_with("WARNING: sing-box hash is not pinned in this build ("));
  EXPECT_TRUE(svc_control::kNotPinnedWarning.ends_with("), integrity check skipped"));
}

TEST_F(EngineService, TheStartWritesTheDocumentAndRunsTheSixArguments) {
  const auto record = dir_ / "record.json";
  knobs({{"record", record.string()}});
  // Connection 7 belongs to session 3. The start has to look this up and store it as the owner's
  // session, which is checked below.
  state_.sessions.lock()->emplace(7, 3);
  // A flag left over from an earlier engine, which the new start has to clear.
  state_.engine.lock()->adapter_refused = true;
  // The keys are out of order on purpose: the written document sorts them at each level, so "a"
  // comes before "z" and "b" before "y".
  const auto config = json::Value::parse(R"({"z":1,"a":{"y":[1,"é"],"b":null}})");
  const std::string compact = R"({"a":{"b":null,"y":[1,"é"]},"z":1})";

  auto answer = start(config);
  ASSERT_TRUE(answer) << answer.error().message;
  const auto pid = running_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(json::write_compact(*answer), fmt::format(R"({{"ok":true,"pid":{}}})", *pid));
  EXPECT_TRUE(platform::process_alive(*pid));

  std::ifstream file(run_dir() / "sing-box.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), compact);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
  std::ifstream recorded(record);
  const Json seen = Json::parse(recorded);
  EXPECT_EQ(seen["args"],
            (Json{"run", "-c", (run_dir() / "sing-box.json").string(), "-D", run_dir().string(), "--disable-color"}));
  // The process sees its folder with links resolved, so the expected path has to be resolved too,
  // in case the temporary folder lies behind a link.
  EXPECT_EQ(seen["cwd"], std::filesystem::canonical(run_dir()).string());
  EXPECT_EQ(seen["config"], compact);

  {
    auto engine = state_.engine.lock();
    EXPECT_EQ(engine->owner, 7u);
    EXPECT_TRUE(engine->owner_session_known);
    EXPECT_EQ(engine->owner_session, 3u);
    EXPECT_FALSE(engine->adapter_refused);
    // The position is taken after the start line.
    const Strings ring = lines();
    ASSERT_GE(engine->log_position_at_start, 1u);
    ASSERT_LE(engine->log_position_at_start, ring.size());
    // The position counts the lines up to and including the start line, so the start line is at
    // position minus one and the engine's output begins at the position itself.
    EXPECT_EQ(ring[engine->log_position_at_start - 1], "[service] starting sing-box");
  }
  stop();
  EXPECT_FALSE(platform::process_alive(*pid));
}

TEST_F(EngineService, ALinkLeftInTheRunFolderIsReplacedNotWrittenThrough) {
  // Left while the folder was open to others; the start takes the folder back first.
  const auto elsewhere = dir_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::create_directories(run_dir());
  // Opens the folder to everyone, as it might be found. The start has to cope with what was placed
  // there before.
  std::filesystem::permissions(run_dir(), std::filesystem::perms::all);
  std::filesystem::create_symlink(elsewhere, run_dir() / "sing-box.json");

  ASSERT_TRUE(start(json::Value::parse(R"({"a":1})")));
  std::ifstream kept(elsewhere);
  // Writing through the link would have put the configuration into this file in place of "keep".
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  // symlink_status looks at the entry itself. A check that followed links would also pass for a
  // link to a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(run_dir() / "sing-box.json")));
  std::ifstream file(run_dir() / "sing-box.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), R"({"a":1})");
  stop();
}

TEST_F(EngineService, AnUnknownSessionLeavesTheOwnersSessionAsItWas) {
  {
    auto engine = state_.engine.lock();
    engine->owner_session_known = true;
    engine->owner_session = 9;
  }
  // Connection 12 has no entry in the session table. The owner changes to 12 all the same, while
  // the session fields keep the values set above.
  ASSERT_TRUE(start(json::Value::object(), 12));
  auto engine = state_.engine.lock();
  EXPECT_EQ(engine->owner, 12u);
  EXPECT_TRUE(engine->owner_session_known);
  EXPECT_EQ(engine->owner_session, 9u);
}

TEST_F(EngineService, AnEngineEndingWithinTheWaitAnswersItsLastLines) {
  struct Case {
    std::string_view name;
    Json knobs;
    std::string last;
  };
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back({{"after_ms", 0}, {"text", fmt::format("engine line {}", i)}});
  // Both engines are told never to open, so they print no "started" line, and it is their end that
  // stops the start wait.
  const Case cases[] = {
      {"exit 1 after one second",
       {{"lines", many}, {"exit_after_ms", 1000}, {"exit_code", 1}, {"never_open", true}},
       "[service] sing-box exited during start: 1"},
      {"crash",
       {{"lines", many}, {"crash_after_ms", 300}, {"never_open", true}},
       fmt::format("[service] sing-box exited during start: {}", kAccessViolation)},
  };
  // However slowly the engine comes up, it ends within the wait.
  hold_start_wait_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knobs(c.knobs);
    auto answer = start(json::Value::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, error_codes::Code::tun_failed);
    const std::string& message = answer.error().message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 19);
    EXPECT_TRUE(message.ends_with("engine line 24\n" + c.last)) << message;
    // A failed start must leave no record, or a later stop would work on a process that is already
    // gone.
    EXPECT_FALSE(running_pid());
    EXPECT_EQ(lines().back(), c.last);
  }
}

TEST_F(EngineService, AnEngineThatOutlivesTheWaitIsKept) {
  struct Case {
    std::string_view name;
    Json knobs;
    svc_control::EngineExit later;
  };
  // The engine ends once the test makes this file: after the start, however long a busy machine
  // makes the start take.
  const std::filesystem::path end_now = dir_ / "end-now";
  // The expected exits are pairs of "has ended" and the code: 3 for the plain exit, and the access
  // violation status for the crash.
  const Case cases[] = {
      {"exit 3 after the start", {{"exit_when_file", end_now.string()}, {"exit_code", 3}}, {true, 3}},
      {"crash after the start", {{"crash_when_file", end_now.string()}}, {true, kAccessViolation}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file from the previous case would make the next engine end during its start.
    std::filesystem::remove(end_now);
    knobs(c.knobs);
    auto answer = start(json::Value::object());
    ASSERT_TRUE(answer) << answer.error().message;
    // Held to the end of the round, so the engine is stopped by hand below; the fixture's stop()
    // would lock the same state again.
    auto engine = state_.engine.lock();
    ASSERT_TRUE(engine->engine && engine->engine->process);
    // A default EngineExit means that the engine is still running.
    EXPECT_EQ(svc_control::poll_engine_exit(*engine->engine->process), svc_control::EngineExit{});
    std::ofstream(end_now).put('\n');
    ASSERT_TRUE(gone(engine->engine->pid));
    EXPECT_EQ(svc_control::poll_engine_exit(*engine->engine->process), c.later);
    // Stopping also has to work for an engine that has already ended, and the record is cleared
    // afterwards so that the next round starts empty.
    svc_control::stop_engine(std::move(*engine->engine));
    engine->engine.reset();
  }
}

// Reaped behind its record's back, the engine cannot be asked about any more: that must not read
// as an engine that runs for ever.
TEST_F(EngineService, AnExitThatCannotBeQueriedReadsAsExitedWithMinusOne) {
  ASSERT_TRUE(start(json::Value::object()));
  auto engine = state_.engine.lock();
  ASSERT_TRUE(engine->engine && engine->engine->process);
  const auto pid = static_cast<pid_t>(engine->engine->pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Collecting the exit status here makes the kernel forget the child, so the later query has
  // nothing left to ask about.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // The result says "ended", with -1 standing for a code that is not known.
  EXPECT_EQ(svc_control::poll_engine_exit(*engine->engine->process), (svc_control::EngineExit{true, -1}));
  svc_control::stop_engine(std::move(*engine->engine));
  engine->engine.reset();
}

TEST_F(EngineService, OutputReachesTheRingAsWrittenAndStopEndsBothReaders) {
  const std::string long_line(5000, 'x');
  // Three pieces of output: an overlong line, a blank one on the error stream, and a last one
  // there without a line feed, which becomes a line once the stream ends.
  knobs({{"lines",
          {{{"text", long_line}},
           {{"stream", "err"}, {"text", "  \t"}},
           {{"stream", "err"}, {"text", "last"}, {"no_newline", true}}}}});
  ASSERT_TRUE(start(json::Value::object()));
  const auto pid = running_pid();
  ASSERT_TRUE(pid);
  // Printed after the other lines.
  ASSERT_TRUE(eventually([&] { return contains(lines(), "sing-box started"); }));
  stop();
  EXPECT_FALSE(platform::process_alive(*pid));
  // The readers are done when the stop returns: both lines are in.
  const Strings ring = lines();
  // 5000 characters were written and 2000 arrive. contains() compares whole lines, so the length
  // is checked too.
  EXPECT_TRUE(contains(ring, std::string(2000, 'x')));
  EXPECT_TRUE(contains(ring, "last"));
  EXPECT_FALSE(contains(ring, "core priority not raised: Access is denied. (os error 5)"));
  // The blank line would make five, so this count also shows that it was dropped.
  EXPECT_EQ(ring.size(), 4u);  // the start line, the engine's two and its "started" line
}

TEST_F(EngineService, ARefusedPriorityIsOnlyAnEngineLogLine) {
  // Error 5 is the Windows code for access denied, whose text appears in the line below.
  state_.jobs->set_faults({.throttling = 5});
  ASSERT_TRUE(start(json::Value::object()));
  // The note goes into the engine's ring without the "[service]" prefix. The service log gets the
  // start line and nothing more, and the engine keeps running.
  EXPECT_TRUE(contains(lines(), "core priority not raised: Access is denied. (os error 5)"));
  EXPECT_FALSE(contains(log(), "[service] core priority not raised: Access is denied. (os error 5)"));
  EXPECT_EQ(log(), Strings{"[service] starting sing-box"});
  EXPECT_TRUE(running_pid());
}

TEST_F(EngineService, StartFailuresLeaveNoEngine) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    svc_control::EngineFailure expected;
  };
  // Each step of the start fails in turn. Failures to bring up the process carry the "sing-box: "
  // prefix and spawn_failed, while a configuration that cannot be written is an io error with the
  // bare system text.
  const Case cases[] = {
      {"job not created",
       [this] { state_.jobs->set_faults({.create = 5}); },
       {"sing-box: Access is denied. (os error 5)", error_codes::Code::spawn_failed}},
      {"job limit refused",
       [this] { state_.jobs->set_faults({.set_limit = 87}); },
       {"sing-box: The parameter is incorrect. (os error 87)", error_codes::Code::spawn_failed}},
      {"assignment refused",
       [this] { state_.jobs->set_faults({.assign = 5}); },
       {"sing-box: Access is denied. (os error 5)", error_codes::Code::spawn_failed}},
      {"not executable",
       [this] { std::filesystem::permissions(exe(), std::filesystem::perms::owner_read); },
       {"sing-box: Permission denied (os error 13)", error_codes::Code::spawn_failed}},
      {"configuration not written",
       [this] { files_->fail_write = std::make_error_code(std::errc::no_space_on_device); },
       {"No space left on device (os error 28)", error_codes::Code::io}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the previous fault is undone before the next is arranged;
    // otherwise an earlier step would fail first and hide the one under test.
    state_.jobs->set_faults({});
    files_->fail_write.reset();
    std::filesystem::permissions(exe(), std::filesystem::perms::owner_all);
    c.arrange();
    auto answer = start(json::Value::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_FALSE(running_pid());
    // The owner has to go as well as the engine: an owner without an engine would describe a
    // connection that does not exist.
    EXPECT_FALSE(state_.engine.lock()->owner);
  }
}

TEST_F(EngineService, TheCheckedFileRunsEvenWhenItsPathIsReplaced) {
  const auto record = dir_ / "record.json";
  knobs({{"record", record.string()}});
  // Checked by hand instead of through start(), so that the file can be replaced between the check
  // and the launch.
  auto image = svc_control::check_engine_integrity(drive_root(), svc_control::engine_path(state_.paths), std::nullopt);
  ASSERT_TRUE(image);
  // Removing the file and creating another gives the path a new file, while the descriptor in the
  // image still refers to the old one.
  std::filesystem::remove(exe());
  std::ofstream(exe()) << "#!/bin/sh\nexit 0\n";
  auto engine = state_.engine.lock();
  auto answer = svc_control::start_engine(state_, *engine, 7, json::Value::object(), std::move(*image));
  ASSERT_TRUE(answer) << answer.error().message;
  // The shell script now at the path writes no record, so the record's existence shows which
  // program ran.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
}

// The bytes that were hashed are the ones that run: rewriting the file in place after the check
// changes nothing.
TEST_F(EngineService, TheVerifiedBytesRunEvenWhenTheFileIsRewrittenAfterTheCheck) {
  const auto record = dir_ / "record.json";
  knobs({{"record", record.string()}});
  const std::string path = svc_control::engine_path(state_.paths);
  // The file's digest, as a refusal names it.
  const auto refused = svc_control::check_engine_integrity(drive_root(), path, std::string(64, '0'));
  ASSERT_FALSE(refused);
  const auto at = refused.error().message.find("sha256 ");
  ASSERT_NE(at, std::string::npos);
  // Skips the 7 characters of "sha256 " and takes the 64 hex digits behind them.
  const std::string digest = refused.error().message.substr(at + 7, 64);
  auto image = svc_control::check_engine_integrity(drive_root(), path, digest);
  ASSERT_TRUE(image) << image.error().message;
  ASSERT_TRUE(image->verified);
  // Truncating keeps the same file, so a descriptor opened earlier would read the new script. The
  // old program can run only if the image holds its bytes apart from this file, which is what sets
  // this case off from the replaced path above.
  std::ofstream(exe(), std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  auto engine = state_.engine.lock();
  auto answer = svc_control::start_engine(state_, *engine, 7, json::Value::object(), std::move(*image));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
}

TEST_F(EngineService, KillSwitchOffLooksForNoAdapter) {
  auto counting = std::make_shared<CountingInterfaces>(state_.interfaces);
  // Put in place before the start, so each lookup goes through the counter. The fixture's own
  // adapter wait stays off here and adds no reads.
  state_.interfaces = counting;
  ASSERT_TRUE(start(tun_config()));
  // The configuration does have a tunnel, so it is the switched-off kill switch that makes the
  // lookup unnecessary.
  EXPECT_EQ(counting->reads.load(), 0);
  EXPECT_FALSE(contains(log(), "[service] tunnel adapter not found after start, kill switch has no tunnel permit"));
}

TEST_F(EngineService, KillSwitchOnPlacesTheTunnelPermitWhenTheAdapterComes) {
  struct Case {
    std::string_view name;
    Json knobs;
    bool permit;
  };
  const Case cases[] = {
      {"adapter after 300 ms", {{"adapter_after_ms", 300}}, true},
      {"no adapter", {{"adapter_never", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    turn_on();
    // With an adapter on its way, the clock waits for the real one. Without, it runs straight
    // through the time limit.
    real_adapter_wait_ = c.permit;
    knobs(c.knobs);
    auto answer = start(tun_config());
    ASSERT_TRUE(answer) << answer.error().message;
    // A missing adapter does not fail the start: the answer is good in both cases, and the second
    // differs only by the absent permit and the line in the log.
    EXPECT_EQ(has_rule("permit tunnel"), c.permit);
    EXPECT_EQ(contains(log(), "[service] tunnel adapter not found after start, kill switch has no tunnel permit"),
              !c.permit);
    stop();
    remove_tunnel();
  }
}

TEST_F(EngineService, ARefusedTunnelPermitStopsTheEngine) {
  turn_on();
  // Set after turn_on(), so that switching on succeeds and the fault meets the transaction for the
  // tunnel permit.
  fw_.fail("FwpmTransactionBegin0", 0x80320009, 1);
  auto answer = start(tun_config());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            (svc_control::EngineFailure{"FwpmTransactionBegin0: 0x80320009", error_codes::Code::kill_switch_failed}));
  auto engine = state_.engine.lock();
  // The engine was already running when the permit was refused, so the start has to stop it again
  // and clear both the record and the owner.
  EXPECT_FALSE(engine->engine);
  EXPECT_FALSE(engine->owner);
  // The engine's adapter went with it.
  EXPECT_FALSE(device_present());
}

TEST_F(EngineService, AStoppedEngineLeavesAPhantomThatTheNextStartRemoves) {
  struct Case {
    std::string_view name;
    Json knobs;
    std::string line;
  };
  const Case cases[] = {
      {"left phantom", Json::object(),
       "[service] removed a leftover (phantom) Wintun adapter from a previous connection"},
      {"left present",
       {{"device_left", "present"}},
       "[service] tunnel adapter is still present before start, left as is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knobs(c.knobs);
    ASSERT_TRUE(start(tun_config()));
    // While the engine runs, its adapter counts as present. Waiting for it makes sure that there
    // is something to be left behind when the engine stops.
    EXPECT_TRUE(eventually([&] { return device_present(); }));
    stop();
    // Called directly here, in place of a second start, so that its effect on what the stopped
    // engine left can be seen alone. Only a phantom is removed; an adapter still present is
    // reported and left.
    svc_control::remove_phantom_adapter(state_);
    EXPECT_EQ(log().back(), c.line);
    // Clears the device so that the next case does not begin with this one's leftover.
    ASSERT_TRUE(platform::remove_device(root(), svc_control::tunnel_instance_id()));
  }
}

TEST_F(EngineService, TheEngineDiesWithTheService) {
  // The service is killed outright: nothing of its own runs, and the engine goes with it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child process plays the service and starts the engine as its own child, so that it can be
  // killed without ending the test.
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::close(report[0]);
    auto answer = start(json::Value::object());
    // Zero stands for a failed start, which the parent tells apart from no report at all.
    const std::uint32_t pid = answer ? running_pid().value_or(0) : 0;
    [[maybe_unused]] auto written = ::write(report[1], &pid, sizeof pid);
    // The child must not return from here: it would go on as a second copy of the test program. It
    // sleeps until it is killed.
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::uint32_t engine = 0;
  // Bounded in time, so a child that hangs in its start fails the test instead of blocking it. The
  // parent's write end is closed before this, so a child that dies shows as the end of the pipe.
  const bool came = test_support::read_exact_within(report[0], &engine, sizeof engine);
  ::close(report[0]);
  // Cleans up before the ASSERT below, which leaves the test at once and would otherwise leave the
  // child paused for ever.
  if (!came) {
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
  }
  ASSERT_TRUE(came) << "the service reported no engine within the real-time limit";
  ASSERT_NE(engine, 0u);
  EXPECT_TRUE(platform::process_alive(engine));
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  // SIGKILL gives the service no chance to run code of its own, so the engine's end cannot come
  // from an orderly stop.
  EXPECT_TRUE(gone(engine));
}

}  // namespace
