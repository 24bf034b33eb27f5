#pragma once
// The interface's files, embedded into the program: Brotli-compressed at build time
// (tools/embed-files) and decompressed when the program's scheme serves them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {
struct PageResource;  // platform/shell/window.hpp; kept out of this header, which the table includes
}

namespace window {

struct UiFile {
  std::string_view path;  // "/" then the path under the interface's build output, forward slashes
  std::size_t size;       // of the file before compression
  std::span<const unsigned char> compressed;
};

// The table, sorted by path; defined in the source the build generates (ui_files_table.cpp).
std::span<const UiFile> ui_files();

// The file's bytes; none when the compressed data does not decode to exactly `size` bytes.
std::optional<std::string> decompress_ui_file(const UiFile& file);

// The file at a table path, decompressed; none for a path the table does not hold.
std::optional<std::string> ui_file_body(std::string_view path);

// The Content-Type answered for a path, by its extension (case ignored).
std::string_view content_type_for(std::string_view path);

// The scheme's answer for a request path: query and fragment dropped, percent escapes decoded,
// "" and "/" answered as "/index.html". None for a path the table does not hold.
std::optional<platform::PageResource> serve_ui_file(std::string_view path);

}  // namespace window
