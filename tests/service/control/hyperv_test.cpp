/*
 * Tests the switching of Hyper-V firewall rules on three levels. The first tests call hyperv_rules
 * directly against a fake powershell.exe that records its arguments and plays back exit codes,
 * error output, crashes and hangs. The next run HyperVWorker on its own thread, with scripted
 * answers in place of PowerShell and a manual clock, so that retry times are exact numbers. The
 * last go from request_hyperv_block through the installed worker to the fake tool. Since a wish is
 * carried out on another thread, those tests poll for the outcome and then compare whole lists of
 * runs and log lines.
 */
#include "service/control/hyperv.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/control/kill_switch.hpp"
#include "service/service_state_fixture.hpp"
#include "service/state/log_ring.hpp"
#include "service/state/service_state.hpp"
#include "service/system_tools_fixture.hpp"
#include "support/real_limit.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using svc_base::ServiceError;
using svc_control::HyperVOutcome;
using svc_control::HyperVResult;
using test_support::eventually;

// Both rules are removed before they are created, so a rule left by an earlier run does not clash
// with the new one of the same name. 'Stop' keeps a failing cmdlet from falling through to the
// final exit 0, and exit 3 is kept for a machine without the cmdlets. The text is compared whole,
// so a change to the script has to be made here too.
constexpr std::string_view kBlockScript =
    "$ErrorActionPreference='Stop';if(-not(Get-Command New-NetFirewallHyperVRule -ErrorAction "
    "SilentlyContinue)){exit 3};Get-NetFirewallHyperVRule -Name 'Q58-VPN-block-in' -ErrorAction "
    "SilentlyContinue|Remove-NetFirewallHyperVRule;Get-NetFirewallHyperVRule -Name 'Q58-VPN-block-out' "
    "-ErrorAction SilentlyContinue|Remove-NetFirewallHyperVRule;New-NetFirewallHyperVRule -Name "
    "'Q58-VPN-block-in' -DisplayName 'Q58 VPN kill switch (Inbound)' -Direction Inbound -Action Block "
    "-Enabled True|Out-Null;New-NetFirewallHyperVRule -Name 'Q58-VPN-block-out' -DisplayName 'Q58 VPN kill "
    "switch (Outbound)' -Direction Outbound -Action Block -Enabled True|Out-Null;exit 0";
// The same script without the creation. SilentlyContinue on the lookups makes a missing rule no
// error, so unblocking also ends with 0 when there is nothing to remove.
constexpr std::string_view kUnblockScript =
    "$ErrorActionPreference='Stop';if(-not(Get-Command New-NetFirewallHyperVRule -ErrorAction "
    "SilentlyContinue)){exit 3};Get-NetFirewallHyperVRule -Name 'Q58-VPN-block-in' -ErrorAction "
    "SilentlyContinue|Remove-NetFirewallHyperVRule;Get-NetFirewallHyperVRule -Name 'Q58-VPN-block-out' "
    "-ErrorAction SilentlyContinue|Remove-NetFirewallHyperVRule;exit 0";

// The log lines are compared in full, prefix included.
constexpr std::string_view kBlocked = "[service] Hyper-V firewall: virtual machines blocked";
constexpr std::string_view kUnblocked = "[service] Hyper-V firewall: virtual machines unblocked";
constexpr std::string_view kNotAvailable =
    "[service] Hyper-V firewall is not available (needs Windows 11 22H2+), virtual machines are not covered";
constexpr std::string_view kGivingUp = "[service] Hyper-V firewall: giving up until the next change";

