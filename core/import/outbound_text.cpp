/*
 * Out-of-line parts of the outbound writer: buffer growth, and the shared opening and closing of
 * the settings object whose members the caller writes in between.
 */
#include "core/import/outbound_text.hpp"

#include <algorithm>

namespace links {

// Doubling keeps repeated appends cheap; the size_ + n arm covers an empty buffer or one large
// append.
void TextOut::grow(std::size_t n) { text_.resize(std::max(2 * text_.size(), size_ + n)); }

void string_list(TextOut& out, std::string_view name, std::string_view text_in, char separator) {
  open(out, name, '[');
  for_each_list_piece(text_in, separator, [&out](std::string_view piece) {
    comma(out);
    string_value(out, piece);
  });
  out += ']';
}

TextOut outbound_head(std::string_view protocol, std::size_t size) {
  TextOut out(size);
  out += '{';
  word(out, "protocol", protocol);
  open(out, "settings", '{');
  return out;
}

// Ends on a bare key, so the caller must write its value next.
void settings_done(TextOut& out) {
  out += '}';
  key(out, "streamSettings");
}

}  // namespace links
