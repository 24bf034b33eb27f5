#include "desktop/engine/engine_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/base/exe_names.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/system/process.hpp"
#include "support/engine_env.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using command_error::CommandError;
using test_support::EngineEnv;

// Exceptions are switched off in the parse, so an absent or half-written file gives a discarded
// value. That lets a test poll a record while the child is still writing it.
nlohmann::json read_record(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace

TEST(EngineFiles, MissingExecutableTellsARemovedFileFromAMissingFolder) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "intact");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // cases look for it.
  std::ofstream(dir / "intact" / "geoip.dat") << "x";
  std::filesystem::create_directories(dir / "empty");
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    command_error::Code code;
  };
  const Case cases[] = {
      // Something removed the executable but left the data: a security product at work.
      {"data left", engine::xray_exe_path(dir / "intact"), command_error::Code::core_blocked},
      {"empty folder", engine::xray_exe_path(dir / "empty"), command_error::Code::cores_missing},
      {"missing folder", engine::xray_exe_path(dir / "absent"), command_error::Code::cores_missing},
      {"no parent", "xray", command_error::Code::cores_missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the whole message, so the full error is compared and not the code alone. The
    // bare name "xray" covers a path whose parent is empty.
    EXPECT_EQ(engine::missing_core_error(c.path), (CommandError{c.code, c.path.string(), std::nullopt}));
  }
  // The program's file name on this system.
  EXPECT_EQ(engine::xray_exe_path("/c/cores"),
            std::filesystem::path(exe_names::kWindows ? "/c/cores/xray.exe" : "/c/cores/xray"));
}

TEST(EngineFiles, MissingDataFilesAndRuleSetsInListOrder) {
  test_support::TempDir dir;
  std::ofstream(dir / "geosite.dat") << "x";
  std::filesystem::create_directories(dir / "rules");
  std::ofstream(dir / "rules" / "b.srs") << "x";
  const std::vector<std::string> data{"geoip.dat", "geosite.dat"};
  EXPECT_EQ(engine::missing_data_files(dir.path(), data), std::vector<std::string>{"geoip.dat"});
  // The names are deliberately out of alphabetical order: getting c, a back shows that the result
  // follows the list passed in, not the folder and not a sort.
  const std::vector<std::string> sets{"c.srs", "b.srs", "a.srs"};
  EXPECT_EQ(engine::missing_rule_sets(sets, dir.path()), (std::vector<std::string>{"c.srs", "a.srs"}));
  EXPECT_TRUE(engine::path_exists(dir / "geosite.dat"));
  EXPECT_FALSE(engine::path_exists(dir / "geoip.dat"));
  EXPECT_TRUE(engine::core_file_missing(dir.path(), "geoip.dat"));
}

TEST(EngineEnvironment, OnlyEngineVariablesGoWhateverTheirCase) {
  platform::SpawnCommand command;
  // The underscore is part of the match: XRAY, V2RAY and XRAYZ stay, while xray_location_asset
  // goes and keeps its own spelling in the removal list. Passing the names in makes an exact
  // expected list possible.
  engine::core_env_removals(
      command, std::vector<std::string>{"XRAY_A", "xray_location_asset", "V2RAY_X", "XRAY", "V2RAY", "XRAYZ", "PATH"});
  EXPECT_EQ(command.env_remove, (std::vector<std::string>{"XRAY_A", "xray_location_asset", "V2RAY_X"}));
}

TEST(EngineEnvironment, MihomoListIsFixed) {
  // Pins the length and both ends of the list. The mihomo start test walks the same list and looks
  // for the names in a child's environment.
  EXPECT_EQ(engine::kMihomoEnvRemovals.size(), 20u);
  EXPECT_EQ(engine::kMihomoEnvRemovals.front(), "CLASH_HOME_DIR");
  EXPECT_EQ(engine::kMihomoEnvRemovals.back(), "LISTEN_NAMEDPIPE_SDDL");
}

