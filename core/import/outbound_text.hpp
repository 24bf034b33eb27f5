#pragma once
// An outbound's compact JSON text, written straight from a link's parts.
//
// Outbounds are written straight as compact text, keys in byte order (the order a tree keeps
// them in), with no tree in between: a subscription's thousands of links then cost one block of
// text each. The helpers below write members; a member is preceded by a comma unless it opens
// its object or array. The member helpers are inline: each link calls them dozens of times.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/base/text.hpp"

namespace links {

// The outbound text as it is written: a string sized ahead and filled through a cursor, where
// each append to a string would be a call. `take` trims it to what was written.
class TextOut {
 public:
  explicit TextOut(std::size_t size) { text_.resize(size); }
  explicit TextOut(std::string text) : text_(std::move(text)), size_(text_.size()) {}

  // Room for `n` more bytes at the cursor; `advance` moves past those written.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (text_.size() - size_ < n) [[unlikely]]
      grow(n);
    return text_.data() + size_;
  }
  void advance(std::size_t n) { size_ += n; }

  [[gnu::always_inline]] TextOut& operator+=(char c) {
    *room(1) = c;
    ++size_;
    return *this;
  }
  [[gnu::always_inline]] TextOut& operator+=(std::string_view s) {
    copy_to(room(s.size()), s);
    size_ += s.size();
    return *this;
  }

  // Copies `s` to `p`: most texts here are short enough to move in two overlapping words,
  // which costs less than the library call.
  [[gnu::always_inline]] static void copy_to(char* p, std::string_view s) {
    const std::size_t n = s.size();
    if (n >= 8 && n <= 16) {
      std::uint64_t head, tail;
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + n - 8, 8);
      std::memcpy(p, &head, 8);
      std::memcpy(p + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t head, tail;
      std::memcpy(&head, s.data(), 4);
      std::memcpy(&tail, s.data() + n - 4, 4);
      std::memcpy(p, &head, 4);
      std::memcpy(p + n - 4, &tail, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
    } else {
      std::memcpy(p, s.data(), n);
    }
  }
  // The last byte written, '\0' before any (the text never holds one: JSON escapes it).
  char back() const { return size_ == 0 ? '\0' : text_[size_ - 1]; }
  std::string take() && {
    text_.resize(size_);
    return std::move(text_);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n);

  std::string text_;
  std::size_t size_ = 0;
};

inline bool needs_comma(const TextOut& out) {
  const char last = out.back();
  return last != '\0' && last != '{' && last != '[' && last != ':';
}

inline void comma(TextOut& out) {
  if (needs_comma(out)) out += ',';
}

// `key` is a literal name: nothing in it needs escaping.
[[gnu::always_inline]] inline void key(TextOut& out, std::string_view name) {
  const bool separate = needs_comma(out);
  char* p = out.room(name.size() + 4);
  char* const begin = p;
  if (separate) *p++ = ',';
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p++ = ':';
  out.advance(static_cast<std::size_t>(p - begin));
}

// `value` between quotation marks as it is: nothing in it needs escaping.
[[gnu::always_inline]] inline void quoted(TextOut& out, std::string_view value) {
  char* p = out.room(value.size() + 2);
  *p = '"';
  TextOut::copy_to(p + 1, value);
  p[value.size() + 1] = '"';
  out.advance(value.size() + 2);
}

inline void string_value(TextOut& out, std::string_view value) {
  if (json::plain_prefix(value) == value.size()) {
    quoted(out, value);
    return;
  }
  std::string escaped;
  json::append_string(escaped, value);
  out += escaped;
}

[[gnu::always_inline]] inline void str(TextOut& out, std::string_view name, std::string_view value) {
  key(out, name);
  string_value(out, value);
}

// A string member whose value is one of the parsers' own words, which need no escaping.
[[gnu::always_inline]] inline void word(TextOut& out, std::string_view name, std::string_view value) {
  key(out, name);
  quoted(out, value);
}

[[gnu::always_inline]] inline void num(TextOut& out, std::string_view name, std::uint64_t value) {
  key(out, name);
  char* p = out.room(20);
  out.advance(static_cast<std::size_t>(std::to_chars(p, p + 20, value).ptr - p));
}

[[gnu::always_inline]] inline void open(TextOut& out, std::string_view name, char bracket) {
  key(out, name);
  out += bracket;
}

// An object as an array element.
inline void open_element(TextOut& out) {
  comma(out);
  out += '{';
}

// Calls `f` with each piece of `text_in` split at `separator`, trimmed, empty ones dropped.
template <class F>
void for_each_list_piece(std::string_view text_in, char separator, F&& f) {
  for (std::size_t start = 0;;) {
    const std::size_t at = text_in.find(separator, start);
    const std::string_view piece =
        text::trim(text_in.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) f(piece);
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

// The pieces of `text_in` split as for_each_list_piece splits them, as an array of strings.
void string_list(TextOut& out, std::string_view name, std::string_view text_in, char separator);

// An outbound is written in one buffer: {"protocol":…,"settings":{ here, then the settings'
// members, then settings_done, the stream settings and the closing brace. `size` is a guess of
// the whole, so the buffer seldom grows.
TextOut outbound_head(std::string_view protocol, std::size_t size);
void settings_done(TextOut& out);

}  // namespace links
