#include "core/import/link_query.hpp"

#include <algorithm>

#include "core/base/swar.hpp"
#include "core/base/text.hpp"

namespace links {

void QueryMap::push(std::string_view key, std::string_view value) {
  if (count_ == kIndexed) {
    more_.emplace_back(key, value);
    return;
  }
  std::uint8_t& bucket = buckets_[bucket_of(key)];
  before_[count_] = bucket;
  bucket = static_cast<std::uint8_t>(count_);
  first_[count_++] = {key, value};
}

void QueryMap::add(std::string_view key, std::string value) { push(key, keep(std::move(value))); }

QueryMap parse_query(std::string_view query_in) {
  QueryMap map;
  if (query_in.empty()) return map;
  map.text_ = std::make_unique_for_overwrite<char[]>(query_in.size());
  std::ranges::copy(query_in, map.text_.get());
  map.split(std::string_view(map.text_.get(), query_in.size()));
  return map;
}

QueryMap parse_query_view(std::string_view query) {
  QueryMap map;
  map.split(query);
  return map;
}

namespace {

// What a byte of a query can mean to its split: most bytes mean nothing.
constexpr std::uint8_t kAmpersand = 1, kEquals = 2, kEscape = 3;  // kEscape: '%' or beyond ASCII
constexpr std::array<std::uint8_t, 256> kQueryByteKind = [] {
  std::array<std::uint8_t, 256> kinds{};
  kinds['&'] = kAmpersand;
  kinds['='] = kEquals;
  kinds['%'] = kEscape;
  for (std::size_t b = 0x80; b < 256; ++b) kinds[b] = kEscape;
  return kinds;
}();

}  // namespace

void QueryMap::split(std::string_view query) {
  if (query.empty()) return;
  // Most pieces decode to themselves and stay views of the query.
  auto decoded = [this](std::string_view piece) {
    if (piece.find('%') == std::string_view::npos && text::is_valid_utf8(piece)) return piece;
    return keep(text::percent_decode(piece));
  };
  for (std::size_t start = 0; start <= query.size();) {
    // One pass finds the piece's end and '=', and whether anything in it may need decoding.
    std::size_t amp = start;
    std::size_t eq = std::string_view::npos;
    bool plain = true;
    while (amp < query.size()) {
      if (amp + 8 <= query.size()) {
        // Eight bytes at a time up to the first that means anything.
        const std::uint64_t w = swar::load(query.data() + amp);
        const std::uint64_t marks =
            swar::equal_to(w, '&') | swar::equal_to(w, '=') | swar::equal_to(w, '%') | swar::beyond_ascii(w);
        if (marks == 0) {
          amp += 8;
          continue;
        }
        amp += swar::first(marks);
      }
      const std::uint8_t kind = kQueryByteKind[static_cast<unsigned char>(query[amp])];
      if (kind == kAmpersand) break;
      if (kind == kEquals && eq == std::string_view::npos) eq = amp - start;
      plain &= kind != kEscape;
      ++amp;
    }
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (plain)
      push(key, value);
    else
      push(decoded(key), eq == std::string_view::npos ? std::string_view{} : decoded(value));
  }
}

}  // namespace links