TEST(EngineExit, StatusTextShowsLargeCodesInHex) {
  EXPECT_EQ(engine::exit_status_text(3), "exit code: 3");
  // The largest value with a clear top bit still prints in decimal; 0xC0000005, with the top bit
  // set, prints as lower-case hex.
  EXPECT_EQ(engine::exit_status_text(0x7fffffffu), "exit code: 2147483647");
  EXPECT_EQ(engine::exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST(EngineSpawn, TheEngineGetsExactlyTheConfigurationAndItsCommand) {
  EngineEnv env;
  env.cores.install("xray");
  const auto record = env.cores / "record.json";
  env.cores.knobs("xray", {{"record", record.string()}});
  auto command = env.command("xray");
  command.env_add = {{"XRAY_LOCATION_ASSET", env.cores.path().string()}};
  // A non-ASCII letter, an escaped quote and an escaped backslash are in the text, so any
  // re-encoding or re-escaping on the way to the child would break the exact comparison below.
  const std::string config = R"({"inbounds":[],"note":"ü \" \\ end"})";
  auto started = env.run(engine::spawn_core_process(command, config, env.state, "xray", 7));
  ASSERT_TRUE(started) << command_error::code_text(started.error());
  // The file exists before it is complete, so the wait asks for a record that parses as well.
  ASSERT_TRUE(env.eventually([&] { return std::filesystem::exists(record) && !read_record(record).is_discarded(); }));
  const auto recorded = read_record(record);
  EXPECT_EQ(recorded["config"], config);
  EXPECT_EQ(recorded["args"], (nlohmann::json{"run", "-c", "stdin:"}));
  // Links in the temporary path are resolved here because a working directory read back from the
  // system has them resolved too.
  EXPECT_EQ(recorded["cwd"], std::filesystem::canonical(env.cores.path()).string());
  EXPECT_NE(std::find(recorded["env"].begin(), recorded["env"].end(), "XRAY_LOCATION_ASSET"), recorded["env"].end());
  // The first start takes number 1 from the state's counter although 7 was passed in: the two
  // numbers are separate.
  EXPECT_EQ(started->seq, 1u);
  EXPECT_EQ(env.state->kill_job->assigned(), std::vector<std::uint32_t>{*started->pid});
  // The request does not wait for the end, so the test polls the exit flag before the environment
  // is torn down.
  engine::request_stop(*started);
  EXPECT_TRUE(env.eventually([&] { return started->exited->get(); }));
}

TEST(EngineSpawn, StartFailuresNameTheEngine) {
  EngineEnv env;
  // The content is a proper script header, which leaves the lacking execute bit as the one reason
  // for error 13.
  std::ofstream(env.cores.exe("xray")) << "#!/bin/sh\n";  // not executable
  // The mode set next lets the launch pass the permission check, so it gets as far as the content
  // and fails on its format with error 8.
  std::ofstream(env.cores.exe("mihomo")) << "\x01\x02 not a program";
  ::chmod(env.cores.exe("mihomo").c_str(), 0755);
  struct Case {
    std::string_view name;
    std::string engine;
    command_error::Code code;
    std::string message;
  };
  const Case cases[] = {
      {"no permission", "xray", command_error::Code::core_blocked, "xray: Permission denied (os error 13)"},
      {"missing program", "sing-box", command_error::Code::core_blocked,
       "sing-box: No such file or directory (os error 2)"},
      {"not a program", "mihomo", command_error::Code::spawn_failed, "mihomo: Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No configuration is given, so the failure comes from the launch and not from writing to the
    // child.
    auto started = env.run(engine::spawn_core_process(env.command(c.engine), std::nullopt, env.state, c.engine, 1));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (CommandError{c.code, c.message, std::nullopt}));
  }
  // The counter is untouched after all three cases: a start that failed takes no number.
  EXPECT_EQ(env.state->core_seq.load(), 0u);
}

TEST(EngineSpawn, AnEngineThatClosesItsInputUnreadFailsTheStartAndIsGone) {
  EngineEnv env;
  env.cores.install("xray");
  env.cores.knobs("xray", {{"close_input_unread", true}});
  // Larger than a pipe holds, so the write cannot finish before the engine has closed its end.
  const std::string config(4 << 20, 'x');
  auto started = env.run(engine::spawn_core_process(env.command("xray"), config, env.state, "xray", 1));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, command_error::Code::spawn_failed);
  // A search anchored at position 0 is a prefix test. The system's wording after the engine name
  // is left open.
  EXPECT_EQ(started.error().message.rfind("xray: ", 0), 0u);
  EXPECT_EQ(env.state->core_seq.load(), 0u);
  // Checked once, without polling: when the error comes back, the process must already be gone.
  for (std::uint32_t pid : env.state->kill_job->assigned()) EXPECT_FALSE(platform::process_alive(pid));
}

