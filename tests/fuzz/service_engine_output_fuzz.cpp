// Any output of the engine the service runs, as its reader takes it into the service's log. The
// first byte sets the size of the chunks the rest arrives in, so a line may straddle reads. Every
// kept line is valid UTF-8 without a line feed, at most the kept characters long, and without
// trailing white space unless it was cut there; when each line is valid UTF-8 and short, the log
// holds exactly those lines.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "service/control/engine.hpp"
#include "service/state/log_ring.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The lines of `bytes` split at line feeds, a last one without its feed included.
std::vector<std::string_view> lines_of(std::string_view bytes) {
  std::vector<std::string_view> out;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    out.push_back(bytes.substr(0, feed));
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Packets keep their bounds, so each read takes one chunk whatever the timing.
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::string_view part = bytes.substr(at, chunk);
      require(::send(fds[1], part.data(), part.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(part.size()));
    }
    ::close(fds[1]);
  });
  svc_state::LogRing ring;
  svc_control::engine_output_reader(fds[0], ring);
  writer.join();
  // The reader closed its end.
  require(::fcntl(fds[0], F_GETFD) == -1 && errno == EBADF);

  const std::vector<std::string> kept = svc_state::snapshot_log_ring(ring);
  const std::vector<std::string_view> lines = lines_of(bytes);
  require(ring.pushed.load() <= lines.size());
  require(kept.size() == std::min<std::uint64_t>(ring.pushed.load(), svc_state::kLogRingLines));
  for (const std::string& line : kept) {
    require(!line.empty() && text::is_valid_utf8(line) && line.find('\n') == std::string::npos);
    require(text::take_chars(line, svc_state::kLogLineChars).size() == line.size());
    // White space is trimmed before the cut, so only a cut line may end in it.
    const bool cut = text::take_chars(line, svc_state::kLogLineChars - 1).size() < line.size();
    require(cut || text::trim_end(line).size() == line.size());
  }

  const bool plain = std::ranges::all_of(lines, [](std::string_view l) {
    return l.size() <= svc_state::kLogLineChars && text::is_valid_utf8(l);
  });
  if (plain) {
    std::vector<std::string> expected;
    for (std::string_view l : lines)
      if (const std::string_view t = text::trim_end(l); !t.empty()) expected.emplace_back(t);
    if (expected.size() > svc_state::kLogRingLines)
      expected.erase(expected.begin(), expected.end() - static_cast<std::ptrdiff_t>(svc_state::kLogRingLines));
    require(kept == expected);
  }
  return 0;
}
