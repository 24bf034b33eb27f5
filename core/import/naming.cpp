#include "core/import/naming.hpp"

#include <charconv>
#include <vector>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"

namespace naming {

namespace {

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

bool is_name_edge(char32_t c) {
  return text::is_white_space(c) || c == ',' || c == '-' || c == '|' || c == 0x00B7 || c == 0xFE0F;
}

// Removes characters matching `strip` from both ends.
template <typename Pred>
std::string_view strip_ends(std::string_view s, Pred strip) {
  std::size_t pos = 0;
  std::size_t begin = s.size();
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (!strip(text::next_code_point(s, pos))) {
      begin = start;
      break;
    }
  }
  if (begin == s.size()) return {};
  // An ASCII byte is a character of its own however the bytes before it read, so the end is
  // found walking back while the bytes are ASCII; anything else takes the walk from `begin`.
  std::size_t end = s.size();
  while (end > begin && static_cast<unsigned char>(s[end - 1]) < 0x80) {
    if (!strip(static_cast<char32_t>(s[end - 1]))) return s.substr(begin, end - begin);
    --end;
  }
  end = pos;
  while (pos < s.size())
    if (!strip(text::next_code_point(s, pos))) end = pos;
  return s.substr(begin, end - begin);
}

template <typename Pred>
std::string_view strip_end(std::string_view s, Pred strip) {
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < s.size()) {
    if (!strip(text::next_code_point(s, pos))) end = pos;
  }
  return s.substr(0, end);
}

// Splits at runs of Unicode white space, dropping empty words.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const bool space = text::is_white_space(text::next_code_point(s, pos));
    if (space && word_start != std::string_view::npos) {
      words.push_back(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_multiplier_marker(char32_t c) { return c == 'x' || c == 'X' || c == 0x0445 || c == 0x0425 || c == 0x00D7; }

}  // namespace

namespace {

// split_flag_country with the name as a view, into `name` or `kept`.
std::pair<std::string_view, std::optional<std::string>> split_flag_view(std::string_view name, std::string& kept) {
  std::optional<std::string> country;
  std::size_t run = 0;  // start of the text not yet kept
  std::size_t pos = 0;
  // A regional indicator is a four-byte sequence: only the characters that start with 0xF0 need
  // decoding. Such a byte always starts a character (the decoder never takes it as part of
  // another), so the text before it is kept as it is.
  while ((pos = name.find('\xF0', pos)) != std::string_view::npos) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(name, pos);
    if (!is_regional_indicator(c) || pos >= name.size()) continue;
    std::size_t after = pos;
    const char32_t d = text::next_code_point(name, after);
    if (!is_regional_indicator(d)) continue;
    if (!country) country = std::string{static_cast<char>('a' + (c - 0x1F1E6)), static_cast<char>('a' + (d - 0x1F1E6))};
    kept.append(name.substr(run, start - run));
    run = pos = after;
  }
  if (country == "uk") country = "gb";
  // While nothing before the last flag is kept, the rest of the name is the whole of it.
  if (kept.empty()) return {strip_ends(name.substr(run), is_name_edge), std::move(country)};
  kept.append(name.substr(run));
  return {strip_ends(kept, is_name_edge), std::move(country)};
}

}  // namespace

FlagSplit split_flag_country(std::string_view name) {
  std::string kept;
  auto [stripped, country] = split_flag_view(name, kept);
  return FlagSplit{.name = std::string(stripped), .country = std::move(country)};
}

std::optional<float> parse_multiplier(std::string_view token) {
  token = text::trim(token);
  if (token.empty()) return std::nullopt;
  std::size_t pos = 0;
  const char32_t first = text::next_code_point(token, pos);
  std::string_view number;
  if (is_multiplier_marker(first)) {
    number = token.substr(pos);
  } else {
    // Find where the last character starts: an ASCII last byte is one by itself.
    std::size_t last_start = token.size() - 1;
    auto last = static_cast<char32_t>(static_cast<unsigned char>(token.back()));
    if (last >= 0x80)
      for (std::size_t p = 0; p < token.size();) {
        last_start = p;
        last = text::next_code_point(token, p);
      }
    if (!is_multiplier_marker(last)) return std::nullopt;
    number = token.substr(0, last_start);
  }
  std::string digits(text::trim(number));
  for (char& c : digits)
    if (c == ',') c = '.';
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  if (begin != end && *begin == '+') ++begin;
  float value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc{} || ptr != end || begin == end) return std::nullopt;
  if (!(value > 0.0f && value <= 100.0f)) return std::nullopt;
  return value;
}