TEST(EngineSpawn, AStopWhileTheConfigurationIsWrittenCancels) {
  EngineEnv env;
  env.cores.install("xray");
  env.cores.knobs("xray", {{"open_delay_ms", 0}});
  // Raised before the spawn, so the cancelled result does not hang on how fast the child or the
  // write is.
  env.state->stop_signal.set(true);
  // The engine reads its input only after it has been fed whole; a stop already up wins.
  auto started =
      env.run(engine::spawn_core_process(env.command("xray"), std::string(4 << 20, 'x'), env.state, "xray", 1));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (CommandError{command_error::Code::cancelled, "", std::nullopt}));
}

TEST(EngineSpawn, TheExitWatchKeepsItsDescriptorsOutOfLaterChildren) {
  // Every process descriptor we hold, with whether it closes on exec.
  const auto pidfds = [] {
    std::vector<bool> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor can be closed between the listing and this read. The error code form then
      // yields an empty path, which is skipped like any other kind of descriptor.
      if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[pidfd]") continue;
      const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
      // A negative result means that the descriptor has gone since its link was read, so it has no
      // flag to report.
      if (flags >= 0) out.push_back((flags & FD_CLOEXEC) != 0);
    }
    return out;
  };
  EngineEnv env;
  env.cores.install("xray");
  auto started = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
  ASSERT_TRUE(started);
  // The child's own descriptor and the watcher's copy.
  ASSERT_TRUE(env.eventually([&] { return pidfds().size() >= 2; }));
  // An unflagged descriptor would be inherited by whatever is spawned next and stay open there.
  for (const bool closes : pidfds()) EXPECT_TRUE(closes);
  engine::request_stop(*started);
  EXPECT_TRUE(env.eventually([&] { return started->exited->get(); }));
}

TEST(EngineSpawn, JobAndPriorityFailuresAreLoggedAndTheEngineRuns) {
  EngineEnv env;
  // Both injected texts come back inside the log lines expected below, the first for the job and
  // the second for the priority.
  env.state->kill_job = std::make_shared<engine::KillJob>(engine::KillJob::Faults{"Access is denied.", "EPERM"});
  env.cores.install("xray");
  for (int i = 0; i < 2; ++i) {
    auto started = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
    ASSERT_TRUE(started);
    EXPECT_TRUE(platform::process_alive(*started->pid));
    engine::request_stop(*started);
    EXPECT_TRUE(env.eventually([&] { return started->exited->get(); }));
  }
  // The lines are compared in order: within a start the priority failure is logged ahead of the
  // job failure.
  const std::string priority = "xray: приоритет не поднят (setpriority: EPERM)";
  const std::string job =
      "xray не привязан к Job Object (CreateJobObject: Access is denied.): при падении клиента его придётся "
      "завершить вручную";
  // The job is made once: every later start reports the same stored failure.
  EXPECT_EQ(env.lines_of("app"), (std::vector<std::string>{priority, job, priority, job}));
  // With no job there is nothing to assign to, so the list stays empty even though both engines
  // ran.
  EXPECT_TRUE(env.state->kill_job->assigned().empty());
}

TEST(EngineSpawn, OutputLinesAreLoggedUnderTheEngineName) {
  EngineEnv env;
  env.cores.install("sing-box");
  // One line goes to each stream, and the second ends in a carriage return as a Windows program's
  // output would.
  env.cores.knobs("sing-box", {{"lines",
                                {{{"after_ms", 0}, {"stream", "out"}, {"text", "first"}},
                                 {{"after_ms", 10}, {"stream", "err"}, {"text", "second\r"}}}}});
  auto started = env.run(engine::spawn_core_process(env.command("sing-box", {"run", "-c", "stdin", "--disable-color"}),
                                                    "{}", env.state, "sing-box", 1));
  ASSERT_TRUE(started);
  ASSERT_TRUE(env.eventually([&] { return env.lines_of("sing-box").size() >= 3; }));
  // Two pipes, two readers: only the order within one stream is kept.
  auto lines = env.lines_of("sing-box");
  // The error-stream line may land anywhere among the others, so it is taken out and counted
  // first; the rest can then be compared in order.
  EXPECT_EQ(std::erase(lines, "second"), 1u);  // the carriage return is gone
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "sing-box started"}));
  engine::request_stop(*started);
}

