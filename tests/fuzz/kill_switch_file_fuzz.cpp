// killswitch.json as a local user might have left it: the reader must never crash, and what it
// accepts must write back to a text that reads as the same record and writes identically again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/control/kill_switch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto saved = svc_control::read_saved_kill_switch(text);
  if (!saved) return 0;
  const std::string written = svc_control::write_saved_kill_switch(*saved);
  auto again = svc_control::read_saved_kill_switch(written);
  if (!again || *again != *saved || svc_control::write_saved_kill_switch(*again) != written) std::abort();
  return 0;
}