// The script has to come last and as one element: PowerShell takes whatever follows -Command as
// the command.
json powershell_args(std::string_view script) {
  return json::array({"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script});
}

using HyperVRules = test_support::SystemTools;

TEST_F(HyperVRules, OneRunRemovesBothRulesAndCreatesThemOnlyToBlock) {
  struct Case {
    std::string_view name;
    bool block;
    std::string_view script;
  };
  const Case cases[] = {{"block", true, kBlockScript}, {"unblock", false, kUnblockScript}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake tool appends to its record. With the first case's line still there, the second case
    // would count two records instead of one.
    std::filesystem::remove(dir_ / "platform/fake-tool/record.jsonl");
    EXPECT_EQ(svc_control::hyperv_rules(runner_, c.block), HyperVOutcome::done);
    const auto records = this->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["tool"], "powershell.exe");
    EXPECT_EQ(records[0]["args"], powershell_args(c.script));
    // Compared whole, so one more folder in the module path handed to PowerShell would fail here.
    EXPECT_EQ(records[0]["PSModulePath"], R"(C:\Windows\System32\WindowsPowerShell\v1.0\Modules)");
  }
}

// Exit code 0 means done and 3 means not available, whatever the error output holds. Other codes
// become an error with the first line that is not blank, trimmed: code 5 with "\n   boom  \nnext"
// gives "powershell exit 5: boom". With no such line the text ends after the colon and space.
// Codes are shown as signed 32-bit numbers, so the crash's 3221225477 appears as -1073741819.
TEST_F(HyperVRules, ExitCodesAndTheFirstLineOfTheErrorOutput) {
  struct Case {
    std::string_view name;
    json knobs;
    HyperVResult result;
  };
  // If the output were read only after the exit, the child would block on the full pipe and never
  // get there.
  std::string flood(200'000, 'y');  // more than a pipe holds, after the line that counts
  const Case cases[] = {
      {"done", json::object(), HyperVOutcome::done},
      {"no Hyper-V firewall", {{"exit_code", 3}}, HyperVOutcome::not_available},
      // The error output may be large: it is read while PowerShell runs.
      {"not available with output", {{"exit_code", 3}, {"stderr", "x\n" + flood}}, HyperVOutcome::not_available},
      {"blank lines and spaces around",
       {{"exit_code", 5}, {"stderr", "\n   boom  \nnext"}},
       std::unexpected(ServiceError{"powershell exit 5: boom"})},
      {"no error output", {{"exit_code", 5}}, std::unexpected(ServiceError{"powershell exit 5: "})},
      {"only blank lines", {{"exit_code", 5}, {"stderr", " \r\n\t\n"}},
       std::unexpected(ServiceError{"powershell exit 5: "})},
      {"carriage returns",
       {{"exit_code", 1}, {"stderr", "\r\nAccess is denied.\r\nmore"}},
       std::unexpected(ServiceError{"powershell exit 1: Access is denied."})},
      {"a large error output",
       {{"exit_code", 2}, {"stderr", "first\n" + flood}},
       std::unexpected(ServiceError{"powershell exit 2: first"})},
      {"a crash is a negative code", {{"crash", true}}, std::unexpected(ServiceError{"powershell exit -1073741819: "})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knobs({{"powershell.exe", c.knobs}});
    EXPECT_EQ(svc_control::hyperv_rules(runner_, true), c.result);
  }
}

TEST_F(HyperVRules, FailuresBeforePowerShellRuns) {
  {
    // A copy, so that runner_ keeps its system directory for the second half of the test.
    svc_control::ToolRunner unknown = runner_;
    // An empty directory counts as a failed lookup and is reported as such, before any path to
    // powershell.exe is tried.
    unknown.machine.system_directory = "";
    EXPECT_EQ(svc_control::hyperv_rules(unknown, false),
              std::unexpected(ServiceError{"GetSystemDirectoryW failed"}));
  }
  std::filesystem::remove(native(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"));
  const auto result = svc_control::hyperv_rules(runner_, false);
  ASSERT_FALSE(result);
  // Windows error 2 is "file not found". Only the end is compared, which leaves the wording before
  // it open.
  EXPECT_TRUE(result.error().message.ends_with("(os error 2)")) << result.error().message;
}

TEST_F(HyperVRules, AHangingPowerShellIsKilledAtTheStepLimitAndWaitedFor) {
  knobs({{"powershell.exe", {{"hang", true}}}});
  // Has to be arranged before the call below, which does not return until the hanging run is over.
  advance_once_started(1);
  EXPECT_EQ(svc_control::hyperv_rules(runner_, true), std::unexpected(ServiceError{"powershell timed out"}));
  // Measured on the test's clock, so the limit is met exactly and not just roughly.
  EXPECT_EQ(elapsed_ms(), svc_control::kStepLimit.count());
  const auto records = this->records();
  ASSERT_EQ(records.size(), 1u);
  // Checked right after the return: the process has to be gone by then, not merely told to stop.
  EXPECT_TRUE(test_support::process_gone(records[0]["pid"].get<std::uint32_t>()));
  // The wait is made of short polls, not of one sleep as long as the limit.
  for (const auto ms : asked_) EXPECT_EQ(ms, svc_control::kToolPoll);
}

// A stand-in for the PowerShell run: scripted answers, each attempt with its time, and a gate
// that holds a run until the test opens it.
class ScriptedRules {
 public:
  explicit ScriptedRules(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}

  // `at` is the manual clock's time in milliseconds when the run began, before any wait at the
  // gate.
  struct Attempt {
    bool block;
    std::int64_t at;
    bool operator==(const Attempt&) const = default;
  };

  // Called on the worker's thread, while the test's thread uses the other methods.
  HyperVResult run(bool block) {
    std::unique_lock lock(mutex_);
    // Recorded before the gate, so a test can see that a run has begun while it is still held. The
    // wait below gives up the mutex, which lets count() and release() in.
    attempts_.push_back({block, clock_->monotonic_ms()});
    // A test that stopped before its release lets the run on after the real-time limit.
    if (!open_.wait_for(lock, test_support::kRealLimit, [&] { return !held_; }))
      ADD_FAILURE() << "a held PowerShell run was not released within the real-time limit";
    // Without a scripted answer each run succeeds.
    return answer_ ? answer_(block) : HyperVResult(HyperVOutcome::done);
  }
  // The answer is called with the mutex held. It may keep its own counter without a lock, but must
  // not call back into this object, which would deadlock.
  void answer(std::function<HyperVResult(bool)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    open_.notify_all();
  }
  // Returns a copy, so the caller can go through it while the worker adds more attempts.
  std::vector<Attempt> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::size_t count() const { return attempts().size(); }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable open_;
  bool held_ = false;
  std::function<HyperVResult(bool)> answer_;
  std::vector<Attempt> attempts_;
};

class HyperVWorkerTest : public ::testing::Test {
 protected:
  // The worker with its retry wait on the manual clock: no `sleep` keeps the real one (cut short
  // by a change), else the given one.
  void start(std::shared_ptr<svc_base::Sleeper> sleep = nullptr) {
    // `run` looks up rules_ at each call, so rules_ may only be replaced while no worker exists.
    svc_control::HyperVWatch watch{
        .run = [this](bool block) { return rules_->run(block); },
        .log = svc_state::ring_logger(lines_, events_),
        .sleep = sleep ? std::move(sleep) : std::make_shared<svc_base::ClockSleeper>(clock_)};
    worker_ = std::make_unique<svc_control::HyperVWorker>(std::move(watch));
  }
  // Records the wait and moves the clock at once, unless `during_` (run inside each wait, on the
  // worker's thread) cut it short: then no time passes.
  std::shared_ptr<svc_base::Sleeper> instant_sleep() {
    // The returned value tells the worker how the wait ended: true when the full time passed,
    // false when it was cut short.
    return std::make_shared<test_support::StepSleeper>([this](std::chrono::milliseconds ms) {
      {
        // Held for the push only, so during_ runs without this lock.
        std::lock_guard lock(sleeps_mutex_);
        sleeps_.push_back(ms);
      }
      // Asked before the clock moves. That is why the run after a cut wait carries the same time
      // as the run before it.
      if (during_ && during_()) return false;
      clock_->advance_ms(ms.count());
      return true;
    });
  }
  std::vector<std::string> log() { return svc_state::snapshot_log_ring(events_); }
  bool logged(std::string_view line) {
    for (const auto& l : log())
      if (l == line) return true;
    return false;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(sleeps_mutex_);
    return sleeps_;
  }
  // The worker has settled on what it was asked: nothing pending, nothing to do.
  bool settled() {
    auto& s = worker_->state();
    // The worker's thread changes these fields, so both are read under its mutex to get a matching
    // pair.
    std::lock_guard lock(s.mutex);
    // A match means the worker is finished with the wish, not that the rules are in place: it also
    // holds after giving up and after "not available".
    return s.applied == (s.wanted ? svc_control::HyperVApplied::blocked : svc_control::HyperVApplied::not_blocked);
  }
  // Asks and waits until the worker has settled after `runs` attempts in all.
  void ask_and_settle(bool block, std::size_t runs) {
    // `runs` counts from the creation of rules_, not from this request. For a repeated wish the
    // condition may hold at once, so an unwanted extra run may only show in the next exact count.
    worker_->want_block(block);
    // With >= a surplus run ends the wait, and the exact comparison below then reports the number,
    // instead of the wait running into its limit.
    ASSERT_TRUE(eventually([&] { return rules_->count() >= runs && settled(); }));
    EXPECT_EQ(rules_->count(), runs);
  }

  // Starts at 0, so the attempt times in the tests are milliseconds since the start. Declared
  // before rules_, whose initializer uses it.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(0, 0);
  std::unique_ptr<ScriptedRules> rules_ = std::make_unique<ScriptedRules>(clock_);
  svc_state::LogRing lines_;
  svc_state::LogRing events_;
  // Guards sleeps_, which the worker's thread fills and the test reads.
  std::mutex sleeps_mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // Read by the worker's thread without a lock, so set it before start().
  std::function<bool()> during_;
  std::unique_ptr<svc_control::HyperVWorker> worker_;  // last: stops before what it uses
};

TEST_F(HyperVWorkerTest, TheFirstRequestRunsEvenToUnblockThenOnlyChangesRun) {
  start();
  ask_and_settle(false, 1);
  ask_and_settle(false, 1);
  ask_and_settle(true, 2);
  ask_and_settle(true, 2);
  ask_and_settle(false, 3);
  // Five requests, three runs: the repeated wishes at the second and fourth step add none.
  EXPECT_EQ(rules_->attempts(), (std::vector<ScriptedRules::Attempt>{{false, 0}, {true, 0}, {false, 0}}));
  EXPECT_EQ(log(), (std::vector<std::string>{std::string(kUnblocked), std::string(kBlocked), std::string(kUnblocked)}));
  // The logger feeds both rings, and they have to agree.
  EXPECT_EQ(svc_state::snapshot_log_ring(lines_), log());
}

TEST_F(HyperVWorkerTest, NothingRunsBeforeTheFirstRequest) {
  start();
  // However its thread is scheduled, a worker without a wish runs nothing; the first wish is the
  // first run, even a block (before, a thread that started first ran an unblock nobody asked for).
  std::this_thread::sleep_for(50ms);
  // The pause can only catch a run that begins within 50 ms. A later one would show in the exact
  // list below.
  EXPECT_EQ(rules_->count(), 0u);
  ask_and_settle(true, 1);
  EXPECT_EQ(rules_->attempts(), (std::vector<ScriptedRules::Attempt>{{true, 0}}));
}

TEST_F(HyperVWorkerTest, NotAvailableIsLoggedOnceAndNeverRetried) {
  rules_->answer([](bool) { return HyperVOutcome::not_available; });
  start(instant_sleep());
  // Odd numbers ask to block and even ones to unblock, so each request is a change. Each still
  // gets its one run, but no second try and no second log line.
  for (std::size_t i = 1; i <= 6; ++i) ask_and_settle(i % 2 == 1, i);
  EXPECT_EQ(log(), std::vector<std::string>{std::string(kNotAvailable)});
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(HyperVWorkerTest, FiveFailuresAMinuteApartThenIdleUntilTheNextChange) {
  rules_->answer([](bool) { return std::unexpected(ServiceError{"powershell exit 5: boom"}); });
  start(instant_sleep());
  ask_and_settle(true, 5);
  EXPECT_EQ(rules_->attempts(), (std::vector<ScriptedRules::Attempt>{
                                    {true, 0}, {true, 60'000}, {true, 120'000}, {true, 180'000}, {true, 240'000}}));
  // Five attempts have four waits between them; after the fifth the worker gives up without
  // waiting.
  EXPECT_EQ(sleeps(), std::vector<std::chrono::milliseconds>(4, 60s));
  // The same error text is logged for the first of the five failures only.
  EXPECT_EQ(log(), (std::vector<std::string>{"[service] Hyper-V firewall rules failed: powershell exit 5: boom",
                                             std::string(kGivingUp)}));
  // The same wish again changes nothing; the next change gets five fresh attempts.
  ask_and_settle(true, 5);
  ask_and_settle(false, 10);
  // Index 5 is the first attempt of the new series. It is still at 240'000, since neither giving
  // up nor the change waits.
  EXPECT_EQ(rules_->attempts()[5], (ScriptedRules::Attempt{false, 240'000}));
  // The error text is the one logged before, so the second series adds only its giving-up line.
  EXPECT_EQ(log(), (std::vector<std::string>{"[service] Hyper-V firewall rules failed: powershell exit 5: boom",
                                             std::string(kGivingUp), std::string(kGivingUp)}));
}

TEST_F(HyperVWorkerTest, ADifferentErrorIsLoggedAgainAndSuccessResetsTheCount) {
  // Calls 1 and 2 fail with the same text, call 3 succeeds, and from call 4 on each error has its
  // own text.
  rules_->answer([calls = 0](bool) mutable -> HyperVResult {
    ++calls;
    if (calls == 3) return HyperVOutcome::done;
    return std::unexpected(
        ServiceError{calls < 3 ? std::string("powershell exit 5: boom") : fmt::format("other {}", calls)});
  });
  start(instant_sleep());
  ask_and_settle(true, 3);
  // After the success, a change fails again: the count starts from zero, and each new text shows.
  ask_and_settle(false, 8);
  // Calls 1 and 2 share one line. All of calls 4 to 8 are needed before giving up; had the first
  // two failures still counted, the worker would have stopped after call 6.
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "[service] Hyper-V firewall rules failed: powershell exit 5: boom", std::string(kBlocked),
                "[service] Hyper-V firewall rules failed: other 4", "[service] Hyper-V firewall rules failed: other 5",
                "[service] Hyper-V firewall rules failed: other 6", "[service] Hyper-V firewall rules failed: other 7",
                "[service] Hyper-V firewall rules failed: other 8", std::string(kGivingUp)}));
}

TEST_F(HyperVWorkerTest, AChangeDuringTheRetryWaitRunsAtOnceWithAFreshCount) {
  rules_->answer([](bool) { return std::unexpected(ServiceError{"powershell exit 5: boom"}); });
  // The second wait after a failure to block is cut short by a wish to unblock.
  int waits = 0;
  // Runs on the worker's thread inside each wait. There are six waits in all, one full and one cut
  // while blocking, then four while unblocking, and only the second returns true.
  during_ = [&] {
    if (++waits != 2) return false;
    worker_->want_block(false);
    return true;
  };
  start(instant_sleep());
  worker_->want_block(true);
  ASSERT_TRUE(eventually([&] { return logged(kGivingUp) && settled(); }));
  // Two tries to block, then five to unblock, the first of them at the moment of the change.
  EXPECT_EQ(rules_->attempts(), (std::vector<ScriptedRules::Attempt>{{true, 0},
                                                                     {true, 60'000},
                                                                     {false, 60'000},
                                                                     {false, 120'000},
                                                                     {false, 180'000},
                                                                     {false, 240'000},
                                                                     {false, 300'000}}));
  // during_ refers to the local `waits`, while the fixture's worker lives on after the test body.
  // It is stopped here, before `waits` goes away.
  worker_.reset();
}

TEST_F(HyperVWorkerTest, TheRealRetryWaitEndsWithAChangeAndNotBefore) {
  rules_->answer([](bool block) -> HyperVResult {
    if (block) return std::unexpected(ServiceError{"powershell exit 5: boom"});
    return HyperVOutcome::done;
  });
  start();  // the manual clock never moves: only a change can end the wait
  worker_->want_block(true);
  // The worker lowers the flag as it starts waiting; the same wish again must not end the wait.
  ASSERT_TRUE(eventually([&] { return rules_->count() == 1 && !worker_->state().woken; }));
  worker_->want_block(true);
  // Real time for a wrongly ended wait to show up as a second run.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rules_->count(), 1u);
  ask_and_settle(false, 2);
  // Still at time 0, so it was the change and not the passing of the minute that ended the wait.
  EXPECT_EQ(rules_->attempts()[1], (ScriptedRules::Attempt{false, 0}));
}

TEST_F(HyperVWorkerTest, RequestsDuringARunCollapseIntoTheLatest) {
  struct Case {
    std::string_view name;
    std::vector<bool> during;  // wishes while the run to block is held
    std::vector<bool> runs;    // the runs that follow, the first included
  };
  const Case cases[] = {
      {"back to what runs", {false, true}, {true}},
      {"away", {false}, {true, false}},
      {"many flips, away at the end", {false, true, false, true, false}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate is closed before the worker starts, so that its first run is sure to be caught.
    rules_->hold();
    start();
    worker_->want_block(true);
    // The run has to have begun before more wishes are made, or they could merge with the first
    // and none would fall within a run.
    ASSERT_TRUE(eventually([&] { return rules_->count() == 1; }));
    for (const bool b : c.during) worker_->want_block(b);
    rules_->release();
    ASSERT_TRUE(eventually([&] { return rules_->count() >= c.runs.size() && settled(); }));
    // A last change proves that nothing else was waiting to run.
    const bool last = c.runs.back();
    // For "away" the runs so far are block and unblock, so this asks to block and expects exactly
    // three. A leftover wish would add a run or change the order.
    ask_and_settle(!last, c.runs.size() + 1);
    std::vector<bool> seen;
    for (const auto& a : rules_->attempts()) seen.push_back(a.block);
    auto expected = c.runs;
    expected.push_back(!last);
    EXPECT_EQ(seen, expected);
    // The worker calls through rules_, so it has to stop before rules_ is replaced. The next case
    // then begins with an open gate, no attempts and a worker that has applied nothing.
    worker_.reset();
    rules_ = std::make_unique<ScriptedRules>(clock_);
  }
}

// The worker as the service wires it: the kill switch's requests reach PowerShell.
class HyperVService : public test_support::SystemTools {
 protected:
  HyperVService() {
    test_support::give_program_facilities(state_);
    state_.sleep = std::make_shared<svc_base::ClockSleeper>(state_.clock);
  }
  std::vector<std::string> events() { return svc_state::snapshot_log_ring(state_.events); }
  // Waits for a number of equal lines, because lines from earlier steps stay in the ring.
  bool logged_count(std::string_view line, std::size_t n) {
    std::size_t seen = 0;
    for (const auto& l : events()) seen += l == line;
    return seen == n;
  }
  // A member of the derived fixture, so it is destroyed, with the worker installed in it, before
  // the SystemTools base and the launcher_ that the worker was given.
  svc_state::ServiceState state_;
};

TEST_F(HyperVService, TheKillSwitchRequestsReachPowerShell) {
  EXPECT_FALSE(state_.hyperv);
  svc_control::install_hyperv_worker(state_, launcher_, machine());
  ASSERT_TRUE(state_.hyperv);
  // The service starts without a kill switch: leftover rules go.
  svc_control::request_hyperv_block(state_, false, false);
  // Each request is waited for before the next. Made in one go, they could collapse into the
  // latest and leave fewer than three records.
  ASSERT_TRUE(eventually([&] { return logged_count(kUnblocked, 1); }));
  svc_control::request_hyperv_block(state_, true, false);
  ASSERT_TRUE(eventually([&] { return logged_count(kBlocked, 1); }));
  // A tunnel permit lets virtual machines through again.
  svc_control::request_hyperv_block(state_, true, true);
  // The first unblock line is still in the ring, so this one is the second.
  ASSERT_TRUE(eventually([&] { return logged_count(kUnblocked, 2); }));
  const auto records = this->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["args"], powershell_args(kUnblockScript));
  EXPECT_EQ(records[1]["args"], powershell_args(kBlockScript));
  EXPECT_EQ(records[2]["args"], powershell_args(kUnblockScript));
  EXPECT_EQ(events(),
            (std::vector<std::string>{std::string(kUnblocked), std::string(kBlocked), std::string(kUnblocked)}));
}

TEST_F(HyperVService, WithoutTheCmdletsOneLineHoweverOftenTheKillSwitchChanges) {
  knobs({{"powershell.exe", {{"exit_code", 3}}}});
  svc_control::install_hyperv_worker(state_, launcher_, machine());
  for (int i = 0; i < 4; ++i) {
    svc_control::request_hyperv_block(state_, i % 2 == 0, false);
    // The wish flips each time, block first, so the tool has to run four times. Waiting for each
    // record keeps the requests from merging.
    ASSERT_TRUE(eventually([&] { return records().size() == static_cast<std::size_t>(i + 1); }));
  }
  ASSERT_TRUE(eventually([&] { return logged_count(kNotAvailable, 1); }));
  // Four runs ended with code 3, yet the whole log is a single line.
  EXPECT_EQ(events(), std::vector<std::string>{std::string(kNotAvailable)});
}

}  // namespace