TEST(EngineExit, AnEngineEndingByItselfIsLoggedAndHandedOn) {
  struct Case {
    std::string_view name;
    nlohmann::json knobs;
    std::string status;
  };
  const Case cases[] = {
      {"exit code", {{"exit_after_ms", 50}, {"exit_code", 3}}, "exit code: 3"},
      {"crash", {{"crash_after_ms", 50}}, "exit code: 0xc0000005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnv env;
    env.cores.install("xray");
    env.cores.knobs("xray", c.knobs);
    auto started = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 42));
    ASSERT_TRUE(started);
    // The exit list is polled, and the flag and the log line are then read without waiting: both
    // must be in place once the exit has been handed on.
    ASSERT_TRUE(env.eventually([&] { return !env.exits_seen().empty(); }));
    EXPECT_TRUE(started->exited->get());
    // The exit carries the start's sequence number and the 42 given to the spawn, so a receiver
    // can tell which start it belongs to.
    EXPECT_EQ(env.exits_seen(), (std::vector<engine_types::CoreExit>{{"xray", started->seq, 42}}));
    EXPECT_EQ(env.lines_of("app"), std::vector<std::string>{"xray завершился: " + c.status});
  }
}

TEST(EngineExit, AStopReapsSilently) {
  EngineEnv env;
  env.cores.install("xray");
  auto started = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
  ASSERT_TRUE(started);
  // Copied before the stop, so the check below has the id whatever happens to the handle.
  const std::uint32_t pid = *started->pid;
  engine::request_stop(*started);
  ASSERT_TRUE(env.eventually([&] { return started->exited->get(); }));
  EXPECT_FALSE(platform::process_alive(pid));
  // A requested end leaves no exit and no log line, unlike an engine that ends by itself, which
  // leaves one of each.
  EXPECT_TRUE(env.exits_seen().empty());
  EXPECT_TRUE(env.lines_of("app").empty());
}

TEST(EngineExit, DroppingEveryHandleStopsTheEngine) {
  EngineEnv env;
  env.cores.install("xray");
  // Declared outside the block because the handle dies with it, and that death is what has to stop
  // the engine.
  std::uint32_t pid = 0;
  {
    auto started = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
    ASSERT_TRUE(started);
    pid = *started->pid;
  }
  EXPECT_TRUE(env.eventually([&] { return !platform::process_alive(pid); }));
  EXPECT_TRUE(env.exits_seen().empty());
}

TEST(RecentEngineLines, TheNewestLinesOfThisRunThatAreNotOurs) {
  EngineEnv env;
  auto& runtime = *env.state->runtime;
  auto push = [&](std::uint64_t ts, std::string source, std::string text) {
    // The lock taken here is a temporary, released at the end of the statement, so
    // recent_engine_lines can take it later.
    state::push_log_entry(*runtime.log_ring.lock(), state::LogEntry{ts, std::move(source), std::move(text)});
  };
  // Sets the start of the run: the entry stamped 99 lies before it and must not appear.
  env.state->last_connect_at = 100;
  push(99, "xray", "before the run");
  push(100, "xray", "l1");
  push(101, "app", "ours");
  for (int i = 2; i <= 6; ++i)
    push(100 + static_cast<std::uint64_t>(i), i % 2 ? "sing-box" : "xray", "l" + std::to_string(i));
  // Six engine lines fall into the run and five come back, oldest first, so l1 drops out. The
  // "app" line is skipped and takes none of the five places.
  EXPECT_EQ(engine::recent_engine_lines(*env.state), "l2\nl3\nl4\nl5\nl6");

  // After a failure under the lock the ring can no longer be read normally, and the function
  // answers with empty text instead of failing itself.
  test_support::fail_while_holding(runtime.log_ring);
  EXPECT_EQ(engine::recent_engine_lines(*env.state), "");
}
