// Any byte stream on a connection: the reader never crashes, and every non-blank line gets
// exactly one answer line, in order (a line past the limit gets the one too_large answer and
// ends the stream).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/pipe/protocol.hpp"
#include "service/server/pipe_service.hpp"

namespace {

// The answers a stream should get, counted from its lines alone.
std::size_t expected_answers(std::string_view bytes) {
  std::size_t answers = 0;
  const std::size_t limit = svc_server::kMaxRequestLine + 1;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::size_t size = feed == std::string_view::npos ? bytes.size() : feed + 1;
    if (size > limit || (feed == std::string_view::npos && size >= limit)) return answers + 1;
    if (!protocol::line_text(bytes.substr(0, size)).empty()) ++answers;
    bytes.remove_prefix(size);
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int in = ::memfd_create("in", MFD_CLOEXEC);
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  if (in < 0 || out < 0) std::abort();
  if (size > 0 && ::write(in, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(in, 0, SEEK_SET);
  {
    auto reader = platform::PipeInstance::over_descriptor(in);
    auto writer = platform::PipeInstance::over_descriptor(::dup(out));
    std::size_t dispatched = 0;
    svc_server::serve_lines(reader, writer, [&](const protocol::Request&) {
      ++dispatched;
      return json::Value::parse(R"({"ok":true})");
    });
  }
  ::lseek(out, 0, SEEK_SET);
  std::string written;
  char block[4096];
  for (ssize_t n; (n = ::read(out, block, sizeof block)) > 0;) written.append(block, static_cast<std::size_t>(n));
  ::close(out);
  std::size_t answers = 0;
  for (std::size_t start = 0, end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    // Each answer is one compact object.
    if (!json::Value::accept(written.substr(start, end - start))) std::abort();
    ++answers;
  }
  if (written.empty() ? answers != 0 : written.back() != '\n') std::abort();
  if (answers != expected_answers(bytes)) std::abort();
  return 0;
}
