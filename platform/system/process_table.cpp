/*
 * Reads the process list and each process's processor time and memory from /proc. list_processes
 * walks the numeric folders and process_counters takes a single pid; both go through read_stat,
 * which has parse_proc_stat split the line and gives nothing for a process that has gone. Ticks
 * and pages are converted to 100-ns units and bytes here. Entries are read one after another, so a
 * list is not a picture of one instant.
 */
#include "platform/system/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/base/text.hpp"

namespace platform {
namespace {

// All of the text or nothing: from_chars is content with a leading number, so the end check is
// what refuses `12ab`. list_processes relies on this to pass over entries such as `self`.
template <class T>
std::optional<T> number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The text of a small /proc file; none when it cannot be opened. read() rather than a stream:
// the kernel makes the text at the first read and a stream's buffering adds nothing.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A process may end between open and read; what was read so far is dropped.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<ProcStat> read_stat(std::uint32_t pid) {
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto stat = parse_proc_stat(*text);
  if (!stat || stat->pid != pid) return std::nullopt;
  return stat;
}

// The first argument of /proc/<pid>/cmdline (up to its NUL); empty when it cannot be read.
std::string first_argument(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return {};
  // Without a NUL, find gives npos and min keeps the whole text.
  text->resize(std::min(text->size(), text->find('\0')));
  return std::move(*text);
}

std::uint64_t ticks_to_100ns(std::uint64_t ticks) {
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto hz = static_cast<std::uint64_t>(per_second > 0 ? per_second : 100);
  // Whole seconds and the remainder are scaled apart: 250 ticks at 100 a second give 2 *
  // 10'000'000 + 50 * 10'000'000 / 100 = 25'000'000. Scaling `ticks` in one go would overflow
  // beyond about 1.8e12 ticks.
  return ticks / hz * 10'000'000 + ticks % hz * 10'000'000 / hz;
}

std::uint64_t page_size() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::uint64_t>(size > 0 ? size : 4096);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  // The last test keeps the length below from wrapping. In `7 (a b) S`, open is 1 and close is 6,
  // so the name is the 3 bytes from 3: `a b`.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  ProcStat stat;
  const auto pid = number<std::uint32_t>(text.substr(0, open));
  if (!pid) return std::nullopt;
  stat.pid = *pid;
  stat.comm = std::string(text.substr(open + 2, close - open - 2));
  // After ") ": state, ppid, ... utime is the 12th field, stime the 13th, rss the 22nd.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && fields.size() < 22) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 22) return std::nullopt;
  const auto parent = number<std::uint32_t>(fields[1]);
  const auto user = number<std::uint64_t>(fields[11]);
  const auto system = number<std::uint64_t>(fields[12]);
  // A resident size is never negative, but the field is signed in the kernel's format.
  const auto resident = number<std::int64_t>(fields[21]);
  if (!parent || !user || !system || !resident) return std::nullopt;
  stat.parent = *parent;
  stat.user_ticks = *user;
  stat.system_ticks = *system;
  stat.resident_pages = *resident > 0 ? static_cast<std::uint64_t>(*resident) : 0;
  return stat;
}

std::string snapshot_name(std::string_view kernel_name, std::string_view first_argument) {
  // Only a name of exactly the kernel's limit can have been cut. list_processes makes the same
  // test to spare the other processes a read of cmdline.
  if (kernel_name.size() != kKernelNameBytes) return std::string(kernel_name);
  const auto cut = first_argument.find_last_of("/\\");
  const auto base = cut == std::string_view::npos ? first_argument : first_argument.substr(cut + 1);
  // `long-worker-nam` with the argument `/opt/long-worker-name` gives `long-worker-name`. An
  // argument that does not continue the kernel's name, as when a process rewrote its arguments, is
  // ignored.
  if (base.size() > kernel_name.size() && base.starts_with(kernel_name)) return std::string(base);
  return std::string(kernel_name);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  DIR* dir = ::opendir("/proc");
  if (!dir) return entries;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = number<std::uint32_t>(entry->d_name);
    if (!pid || *pid == 0) continue;
    auto stat = read_stat(*pid);
    if (!stat) continue;
    const std::string argument = stat->comm.size() == kKernelNameBytes ? first_argument(*pid) : std::string();
    // Made valid UTF-8 last: the kernel's cut may split a character, and the comparison in
    // snapshot_name needs the raw bytes.
    entries.push_back({*pid, stat->parent, text::to_valid_utf8(snapshot_name(stat->comm, argument))});
  }
  ::closedir(dir);
  return entries;
}

std::optional<ProcessCounters> process_counters(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return ProcessCounters{.kernel_time = ticks_to_100ns(stat->system_ticks),
                         .user_time = ticks_to_100ns(stat->user_ticks),
                         .working_set = stat->resident_pages * page_size()};
}

std::uint32_t processor_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform
