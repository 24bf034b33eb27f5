// Any bytes as a path asked of the interface's file scheme. Nothing may crash, and whatever is
// served is a file of the embedded table whose path stays inside the interface's folder: a path
// that climbs out of it, names it with a backslash or a drive, or holds a NUL is never served.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/window/ui_files.hpp"
#include "platform/shell/window.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path a request names once query and fragment are dropped and escapes decoded; none when an
// escape is malformed.
std::optional<std::string> named_path(std::string_view request) {
  request = request.substr(0, request.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < request.size(); ++i) {
    if (request[i] != '%') {
      out += request[i];
      continue;
    }
    if (i + 2 >= request.size() || hex(request[i + 1]) < 0 || hex(request[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(request[i + 1]) * 16 + hex(request[i + 2]));
    i += 2;
  }
  if (out.empty() || out == "/") out = "/index.html";
  return out;
}

// True when the path, read segment by segment from the folder's root, never leaves it and names
// a plain file name in each step.
bool inside_root(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t depth = 0;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment.find(':') != std::string_view::npos) return false;
    if (segment == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
    if (slash == std::string_view::npos) return depth > 0;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const auto files = window::ui_files();
  const auto served = window::serve_ui_file(request);
  const auto path = named_path(request);
  if (!served) {
    // A path of the table is always served.
    if (path && path->find('\0') == std::string::npos)
      check(std::ranges::find(files, std::string_view(*path), &window::UiFile::path) == files.end());
    return 0;
  }
  check(path.has_value());
  const auto file = std::ranges::find(files, std::string_view(*path), &window::UiFile::path);
  check(file != files.end());
  check(inside_root(file->path));
  check(served->body.size() == file->size);
  check(served->content_type == window::content_type_for(file->path));
  return 0;
}
