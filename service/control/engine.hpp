#pragma once
// sing-box in the service: the integrity check of its executable, its start in a kill-on-close
// job with two output readers and the start wait, the exit poll and the stop. The dispatcher
// decides the order of a start's steps and builds the configuration; this module runs them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/exe_names.hpp"
#include "core/base/json/json.hpp"
#include "platform/system/spawn.hpp"
#include "service/base/validate.hpp"
#include "service/state/service_state.hpp"

namespace svc_control {

// sing-box's program in the cores folder, by the system's name for it.
inline constexpr std::string_view kEngineFile = exe_names::kWindows ? "sing-box.exe" : "sing-box";
inline constexpr std::string_view kConfigFile = "sing-box.json";
// What the dispatcher logs when a check succeeded without a digest to compare.
inline constexpr std::string_view kNotPinnedWarning =
    "WARNING: sing-box hash is not pinned in this build (not made by the release build script), integrity check "
    "skipped";
inline constexpr std::size_t kDigestBlock = 8192;
inline constexpr std::size_t kReadBlock = 8192;
inline constexpr std::chrono::milliseconds kStartWait{1'500};
inline constexpr std::chrono::milliseconds kStartPoll{50};
// Lets the readers push the last output of an engine that died during its start.
inline constexpr std::chrono::milliseconds kLastOutputGrace{100};
inline constexpr std::size_t kStartFailureLines = 20;

// {message, code}, as the pipe's failure answer carries them.
using EngineFailure = validate::Failure;

// An open descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// The checked executable, handed from the check to the start. Linux has no read-only sharing
// lock; instead the start runs this very file through its descriptor, so replacing the path
// after the check changes nothing.
struct EngineImage {
  std::string path;  // Windows path, as examined
  FileHandle file;   // opened without following a final link; once verified, a sealed copy of it
  bool verified = false;
};

// The digest this build pins (the CMake option Q58_SINGBOX_SHA256); none when it is empty. The
// service program puts it into ServiceState::engine_digest.
std::optional<std::string> pinned_engine_digest();

// "<cores>\sing-box.exe" (on Linux "<cores>\sing-box").
std::string engine_path(const svc_state::ServicePaths& paths);

// Without a pinned digest only presence and links are checked (verified false). Failures:
// cores_missing (the path), io ("<path>: <system text>"), core_integrity ("<path>: is a link",
// "<path>: sha256 <hex>, expected <pin>").
// The Windows path is found through `drive_root`.
std::expected<EngineImage, EngineFailure> check_engine_integrity(const std::filesystem::path& drive_root,
                                                                 std::string_view path,
                                                                 const std::optional<std::string>& pinned);

// Writes sing-box.json, starts the engine, waits 1.5 s for it to stay up, stores it in `engine`
// (whose lock the caller holds) and places the kill switch's tunnel permit. Answers
// {"ok":true,"pid":N}, or io, spawn_failed, tun_failed or kill_switch_failed; after a failure no
// engine is left in `engine`. The image is consumed either way.
std::expected<json::Value, EngineFailure> start_engine(svc_state::ServiceState& state, svc_state::EngineState& engine,
                                                       std::uint64_t connection, const json::Value& config,
                                                       EngineImage image);

struct EngineExit {
  bool exited = false;
  std::int32_t code = 0;
  bool operator==(const EngineExit&) const = default;
};

// A look without waiting. A crash reads as 0xC0000005 (-1073741819), any other signal as 1; a
// failing query as exited with -1.
EngineExit poll_engine_exit(platform::Child& process);

// Ends the job and the process, reaps it and waits for both readers to see the end of their pipes.
void stop_engine(svc_state::RunningEngine engine);

// Thread body: each line of the pipe into `lines` as the engine wrote it (a last line without a
// line feed too); closes the pipe at its end.
void engine_output_reader(int fd, svc_state::LogRing& lines);

}  // namespace svc_control
