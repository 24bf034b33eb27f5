// Any bytes as a /proc/<pid>/stat text (any process picks its own command name, brackets and
// spaces included): the reader answers fields or nothing, never crashes, and the fields it
// accepts, written back in the kernel's layout, read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/system/process_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stat = platform::parse_proc_stat(text);
  if (!stat) return 0;
  const std::string again = std::to_string(stat->pid) + " (" + stat->comm + ") S " + std::to_string(stat->parent) +
                            " 0 0 0 0 0 0 0 0 0 " + std::to_string(stat->user_ticks) + " " +
                            std::to_string(stat->system_ticks) + " 0 0 20 0 1 0 100 4096 " +
                            std::to_string(stat->resident_pages) + " 18446744073709551615\n";
  const auto reread = platform::parse_proc_stat(again);
  if (!reread || *reread != *stat) std::abort();
  return 0;
}
