#pragma once
// The machine's processes as the statistics sampler sees them: who started whom, under which
// file name, and what each has used of the processors and of memory. Windows answers from a
// Toolhelp snapshot and one short-lived handle per process; here /proc/<pid>/stat answers both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  // The file name the process was started as (the kernel's command name, at most 15 bytes; see
  // snapshot_name for a longer one), with invalid UTF-8 replaced: a renamed copy keeps the name it
  // was run under.
  std::string name;
  bool operator==(const ProcessEntry&) const = default;
};

// Processor time in 100-ns units and the working set (resident memory) in bytes.
struct ProcessCounters {
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
  std::uint64_t working_set = 0;
  bool operator==(const ProcessCounters&) const = default;
};

// The fields of one /proc/<pid>/stat text that the sampler uses; times in clock ticks, the
// resident size in pages.
struct ProcStat {
  std::uint32_t pid = 0;
  std::string comm;  // raw bytes
  std::uint32_t parent = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t resident_pages = 0;
  bool operator==(const ProcStat&) const = default;
};

// The kernel keeps 15 bytes of a command name ("verge-mihomo.exe" reads "verge-mihomo.ex"): a
// name of exactly that length is the base name of the first command-line argument when that base
// name begins with it; any other name stays as the kernel gives it.
inline constexpr std::size_t kKernelNameBytes = 15;
std::string snapshot_name(std::string_view kernel_name, std::string_view first_argument);

// None when the text is not a stat line (the command name may hold spaces and parentheses; the
// last ")" ends it).
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Every process /proc lists, in its order, named by snapshot_name; one that ends or cannot be
// read meanwhile is left out. Empty when /proc cannot be listed.
std::vector<ProcessEntry> list_processes();
// None when the process is gone or cannot be read.
std::optional<ProcessCounters> process_counters(std::uint32_t pid);
// The processors online, at least 1.
std::uint32_t processor_count();
std::uint32_t current_process_id();

// The same facilities behind one interface, so the sampler can be fed a recorded table.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::uint32_t own_pid() const = 0;
  virtual std::vector<ProcessEntry> list() const = 0;
  virtual std::optional<ProcessCounters> counters(std::uint32_t pid) const = 0;
  virtual std::uint32_t processors() const = 0;
};

// The real ones above.
class SystemProcessTable final : public ProcessTable {
 public:
  std::uint32_t own_pid() const override { return current_process_id(); }
  std::vector<ProcessEntry> list() const override { return list_processes(); }
  std::optional<ProcessCounters> counters(std::uint32_t pid) const override { return process_counters(pid); }
  std::uint32_t processors() const override { return processor_count(); }
};

}  // namespace platform