NameSplit split_name_multiplier(std::string_view name) {
  std::string kept;
  auto flag = split_flag_view(name, kept);
  const std::string_view cleaned = flag.first;
  std::optional<std::string>& country = flag.second;

  if (cleaned.find('|') != std::string_view::npos) {
    // Calls `f(piece, index)` for each piece between bars.
    const auto for_each_piece = [&cleaned](auto&& f) {
      std::size_t index = 0;
      for (std::size_t start = 0;; ++index) {
        const std::size_t bar = cleaned.find('|', start);
        f(cleaned.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start), index);
        if (bar == std::string_view::npos) return;
        start = bar + 1;
      }
    };
    std::optional<float> multiplier;
    std::size_t found = 0;
    for_each_piece([&](std::string_view piece, std::size_t index) {
      if (!multiplier) {
        multiplier = parse_multiplier(piece);
        found = index;
      }
    });
    if (multiplier) {
      // The other pieces, trimmed, joined by " | ".
      const std::size_t first_kept = found == 0 ? 1 : 0;
      std::string rest;
      for_each_piece([&](std::string_view piece, std::size_t index) {
        if (index == found) return;
        if (index != first_kept) rest += " | ";
        rest += text::trim(piece);
      });
      return NameSplit{.name = std::move(rest), .country = std::move(country), .multiplier = multiplier};
    }
  }

  // Only the last word can be a multiplier. Found by bytes while they are ASCII (white space
  // beyond ASCII is several bytes long); when it is no multiplier, the name stays as it is.
  std::size_t last_word = cleaned.size();
  while (last_word > 0 && static_cast<unsigned char>(cleaned[last_word - 1]) < 0x80 &&
         !text::is_white_space(static_cast<char32_t>(cleaned[last_word - 1])))
    --last_word;
  const bool ascii_edge = last_word == 0 || static_cast<unsigned char>(cleaned[last_word - 1]) < 0x80;
  if (ascii_edge && last_word < cleaned.size() && !parse_multiplier(cleaned.substr(last_word)))
    return NameSplit{.name = std::string(cleaned), .country = std::move(country), .multiplier = std::nullopt};

  std::vector<std::string_view> words = split_words(cleaned);
  if (!words.empty()) {
    if (auto m = parse_multiplier(words.back())) {
      words.pop_back();
      const std::string joined = join(words, " ");
      auto tail = [](char32_t c) { return c == '|' || c == '-' || c == 0x00B7; };
      return NameSplit{
          .name = std::string(text::trim(strip_end(joined, tail))), .country = std::move(country), .multiplier = m};
    }
  }
  return NameSplit{.name = std::string(cleaned), .country = std::move(country), .multiplier = std::nullopt};
}

DescriptionSplit split_server_description(std::string_view text_in) {
  constexpr std::string_view kMarker = "?serverDescription=";
  const std::size_t at = text_in.find(kMarker);
  if (at == std::string_view::npos) return DescriptionSplit{.name = text_in, .description = std::nullopt};
  return DescriptionSplit{.name = text::trim(text_in.substr(0, at)),
                          .description = decode_server_description(text_in.substr(at + kMarker.size()))};
}

namespace {

bool looks_like_base64(std::string_view s) {
  if (s.size() < 4) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool has_control_character(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = text::next_code_point(s, pos);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> decode_server_description(std::string_view input) {
  std::string decoded = text::percent_decode(text::trim(input));
  if (looks_like_base64(decoded)) {
    if (auto bytes = codec::decode_base64_lenient(decoded);
        bytes && text::is_valid_utf8(*bytes) && !has_control_character(*bytes))
      decoded = std::move(*bytes);
  }
  const std::string joined = join(split_words(decoded), " ");
  if (joined.empty()) return std::nullopt;
  return std::string(text::take_chars(joined, 160));
}

}  // namespace naming
