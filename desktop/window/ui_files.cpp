/*
 * Turns a request path into an embedded file's bytes and content type. The path is cut and decoded
 * first, then looked up in the generated table, and the entry found is decompressed afresh for
 * each request, since nothing is cached here. A failure at any step comes back as an empty
 * optional, so the caller cannot tell a malformed path from an unknown one or from data that did
 * not decode.
 */
#include "desktop/window/ui_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/shell/window.hpp"

namespace window {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// None for a malformed escape or an encoded NUL: neither can name a file of the table.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "/a%2" the escape starts at 2 and 2 + 2 reaches the
    // size 4, so it is refused, while "/a%20" has size 5 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding is a single pass, so "%2541" becomes "%41"
    // and not "A".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> decompress_ui_file(const UiFile& file) {
  std::string body(file.size, '\0');
  // Goes in as the room in the buffer and comes out as the bytes written. Data longer than `size`
  // makes the decoder fail; shorter data succeeds and is caught only by comparing the two sizes.
  std::size_t decoded = body.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded,
                                                             reinterpret_cast<std::uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return body;
}

std::optional<std::string> ui_file_body(std::string_view path) {
  const auto files = ui_files();
  const auto it = std::ranges::find(files, path, &UiFile::path);
  if (it == files.end()) return std::nullopt;
  return decompress_ui_file(*it);
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension, content_type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"mp3", "audio/mpeg"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. Cutting the directories
  // off first keeps a dot in one of them from counting: "/v1.2/readme" has no extension.
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), ascii_lower);
    for (const Type& t : kTypes)
      if (t.extension == extension) return t.content_type;
  }
  return "application/octet-stream";
}

std::optional<platform::PageResource> serve_ui_file(std::string_view path) {
  // Must come before decoding, so that an encoded "%3F" or "%23" stays part of the file name
  // instead of starting a query or fragment.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  // Replacing the path itself, not just the lookup key, lets the content type below come from
  // "/index.html" too.
  if (decoded->empty() || *decoded == "/") *decoded = "/index.html";
  auto body = ui_file_body(*decoded);
  if (!body) return std::nullopt;
  return platform::PageResource{.body = std::move(*body), .content_type = std::string(content_type_for(*decoded))};
}

}  // namespace window
