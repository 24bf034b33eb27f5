#include "service/control/engine.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"
#include "core/pipe/protocol.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/windows_paths.hpp"
#include "service/control/kill_switch.hpp"
#include "service/state/folders.hpp"
#include "service/state/log_ring.hpp"

namespace svc_control {
namespace {

EngineFailure failure(error_codes::Code code, std::string message) { return EngineFailure{std::move(message), code}; }

EngineFailure io_failure(std::string_view path, int error) {
  return failure(error_codes::Code::io, fmt::format("{}: {}", path, platform::errno_text(error)));
}

std::string windows_child_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\') out += '\\';
  out += name;
  return out;
}

// SHA-256 of the open file from its start, in blocks of 8192 bytes, each block also written to
// `copy`; the errno of a failed read or write.
std::expected<std::string, int> file_sha256(int fd, int copy) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(ENOMEM);
  std::vector<unsigned char> block(kDigestBlock);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::write(copy, block.data() + put, static_cast<std::size_t>(got - put));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return std::unexpected(errno);
      put += wrote;
    }
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return codec::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string join_last_lines(const std::vector<std::string>& lines, std::size_t count) {
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> pinned_engine_digest() {
  constexpr std::string_view kPinned = Q58_SINGBOX_SHA256;
  if (kPinned.empty()) return std::nullopt;
  return std::string(kPinned);
}

std::string engine_path(const svc_state::ServicePaths& paths) {
  return windows_child_path(paths.cores_dir, kEngineFile);
}

std::expected<EngineImage, EngineFailure> check_engine_integrity(const std::filesystem::path& drive_root,
                                                                 std::string_view path,
                                                                 const std::optional<std::string>& pinned) {
  const auto native = platform::native_path(drive_root, path);
  if (!native) return std::unexpected(io_failure(path, EINVAL));
  // O_NOFOLLOW opens a final link itself (and fails on it), as FILE_FLAG_OPEN_REPARSE_POINT does.
  FileHandle file(::open(native->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      return std::unexpected(failure(error_codes::Code::cores_missing, std::string(path)));
    struct stat link{};
    if (error == ELOOP && ::lstat(native->c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return std::unexpected(failure(error_codes::Code::core_integrity, fmt::format("{}: is a link", path)));
    return std::unexpected(io_failure(path, error));
  }
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(io_failure(path, errno));
  // Windows does not open a folder as a file.
  if (S_ISDIR(info.st_mode)) return std::unexpected(io_failure(path, EISDIR));
  // Linux has no reparse point that is not a link: the second open of such a file has nothing
  // to do here.
  if (!pinned) return EngineImage{std::string(path), std::move(file), false};
  // Nothing on Linux keeps others from writing the file between this check and the start: the
  // bytes are copied into a sealed memory file while they are hashed, and that copy is started.
  FileHandle copy(::memfd_create("sing-box", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) return std::unexpected(io_failure(path, errno));
  auto digest = file_sha256(file.get(), copy.get());
  if (!digest) return std::unexpected(io_failure(path, digest.error()));
  if (digest->size() != pinned->size() || text::ascii_lower(*pinned) != *digest)
    return std::unexpected(
        failure(error_codes::Code::core_integrity, fmt::format("{}: sha256 {}, expected {}", path, *digest, *pinned)));
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return std::unexpected(io_failure(path, errno));
  // A file open for writing cannot be run: keep a read-only descriptor of the copy.
  FileHandle sealed(::open(fmt::format("/proc/self/fd/{}", copy.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (sealed.get() < 0) return std::unexpected(io_failure(path, errno));
  return EngineImage{std::string(path), std::move(sealed), true};
}

EngineExit poll_engine_exit(platform::Child& process) {
  const auto polled = process.try_poll();
  // A process that cannot be asked about (reaped elsewhere) is not taken for a running engine.
  if (!polled) return {true, -1};
  if (*polled) return {true, static_cast<std::int32_t>(**polled)};
  return {};
}

void stop_engine(svc_state::RunningEngine engine) {
  engine.job.terminate();
  if (engine.process) {
    engine.process->kill();
    (void)engine.process->wait();
    engine.process.reset();
  }
  // The pipes closed with the process group: the readers are at their end.
  for (std::jthread& reader : engine.readers)
    if (reader.joinable()) reader.join();
}

void engine_output_reader(int fd, svc_state::LogRing& lines) {
  std::vector<char> block(kReadBlock);
  std::string line;
  // The ring keeps the first characters of a line only; an engine that never ends its line must
  // not grow the service's memory, so no more bytes are held than those characters can take.
  constexpr std::size_t kHeldBytes = svc_state::kLogLineChars * 4;
  auto hold = [&](std::string_view piece) {
    if (line.size() < kHeldBytes) line.append(piece.substr(0, kHeldBytes - line.size()));
  };
  auto push = [&] {
    svc_state::push_log_ring(lines, text::to_valid_utf8(line));
    line.clear();
  };
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      hold(rest.substr(0, end + 1));
      rest.remove_prefix(end + 1);
      push();
    }
    hold(rest);
  }
  if (!line.empty()) push();
  ::close(fd);
}

std::expected<json::Value, EngineFailure> start_engine(svc_state::ServiceState& state, svc_state::EngineState& engine,
                                                       std::uint64_t connection, const json::Value& config,
                                                       EngineImage image) {
  const std::string run_dir = state.paths.run_dir;
  const std::string config_path = windows_child_path(run_dir, kConfigFile);
  if (auto ready = svc_state::ensure_run_dir(state.paths.machine.drive_root, run_dir, *state.clock); !ready)
    return std::unexpected(failure(error_codes::Code::io, ready.error().message));
  const auto native_config = platform::native_path(state.paths.machine.drive_root, config_path);
  const auto native_run = platform::native_path(state.paths.machine.drive_root, run_dir);
  const auto native_exe = platform::native_path(state.paths.machine.drive_root, image.path);
  if (!native_config || !native_run || !native_exe)
    return std::unexpected(failure(error_codes::Code::io, platform::errno_text(EINVAL)));
  {
    // Whatever stands under the name goes first: a link or a pipe left there while the folder was
    // open to others would take the write elsewhere or hold it, and only we can make a new entry.
    if (auto removed = state.files->remove_file(*native_config); !removed)
      return std::unexpected(failure(error_codes::Code::io, platform::errno_text(removed.error().value())));
    auto fd = state.files->open_for_write(*native_config);
    if (!fd) return std::unexpected(failure(error_codes::Code::io, platform::errno_text(fd.error().value())));
    auto written = state.files->write_all(*fd, json::write_compact(config));
    state.files->close(*fd);
    if (!written) return std::unexpected(failure(error_codes::Code::io, platform::errno_text(written.error().value())));
  }

  svc_state::log_line(state, "starting sing-box");
  engine.log_position_at_start = state.lines.pushed.load();
  engine.adapter_refused = false;

  platform::SpawnCommand command;
  // The checked file itself, through the descriptor the check opened.
  command.program = fmt::format("/proc/self/fd/{}", image.file.get());
  command.argv0 = native_exe->string();
  // The command line is where the paths leave us: sing-box gets the files' native names.
  command.args = {"run", "-c", native_config->string(), "-D", native_run->string(), "--disable-color"};
  command.working_dir = native_run->string();

  auto spawn_failure = [](const std::string& text) {
    return failure(error_codes::Code::spawn_failed, "sing-box: " + text);
  };
  platform::JobHost& jobs = *state.jobs;
  auto job = jobs.create_job();
  if (!job) return std::unexpected(spawn_failure(platform::error_text(job.error())));
  auto child = jobs.spawn(command);
  if (!child) return std::unexpected(spawn_failure(child.error().message));
  if (auto assigned = jobs.assign(*job, *child); !assigned) {
    child->kill();
    return std::unexpected(spawn_failure(platform::error_text(assigned.error())));
  }
  const std::uint32_t pid = child->pid();
  auto raised = jobs.raise_priority(pid);
  if (raised) raised = jobs.power_throttling_off(pid);
  if (!raised)
    svc_state::push_log_ring(state.lines, "core priority not raised: " + platform::error_text(raised.error()));

  svc_state::RunningEngine running;
  running.pid = pid;
  int pipes[] = {child->take_stdout(), child->take_stderr()};
  for (int& fd : pipes) {
    try {
      running.readers.emplace_back([fd, &lines = state.lines] { engine_output_reader(fd, lines); });
      fd = -1;
    } catch (const std::system_error& e) {
      // An unread pipe would stall sing-box once it fills: no engine without both readers.
      for (const int left : pipes)
        if (left >= 0) ::close(left);
      running.process = std::move(*child);
      running.job = std::move(*job);
      stop_engine(std::move(running));
      return std::unexpected(spawn_failure(platform::errno_text(e.code().value())));
    }
  }
  image.file.reset();
  image.path.clear();
  running.process = std::move(*child);
  running.job = std::move(*job);

  const std::int64_t deadline = state.clock->monotonic_ms() + kStartWait.count();
  for (;;) {
    const std::int64_t now = state.clock->monotonic_ms();
    const EngineExit exit = poll_engine_exit(*running.process);
    if (exit.exited) {
      stop_engine(std::move(running));
      service_sleep(state, kLastOutputGrace);
      svc_state::log_line(state, fmt::format("sing-box exited during start: {}", exit.code));
      return std::unexpected(failure(error_codes::Code::tun_failed,
                                     join_last_lines(svc_state::snapshot_log_ring(state.lines), kStartFailureLines)));
    }
    if (now >= deadline) break;
    service_sleep(state, kStartPoll);
  }

  if (engine.engine) stop_engine(std::move(*engine.engine));
  engine.engine = std::move(running);
  engine.owner = connection;
  {
    auto sessions = state.sessions.lock();
    if (const auto it = sessions->find(connection); it != sessions->end()) {
      engine.owner_session_known = true;
      engine.owner_session = it->second;
    }
  }

  if (auto permit = attach_tunnel_permit(state, engine.client_exe, true); !permit) {
    if (engine.engine) stop_engine(std::move(*engine.engine));
    engine.engine.reset();
    engine.owner.reset();
    return std::unexpected(permit.error());
  }
  return protocol::answer_value(protocol::StartAnswer{.pid = pid});
}

}  // namespace svc_control
