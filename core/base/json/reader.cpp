/*
 * Parses JSON text into a flat array of nodes and reads typed values from it, with errors worded
 * and placed as serde_json does. Nodes stand in pre-order, each with the index of the node after
 * its subtree, and decoded strings share one pool. A syntax error does not fail the parse: it is
 * recorded, the open containers are marked truncated, and a read reports it on reaching that
 * place, so faults in earlier values come first. Readers point into their document, which must
 * outlive them. Whole trees are first tried with a quicker parser that falls back to the nodes.
 */
#include "core/base/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/base/text.hpp"

namespace json {

// Syntax errors, with serde_json's texts.
enum class Document::Code : std::uint8_t {
  // The order matters: code_text uses the enumerator's number as an index into its table of texts.
  // A new code has to be inserted at the same place in both lists.
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_a_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

namespace {

// The character a one-letter escape stands for; 0 for 'u' and for letters that are no escape.
char escaped_char(char e) {
  // Zero can serve as the answer for no short escape because none of these escapes decodes to a
  // NUL byte. The callers then tell 'u' from an invalid letter themselves.
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

const char* code_text(std::uint8_t code) {
  static const char* const kTexts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  // There is no range check; the callers pass a Code cast to its number. invalid_number, for
  // instance, is 10 and selects the eleventh text.
  return kTexts[code];
}

// serde_json's nesting limit: 128 levels counted down, the 128th container fails.
constexpr std::size_t kMaxDepth = 127;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rust's Debug form of a string, as serde quotes a string value in its messages.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  bool first = true;
  while (pos < s.size()) {
    const char32_t c = text::next_code_point(s, pos);
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: {
        const auto u = static_cast<UChar32>(c);
        const int type = u_charType(u);
        const bool unprintable =
            c != ' ' && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                         type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                         type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR);
        if (unprintable || (first && u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          text::append_utf8(out, c);
        }
      }
    }
    first = false;
  }
  out += '"';
  return out;
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list would
// leave the words without a name after them, so both callers handle it before they call.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

}  // namespace

// ---- Parsing ----

// Builds the nodes in pre-order with an explicit stack of open containers, so hostile nesting
// costs memory proportional to the text, never stack. Each error site records what serde_json's
// typed reader and its value skipper would report there; they differ at a few places.
class Parser {
 public:
  // `s_` is a view of the document's own copy of the text, so that text must be set before the
  // parser is made and must stay in place while it runs.
  explicit Parser(Document& d) : d_(d), s_(d.text_) {}

  void run() {
    skip_ws();
    if (!value()) return;
    // Each step handles one element, one member or one closing bracket of the innermost container.
    // A value that opens a container only pushes it, and the next round continues inside it.
    while (!open_.empty()) {
      if (!(open_.back().object ? object_step() : array_step())) return;
    }
    skip_ws();
    // The root is complete by now and no container is open, so nothing is marked truncated. The
    // root can still be read, and the leftover text shows up only through rest().
    if (!at_end()) stop(Code::trailing_characters, peek_at());
  }

 private:
  using Code = Document::Code;
  using Node = Document::Node;
  struct Open {
    std::uint32_t node;
    bool object;
    // True until the first element or member begins, which is the one that needs no comma before
    // it.
    bool empty;
  };

  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  // serde reports a peeked byte at its own column, a consumed one at the column after it.
  std::size_t peek_at() const { return std::min(s_.size(), i_ + 1); }

  std::uint32_t add(Kind kind, std::size_t begin) {
    Node n;
    n.kind = kind;
    n.begin = begin;
    n.end = begin;
    d_.nodes_.push_back(n);
    const auto index = static_cast<std::uint32_t>(d_.nodes_.size() - 1);
    // Right for a leaf, whose subtree is the node alone. Containers get their real `next` in
    // close() or stop(), once their contents are known.
    d_.nodes_[index].next = index + 1;
    return index;
  }
  // Stands in for a value that could not be parsed. Its kind is null, so code that looks at the
  // kind must look at `broken` first.
  void add_broken(std::size_t begin) { d_.nodes_[add(Kind::null, begin)].broken = true; }

  bool stop(Code typed, std::size_t typed_at) { return stop(typed, typed_at, typed, typed_at); }
  // Records the error in two forms, for a typed read and for skipping the value, since these may
  // differ in code and position. Containers still open become truncated and take in every node
  // added so far, so a broken node has to be added before this call. The result is false, which
  // lets callers return it directly and ends run().
  bool stop(Code typed, std::size_t typed_at, Code ignored, std::size_t ignored_at) {
    d_.stopped_ = true;
    d_.stop_typed_ = {typed, typed_at};
    d_.stop_ignored_ = {ignored, ignored_at};
    for (const Open& o : open_) {
      Node& n = d_.nodes_[o.node];
      n.truncated = true;
      n.end = s_.size();
      n.next = static_cast<std::uint32_t>(d_.nodes_.size());
    }
    open_.clear();
    return false;
  }
  void defer(std::uint32_t node, Code code, std::size_t at) {
    // The index is stored plus one, so that 0 can mean no deferred error. Parsing goes on after a
    // deferral; only a read of this very node reports it.
    if (d_.nodes_[node].deferred != 0) return;  // the first one counts
    d_.deferred_.push_back({code, at});
    d_.nodes_[node].deferred = static_cast<std::uint32_t>(d_.deferred_.size());
  }

  void close() {
    ++i_;
    Node& n = d_.nodes_[open_.back().node];
    n.end = i_;
    // The first index after the subtree, which lets readers step over it at once. In [1,[2]] the
    // nodes are the outer array 0, the number 1, the inner array 2 and its number 3; both arrays
    // end with next = 4.
    n.next = static_cast<std::uint32_t>(d_.nodes_.size());
    open_.pop_back();
  }

  bool array_step() {
    Open& top = open_.back();
    skip_ws();
    if (at_end()) return stop(Code::eof_list, peek_at());
    const char c = s_[i_];
    if (c == ']') {
      close();
      return true;
    }
    // The first element goes to value() without a comma check, so a leading comma as in [,1] is
    // refused there as an expected value. `top` must not be used after value(), which may grow
    // `open_`.
    if (top.empty) {
      top.empty = false;
      return value();
    }
    if (c != ',') return stop(Code::expected_list_comma_or_end, peek_at());
    ++i_;
    skip_ws();
    if (at_end()) return stop(Code::eof_value, peek_at());
    // For [1,] a typed read names the trailing comma, while the skipper only says that it expected
    // a value.
    if (s_[i_] == ']') return stop(Code::trailing_comma, peek_at(), Code::expected_value, peek_at());
    return value();
  }

  bool object_step() {
    Open& top = open_.back();
    skip_ws();
    if (at_end()) return stop(Code::eof_object, peek_at());
    const char c = s_[i_];
    if (c == '}') {
      close();
      return true;
    }
    if (top.empty) {
      top.empty = false;
      if (c != '"') return stop(Code::key_must_be_a_string, peek_at());
      return member();
    }
    if (c != ',') return stop(Code::expected_object_comma_or_end, peek_at());
    ++i_;
    skip_ws();
    // When the text ends after a comma, a typed read misses a value and the skipper misses the
    // rest of the object.
    if (at_end()) return stop(Code::eof_value, peek_at(), Code::eof_object, peek_at());
    if (s_[i_] == '}') return stop(Code::trailing_comma, peek_at(), Code::key_must_be_a_string, peek_at());
    if (s_[i_] != '"') return stop(Code::key_must_be_a_string, peek_at());
    return member();
  }

  bool member() {
    // A key that fails here has a broken node of its own, and no value node follows it. A key with
    // only a deferred error returns true, so its value is still parsed.
    if (!string()) return false;
    skip_ws();
    if (at_end()) {
      // The key is complete, so a node must stand where its value belongs: read_object takes the
      // node after a good key as the value without looking for it.
      add_broken(i_);
      return stop(Code::eof_object, peek_at());
    }
    if (s_[i_] != ':') {
      add_broken(i_);
      return stop(Code::expected_colon, peek_at());
    }
    ++i_;
    skip_ws();
    return value();
  }

  // One value at i_ (whitespace skipped). A container is opened and left to the step loop.
  bool value() {
    skip_ws();
    const std::size_t begin = i_;
    if (at_end()) {
      add_broken(begin);
      return stop(Code::eof_value, peek_at());
    }
    switch (s_[i_]) {
      case 'n': return ident("null", Kind::null, false);
      case 't': return ident("true", Kind::boolean, true);
      case 'f': return ident("false", Kind::boolean, false);
      case '"': return string();
      case '[':
      case '{': {
        // Tested before the node is added: with 127 containers open, the next bracket becomes a
        // broken node instead of a container.
        if (open_.size() >= kMaxDepth) {
          add_broken(begin);
          return stop(Code::recursion_limit, peek_at());
        }
        const bool object = s_[i_] == '{';
        const std::uint32_t n = add(object ? Kind::object : Kind::array, begin);
        ++i_;
        // Nothing is parsed recursively here. The container is left open and run() goes on with
        // its contents, so deep nesting grows this vector and not the call stack.
        open_.push_back({n, object, true});
        return true;
      }
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number();
        add_broken(begin);
        return stop(Code::expected_value, peek_at());
    }
  }

  bool ident(std::string_view word, Kind kind, bool truth) {
    const std::size_t begin = i_;
    ++i_;
    for (char expected : word.substr(1)) {
      if (at_end()) {
        add_broken(begin);
        return stop(Code::eof_value, i_);
      }
      // The byte is consumed before it is compared, so the error stands at the column after the
      // wrong letter. A text that ends inside the word is reported as an unexpected end instead.
      if (s_[i_++] != expected) {
        add_broken(begin);
        return stop(Code::expected_ident, i_);
      }
    }
    const std::uint32_t n = add(kind, begin);
    d_.nodes_[n].end = i_;
    d_.nodes_[n].num.b = truth;
    return true;
  }

  bool number() {
    const std::size_t begin = i_;
    const bool negative = s_[i_] == '-';
    auto fail = [&](Code typed, std::size_t typed_at, Code ignored, std::size_t ignored_at) {
      add_broken(begin);
      return stop(typed, typed_at, ignored, ignored_at);
    };
    if (negative) {
      ++i_;
      // A lone minus at the end of the text is an unexpected end for a typed read but an invalid
      // number for the skipper. The same split returns after a point and after an exponent sign.
      if (at_end()) return fail(Code::eof_value, i_, Code::invalid_number, i_);
      if (!is_digit(s_[i_])) {
        ++i_;
        return fail(Code::invalid_number, i_, Code::invalid_number, i_);
      }
    }
    const std::size_t digits_begin = i_;
    // A zero must be the whole integer part, so 01 is refused while 0.5 and 0e3 pass.
    if (s_[i_] == '0') {
      ++i_;
      if (!at_end() && is_digit(s_[i_])) return fail(Code::invalid_number, peek_at(), Code::invalid_number, peek_at());
    } else {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      const std::size_t fraction = i_;
      while (!at_end() && is_digit(s_[i_])) ++i_;
      if (i_ == fraction) {
        if (at_end()) return fail(Code::eof_value, peek_at(), Code::invalid_number, peek_at());
        return fail(Code::invalid_number, peek_at(), Code::invalid_number, peek_at());
      }
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return fail(Code::eof_value, i_, Code::invalid_number, i_);
      // The byte after the exponent mark and its optional sign must be a digit. It is consumed
      // either way, which puts the error one column past it.
      if (!is_digit(s_[i_++])) return fail(Code::invalid_number, i_, Code::invalid_number, i_);
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }

    // Added as a floating number and changed to an integer kind below when it fits. The reference
    // to it stays valid because nothing adds another node before this method returns.
    const std::uint32_t n = add(Kind::floating, begin);
    Node& node = d_.nodes_[n];
    node.end = i_;
    if (!is_float) {
      std::uint64_t magnitude = 0;
      // Fails for magnitudes above 2^64 - 1. Such a number then falls through and is read as a
      // double, so 18446744073709551616 loses precision but is not an error.
      const auto r = std::from_chars(s_.data() + digits_begin, s_.data() + int_end, magnitude);
      if (r.ec == std::errc{}) {
        if (!negative) {
          node.kind = Kind::unsigned_integer;
          node.num.u = magnitude;
          return true;
        }
        // -0 and magnitudes beyond i64 become floats, as in serde_json.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          node.kind = Kind::negative_integer;
          // Subtracting in unsigned arithmetic avoids signed overflow at the lower end: a
          // magnitude of 2^63 turns into the smallest int64, which has no positive counterpart.
          node.num.i = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    double v = 0;
    const auto r = std::from_chars(s_.data() + begin, s_.data() + i_, v);
    // from_chars gives the same error for numbers too large and too small, so overflows() has to
    // tell them apart from the digits.
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(digits_begin, int_end)) {
        // Only a typed read of this number fails. Skipping it succeeds, because its syntax is
        // correct.
        defer(n, Code::number_out_of_range, i_);
      } else {
        v = negative ? -0.0 : 0.0;  // too small: zero, as serde_json reads it
      }
    }
    node.num.f = v;
    return true;
  }

  // For a number that does not fit a double: true when it is too large rather than too small.
  bool overflows(std::size_t digits_begin, std::size_t int_end) const {
    // Positive means a value of at least 1. For 1e400 the integer part counts 1 and the exponent
    // adds 400, so 401 says too large. For 0.001e-400 the two zeros after the point give -2 and
    // the exponent brings it to -402, too small.
    long long magnitude = 0;  // decimal exponent of the first significant digit
    std::size_t p = digits_begin;
    while (p < int_end && s_[p] == '0') ++p;
    if (p < int_end) {
      magnitude = static_cast<long long>(int_end - p);
    } else if (int_end < i_ && s_[int_end] == '.') {
      p = int_end + 1;
      while (p < i_ && s_[p] == '0') ++p;
      magnitude = -static_cast<long long>(p - int_end - 1);
    }
    const std::size_t e = s_.find_first_of("eE", digits_begin);
    // The search can run past this number into later text, so a hit counts only when it lies
    // before the number's end.
    if (e != std::string_view::npos && e < i_) {
      std::size_t q = e + 1;
      const bool minus = s_[q] == '-';
      if (s_[q] == '+' || s_[q] == '-') ++q;
      long long exp = 0;
      // The cap keeps an exponent of any length within the range of long long. It is far beyond a
      // double's exponents, so for numbers of ordinary length the sign of the sum is not affected.
      for (; q < i_; ++q) exp = std::min<long long>(exp * 10 + (s_[q] - '0'), 1'000'000'000);
      magnitude += minus ? -exp : exp;
    }
    return magnitude > 0;
  }

  // A string at i_ (its opening quote). Errors that only a typed read reports (lone surrogates,
  // invalid UTF-8) are deferred to the node; the value skipper accepts them.
  bool string() {
    const std::size_t begin = i_;
    const std::uint32_t n = add(Kind::string, begin);
    ++i_;
    std::string& out = d_.strings_;
    // Strings stand one after another in this pool. Nodes keep an offset and a length instead of a
    // view, because the pool may move as it grows.
    const std::size_t start = out.size();
    auto fail = [&](Code typed, std::size_t typed_at, Code ignored, std::size_t ignored_at) {
      // Takes the half-decoded text out of the pool again. The string's own node is marked broken,
      // so no second node is added for the same value.
      out.resize(start);
      d_.nodes_[n].broken = true;
      return stop(typed, typed_at, ignored, ignored_at);
    };
    auto hex4 = [&](std::uint32_t& value) -> bool {
      // The subtraction cannot wrap because `i_` does not pass the end. With fewer than four bytes
      // left the error is an unexpected end, even if one of them is not a hex digit.
      if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return fail(Code::eof_string, i_, Code::eof_string, i_);
      }
      value = 0;
      bool ok = true;
      // Reads all four digits before it judges them, so the error stands after the fourth
      // whichever one is wrong.
      for (int k = 0; k < 4; ++k) {
        const int h = text::hex_digit_value(s_[i_ + k]);
        ok = ok && h >= 0;
        value = value * 16 + static_cast<std::uint32_t>(std::max(h, 0));
      }
      i_ += 4;
      if (!ok) return fail(Code::invalid_escape, i_, Code::invalid_escape, i_);
      return true;
    };
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return fail(Code::eof_string, i_, Code::eof_string, i_);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      // The skipper reports a raw control byte one column earlier than a typed read does.
      if (c != '\\') return fail(Code::control_character, i_ + 1, Code::control_character, i_);
      ++i_;
      if (at_end()) return fail(Code::eof_string, i_, Code::eof_string, i_);
      const char e = s_[i_++];
      if (const char plain = escaped_char(e)) {
        out += plain;
        continue;
      }
      if (e != 'u') return fail(Code::invalid_escape, i_, Code::invalid_escape, i_);
      std::uint32_t unit = 0;
      if (!hex4(unit)) return false;
      if (d_.nodes_[n].deferred != 0) continue;  // already unreadable: only well-formedness matters now
      // A trailing surrogate with no leading one before it. The escape is well-formed, so the
      // parse goes on and only a read of this string fails.
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        defer(n, Code::lone_leading_surrogate, i_);
        continue;
      }
      if (unit < 0xD800 || unit > 0xDBFF) {
        text::append_utf8(out, unit);
        continue;
      }
      // A leading surrogate must be followed by an escaped trailing one.
      if (at_end()) return fail(Code::eof_string, i_, Code::eof_string, i_);
      // The byte after the surrogate is left unread, so the loop treats it as ordinary string
      // content, be it a closing quote or a control byte.
      if (s_[i_] != '\\') {
        defer(n, Code::unexpected_end_of_hex_escape, i_ + 1);
        continue;
      }
      if (i_ + 1 >= s_.size()) {
        i_ = s_.size();
        return fail(Code::eof_string, i_, Code::eof_string, i_);
      }
      if (s_[i_ + 1] != 'u') {
        defer(n, Code::unexpected_end_of_hex_escape, i_ + 2);
        continue;
      }
      i_ += 2;
      std::uint32_t trail = 0;
      if (!hex4(trail)) return false;
      if (trail < 0xDC00 || trail > 0xDFFF) {
        defer(n, Code::lone_leading_surrogate, i_);
        continue;
      }
      text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
    }
    Node& node = d_.nodes_[n];
    node.end = i_;
    node.str = start;
    // The length counts decoded bytes, so it is smaller than the text between the quotes whenever
    // the string holds escapes.
    node.len = out.size() - start;
    // Validity is tested once, on the decoded text of this string alone. A string that already has
    // a deferred error is left out, since its first error is the one that counts.
    if (node.deferred == 0 && !text::is_valid_utf8(std::string_view(out).substr(start)))
      defer(n, Code::invalid_unicode_code_point, i_);
    return true;
  }

  Document& d_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Open> open_;
};

Document Document::parse(std::string_view text) {
  Document d;
  // The document keeps its own copy, so the caller's text may go away afterwards. No error is
  // returned here: syntax errors are stored and come out through the reader or rest().
  d.text_ = std::string(text);
  Parser(d).run();
  return d;
}

Reader Document::root() const {
  // Node 0 exists for every text, an empty one included: the parser adds a broken node when it
  // finds no value.
  Reader r(this, 0);
  if (!positions_) r.mode_ = Reader::Mode::tree;
  return r;
}

Status Document::rest() const {
  // Meant for after the root has been read: it reports a syntax error which that read did not
  // meet, such as characters after the root.
  if (!stopped_) return {};
  return std::unexpected(stop_error(false));
}

Error Document::error_at(std::string message, std::size_t at) const {
  Error e{std::move(message)};
  if (!positions_) return e;
  at = std::min(at, text_.size());
  const std::string_view before(text_.data(), at);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  e.line = 1 + static_cast<std::size_t>(
                   std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  e.column = at - line_start;
  return e;
}

Error Document::fault_error(Fault f) const { return error_at(code_text(static_cast<std::uint8_t>(f.code)), f.at); }

Error Document::stop_error(bool ignored) const { return fault_error(ignored ? stop_ignored_ : stop_typed_); }

// A tree becomes nodes without text: strings and keys go to the string pool, numbers keep the
// kinds serde_json gives them.
Result<Document> Document::from_value(const Value& v) {
  Document d;
  // Without a text there are no offsets to turn into lines, so errors of this document carry no
  // position and root() starts in tree mode.
  d.positions_ = false;
  auto add_string = [&d](std::string_view s, Kind kind) {
    Node n;
    n.kind = kind;
    n.str = d.strings_.size();
    n.len = s.size();
    d.strings_.append(s);
    d.nodes_.push_back(n);
    d.nodes_.back().next = static_cast<std::uint32_t>(d.nodes_.size());
  };
  std::function<Status(const Value&, std::size_t)> add = [&](const Value& x, std::size_t depth) -> Status {
    // An index instead of a reference, because adding the children may move the node array.
    const std::size_t index = d.nodes_.size();
    Node n;
    switch (x.type()) {
      case Value::value_t::object:
      case Value::value_t::array: {
        // The recursion in this function is bounded by the same limit the text parser has, so a
        // tree nested deeper is refused before it can use up the stack.
        if (depth >= kMaxDepth)
          return std::unexpected(Error{code_text(static_cast<std::uint8_t>(Code::recursion_limit))});
        n.kind = x.is_object() ? Kind::object : Kind::array;
        // The container goes in before its children to keep the pre-order. Its `next` can be
        // filled in only after the last child has been added.
        d.nodes_.push_back(n);
        if (x.is_object()) {
          for (const auto& [k, member] : x.items()) {
            // A key is a string node directly before its value, the same layout the text parser
            // produces, so one set of read methods serves both.
            add_string(k, Kind::string);
            if (auto s = add(member, depth + 1); !s) return s;
          }
        } else {
          for (const Value& element : x)
            if (auto s = add(element, depth + 1); !s) return s;
        }
        d.nodes_[index].next = static_cast<std::uint32_t>(d.nodes_.size());
        return {};
      }
      case Value::value_t::string: add_string(x.get_ref<const std::string&>(), Kind::string); return {};
      case Value::value_t::boolean:
        n.kind = Kind::boolean;
        n.num.b = x.get<bool>();
        break;
      case Value::value_t::number_unsigned:
        n.kind = Kind::unsigned_integer;
        n.num.u = x.get<std::uint64_t>();
        break;
      case Value::value_t::number_integer: {
        const auto i = x.get<std::int64_t>();
        // Trees may hold a non-negative number as signed. It is stored as unsigned here, so
        // readers meet the negative kind only for numbers below zero.
        if (i >= 0) {
          n.kind = Kind::unsigned_integer;
          n.num.u = static_cast<std::uint64_t>(i);
        } else {
          n.kind = Kind::negative_integer;
          n.num.i = i;
        }
        break;
      }
      case Value::value_t::number_float:
        n.kind = Kind::floating;
        n.num.f = x.get<double>();
        break;
      default: n.kind = Kind::null; break;
    }
    d.nodes_.push_back(n);
    d.nodes_.back().next = static_cast<std::uint32_t>(d.nodes_.size());
    return {};
  };
  if (auto s = add(v, 0); !s) return std::unexpected(std::move(s).error());
  return d;
}

// ---- Reading ----

const Document::Node& Reader::node() const { return d_->nodes_[i_]; }

Kind Reader::kind() const { return node().kind; }

// A broken node has the null kind as well. Without the first test a value that is missing from the
// text would pass for an explicit null.
bool Reader::is_null() const { return !node().broken && node().kind == Kind::null; }

Error Reader::stop(bool ignored) const { return d_->stop_error(ignored); }

// The gate before a value is used: first a syntax error at this node, then its own deferred error.
// A truncated container passes, because its complete children are to be read, and may fail, before
// the syntax error is reported.
Status Reader::check() const {
  const auto& n = node();
  if (n.broken) return std::unexpected(stop(false));
  if (n.deferred != 0) return std::unexpected(d_->fault_error(d_->deferred_[n.deferred - 1]));
  return {};
}

std::string Reader::unexpected() const {
  const auto& n = node();
  switch (n.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return n.num.b ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return fmt::format("integer `{}`", n.num.u);
    case Kind::negative_integer: return fmt::format("integer `{}`", n.num.i);
    case Kind::floating: return fmt::format("floating point `{}`", format_f64(n.num.f));
    case Kind::string: return "string " + debug_quote(std::string_view(d_->strings_).substr(n.str, n.len));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

Error Reader::invalid_type(std::string_view expected) const {
  const auto& n = node();
  // A scalar has been read to its end when serde finds its type wrong; a container has not been entered.
  const bool container = n.kind == Kind::array || n.kind == Kind::object;
  return at(fmt::format("invalid type: {}, expected {}", unexpected(), expected), container ? n.begin : n.end);
}

Error Reader::invalid_value(std::string_view expected) const {
  return at(fmt::format("invalid value: {}, expected {}", unexpected(), expected), node().end);
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) const {
  return at(fmt::format("invalid length {}, expected {}", length, expected), node().end);
}

Error Reader::missing_field(std::string_view key) const {
  // Placed at the end of the object, since only there is it certain that the field does not come.
  return at(fmt::format("missing field `{}`", key), node().end);
}

Error Reader::after_key(std::string message, const Member& m) const {
  // serde looks past the whitespace after the key for the end of the object before it reports.
  std::size_t end = m.key_end;
  while (end < d_->text_.size() && is_ws(d_->text_[end])) ++end;
  return at(std::move(message), end);
}

Error Reader::duplicate_field(const Member& m) const {
  return after_key(fmt::format("duplicate field `{}`", m.key), m);
}

Error Reader::custom(std::string message) const { return at(std::move(message), node().end); }

Error Reader::at(std::string message, std::size_t offset) const {
  // Only a direct read of the text gives positions. Buffered content still belongs to a document
  // with text, but its type and value errors are returned without a line.
  if (mode_ != Mode::text) return Error{std::move(message)};
  return d_->error_at(std::move(message), offset);
}

Reader Reader::child(std::uint32_t index) const {
  Reader r(d_, index);
  // Children inherit the mode, so everything read below a buffered value or a tree reports errors
  // in the same way as its parent.
  r.mode_ = mode_;
  return r;
}

Result<Reader> Reader::buffered() const {
  // serde buffers the whole value first: a syntax error or unreadable scalar anywhere in it
  // comes before anything read from the buffer.
  const auto& n = node();
  // In pre-order the whole subtree is the index range from this node to `next`, so one flat loop
  // visits it in text order and finds the earliest fault.
  for (std::uint32_t c = i_; c < n.next; ++c) {
    const auto& x = d_->nodes_[c];
    if (x.broken) return std::unexpected(stop(false));
    if (x.deferred != 0) return std::unexpected(d_->fault_error(d_->deferred_[x.deferred - 1]));
  }
  // A missing comma, as in [1 2], leaves no broken node behind, only truncated containers, so this
  // test is needed after the loop.
  if (n.truncated) return std::unexpected(stop(false));
  Reader r = *this;
  r.mode_ = Mode::content;
  return r;
}

Result<std::size_t> Reader::read_identifier(std::span<const std::string_view> names) const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  if (kind() != Kind::string) return std::unexpected(invalid_type("variant identifier"));
  return match_variant(names);
}

// Returns the index of the matching name. The node must be a string already checked by the caller,
// because the offset and length read here have a meaning only for strings.
Result<std::size_t> Reader::match_variant(std::span<const std::string_view> names) const {
  const auto& w = node();
  const std::string_view s = std::string_view(d_->strings_).substr(w.str, w.len);
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == s) return k;
  return std::unexpected(at(names.empty() ? fmt::format("unknown variant `{}`, there are no variants", s)
                                          : fmt::format("unknown variant `{}`, expected {}", s, one_of(names)),
                            w.end));
}

Result<bool> Reader::read_bool() const {
  // check() has to come first: a broken node looks like null and would otherwise be reported as a
  // wrong type instead of as the syntax error.
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  if (kind() != Kind::boolean) return std::unexpected(invalid_type("a boolean"));
  return node().num.b;
}

Result<std::string> Reader::read_string() const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  if (kind() != Kind::string) return std::unexpected(invalid_type("a string"));
  return d_->strings_.substr(node().str, node().len);
}

// A number out of range is an invalid value, anything that is no integer an invalid type. For a
// u16, 70000 and -1 fail the first way and 5.0 the second, since floats are not converted.
Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view name) const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  switch (kind()) {
    case Kind::unsigned_integer:
      if (node().num.u > max) return std::unexpected(invalid_value(name));
      return node().num.u;
    case Kind::negative_integer: return std::unexpected(invalid_value(name));
    default: return std::unexpected(invalid_type(name));
  }
}

Result<std::uint16_t> Reader::read_u16() const {
  auto r = read_unsigned(0xFFFF, "u16");
  if (!r) return std::unexpected(std::move(r).error());
  // The cast cannot lose anything, because the limit passed above is the largest u16.
  return static_cast<std::uint16_t>(*r);
}

Result<std::uint32_t> Reader::read_u32() const {
  auto r = read_unsigned(0xFFFFFFFF, "u32");
  if (!r) return std::unexpected(std::move(r).error());
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> Reader::read_u64() const {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int32_t> Reader::read_i32() const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  switch (kind()) {
    case Kind::unsigned_integer:
      // Compared as unsigned, so a number above the int64 range cannot turn negative and slip
      // through. 2147483647 passes and 2147483648 does not.
      if (node().num.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(invalid_value("i32"));
      return static_cast<std::int32_t>(node().num.u);
    case Kind::negative_integer:
      if (node().num.i < std::numeric_limits<std::int32_t>::min()) return std::unexpected(invalid_value("i32"));
      return static_cast<std::int32_t>(node().num.i);
    default: return std::unexpected(invalid_type("i32"));
  }
}

Result<std::int64_t> Reader::read_i64() const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  switch (kind()) {
    case Kind::unsigned_integer:
      if (node().num.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(invalid_value("i64"));
      return static_cast<std::int64_t>(node().num.u);
    case Kind::negative_integer: return node().num.i;
    default: return std::unexpected(invalid_type("i64"));
  }
}

Result<double> Reader::read_f64() const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  switch (kind()) {
    // Integers are accepted as doubles; beyond 2^53 they may be rounded to a neighbouring value.
    case Kind::unsigned_integer: return static_cast<double>(node().num.u);
    case Kind::negative_integer: return static_cast<double>(node().num.i);
    case Kind::floating: return node().num.f;
    default: return std::unexpected(invalid_type("f64"));
  }
}

namespace {

// Rounds to the nearest float; beyond the largest float's rounding range the result is an
// infinity (a plain cast of such a double is undefined behaviour in C++).
float to_f32(double v) {
  constexpr double kLimit = 0x1p128 - 0x1p103;  // halfway between the largest float and 2^128
  // The halfway value itself counts as too large: the largest float has an odd significand, so
  // rounding to even goes up. A NaN fails the comparison and reaches the cast, which is defined
  // for it.
  if (std::fabs(v) >= kLimit)
    return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace

Result<float> Reader::read_f32() const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<float>(node().num.u);
    case Kind::negative_integer: return static_cast<float>(node().num.i);
    case Kind::floating: return to_f32(node().num.f);
    default: return std::unexpected(invalid_type("f32"));
  }
}

// Accepts a value without reading it. Deferred errors are not looked at, so an ignored field may
// hold a lone surrogate or a number beyond a double; a syntax error is reported in the skipper's
// form.
Status Reader::skip() const {
  const auto& n = node();
  // Only the containers around the place where the parse stopped are truncated, so a value
  // that is neither broken nor truncated is well-formed throughout.
  if (n.broken || n.truncated) return std::unexpected(stop(true));
  return {};
}

// Returns the value's own text when it is byte for byte what the compact writer would produce,
// which saves building a tree and writing it again. In doubt the answer is nullopt. The view
// points into the document's text.
std::optional<std::string_view> Reader::compact_text() const {
  if (mode_ != Mode::text) return std::nullopt;
  const auto& top = node();
  const std::string_view text = d_->text_;
  const std::string_view pool = d_->strings_;
  auto usable = [](const Document::Node& n) { return !n.broken && n.deferred == 0 && !n.truncated; };
  auto decoded = [&](const Document::Node& n) { return pool.substr(n.str, n.len); };
  auto own_text = [&](const Document::Node& n) { return text.substr(n.begin, n.end - n.begin); };
  std::string rewritten;
  // A string stands as the writer writes it when its text holds no escape (the parser refuses
  // raw quotation marks and control bytes), or when its escapes are the writer's own.
  auto written_as_is = [&](const Document::Node& n) {
    if (n.end - n.begin == n.len + 2 && own_text(n).find('\\') == std::string_view::npos) return true;
    rewritten.clear();
    append_string(rewritten, decoded(n));
    return rewritten == own_text(n);
  };
  struct Open {
    std::uint32_t next;  // the node after the container's subtree
    std::size_t end;     // the byte after the container's closing bracket
    std::size_t at;      // where its next member or element, or its closing bracket, must stand
    bool object;
    bool empty = true;
    std::string_view last_key{};
  };
  std::vector<Open> open;
  // Each container ends with its bracket right after its last value.
  auto close_until = [&](std::uint32_t c) {
    while (!open.empty() && c >= open.back().next) {
      // `at` must be the closing bracket itself. In [1 ] the number ends at offset 2 and the array
      // at 4, so the space makes 2 + 1 differ from 4 and the text is refused. In [] the two agree.
      if (open.back().at + 1 != open.back().end) return false;
      const std::size_t closed = open.back().end;
      open.pop_back();
      // The closed container was a value of its parent, so the parent goes on right behind its
      // bracket.
      if (!open.empty()) open.back().at = closed;
    }
    return true;
  };
  for (std::uint32_t c = i_; c < top.next; ++c) {
    if (!close_until(c)) return std::nullopt;
    if (!usable(d_->nodes_[c])) return std::nullopt;
    if (!open.empty()) {
      // Members and elements follow one another with one comma and nothing else.
      Open& o = open.back();
      std::size_t at = o.at;
      if (!o.empty) {
        if (text[at] != ',') return std::nullopt;
        ++at;
      }
      // Catches whitespace before an element or a key: the node must begin exactly where the last
      // one, or the comma, ended.
      if (d_->nodes_[c].begin != at) return std::nullopt;
      if (o.object) {
        // The key: after the one before it in byte order, then a colon and the value.
        const auto& key = d_->nodes_[c];
        if (key.kind != Kind::string || !written_as_is(key)) return std::nullopt;
        // Equal keys fail as well as unsorted ones, because a tree would merge them and the
        // written text would be different.
        if (!o.empty && decoded(key) <= o.last_key) return std::nullopt;
        o.last_key = decoded(key);
        if (text[key.end] != ':') return std::nullopt;
        // Steps from the key to its value, so the code below sees a member's value just as it sees
        // an array element.
        ++c;
        if (!usable(d_->nodes_[c]) || d_->nodes_[c].begin != key.end + 1) return std::nullopt;
      }
      o.empty = false;
    }
    const auto& v = d_->nodes_[c];
    switch (v.kind) {
      case Kind::null:
      case Kind::boolean:
      case Kind::unsigned_integer:
      case Kind::negative_integer:
        // The writer's form already: the parser takes integers without leading zeros, "-0" as a float.
        break;
      case Kind::floating:
        rewritten.clear();
        append_f64(rewritten, v.num.f);
        // A valid number in another spelling is refused: 1.50 would be written as 1.5 and 1e2 as
        // 100.0.
        if (rewritten != own_text(v)) return std::nullopt;
        break;
      case Kind::string:
        if (!written_as_is(v)) return std::nullopt;
        break;
      case Kind::array:
      // The `continue` passes over the position update below. The parent's position is set only
      // once close_until has checked this container's closing bracket.
      case Kind::object: open.push_back({v.next, v.end, v.begin + 1, v.kind == Kind::object}); continue;
    }
    if (!open.empty()) open.back().at = v.end;
  }
  // Closes what is still open after the last node, which in a nested value can be several
  // containers at once.
  if (!close_until(top.next)) return std::nullopt;
  return own_text(top);
}

Status Reader::for_each_element(const std::function<Status(Reader)>& visit) const {
  if (auto s = check(); !s) return s;
  if (kind() != Kind::array) return std::unexpected(invalid_type("a sequence"));
  const auto& n = node();
  // Starts at the first child and jumps over each element's subtree through `next`, so nested
  // values are not visited. In an empty array `next` is the first child's index and the loop does
  // not run.
  for (std::uint32_t c = i_ + 1; c < n.next; c = d_->nodes_[c].next) {
    if (auto s = visit(child(c)); !s) return s;
  }
  // Tested after the visits, so an error in an element before the break in the text is reported
  // rather than the break.
  if (n.truncated) return std::unexpected(stop(false));
  return {};
}

Status Reader::read_object(std::string_view expected, const std::function<Status(const Member&)>& visit) const {
  if (auto s = check(); !s) return s;
  if (kind() != Kind::object) return std::unexpected(invalid_type(expected));
  const auto& n = node();
  for (std::uint32_t c = i_ + 1; c < n.next;) {
    const Reader key = child(c);
    if (auto s = key.check(); !s) return s;
    const std::uint32_t v = c + 1;  // a complete key is always followed by its value node
    const auto& k = d_->nodes_[c];
    // The key is a view into the document's string pool. A visitor that wants it beyond the
    // document's life has to copy it.
    const Member m{std::string_view(d_->strings_).substr(k.str, k.len), child(v), k.end};
    if (auto s = visit(m); !s) return s;
    // Continues from the value's `next`, which is the following key, or the end of the object.
    c = d_->nodes_[v].next;
  }
  if (n.truncated) return std::unexpected(stop(false));
  return {};
}

Result<std::vector<std::string>> Reader::read_string_list() const {
  return read_list([](Reader r) { return r.read_string(); });
}

Result<Value> Reader::to_value() const {
  if (auto s = check(); !s) return std::unexpected(std::move(s).error());
  const auto& n = node();
  switch (n.kind) {
    case Kind::null: return Value(nullptr);
    case Kind::boolean: return Value(n.num.b);
    case Kind::unsigned_integer: return Value(n.num.u);
    case Kind::negative_integer: return Value(n.num.i);
    case Kind::floating: return Value(n.num.f);
    case Kind::string: return Value(d_->strings_.substr(n.str, n.len));
    case Kind::array: {
      Value out = Value::array();
      // Calls itself for each element. The depth is bounded, because neither the text parser nor
      // from_value admits more than 127 nested containers.
      auto done = for_each_element([&out](Reader element) -> Status {
        auto v = element.to_value();
        if (!v) return std::unexpected(std::move(v).error());
        out.push_back(std::move(*v));
        return {};
      });
      if (!done) return std::unexpected(std::move(done).error());
      return out;
    }
    case Kind::object: {
      Value out = Value::object();
      auto done = read_object("a map", [&out](const Member& m) -> Status {
        auto v = m.value.to_value();
        if (!v) return std::unexpected(std::move(v).error());
        out[std::string(m.key)] = std::move(*v);  // a repeated key keeps its last value
        return {};
      });
      if (!done) return std::unexpected(std::move(done).error());
      return out;
    }
  }
  return Value(nullptr);
}

Result<Value> Reader::read_value() const { return to_value(); }

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names) const {
  auto match = [&](const Reader& word) { return word.match_variant(names); };
  const auto& n = node();

  if (mode_ != Mode::text) {  // serde's readers of a tree or of buffered content
    if (auto s = check(); !s) return std::unexpected(std::move(s).error());
    if (n.kind == Kind::string) return match(*this);
    if (n.kind != Kind::object) return std::unexpected(invalid_type("string or map"));
    const std::uint32_t key = i_ + 1;
    // The first value's subtree ends where the object ends exactly when there is a single member.
    // An empty object is caught by the first test, which also keeps the second one from reading
    // past the children.
    if (key >= n.next || d_->nodes_[key + 1].next != n.next)
      return std::unexpected(Error{"invalid value: map, expected map with a single key"});
    auto k = match(child(key));
    if (!k) return k;
    const Reader unit = child(key + 1);
    // Buffered content also takes an empty map for a unit.
    const bool empty_map = mode_ == Mode::content && unit.kind() == Kind::object && unit.node().next == key + 2;
    if (!unit.is_null() && !empty_map) return std::unexpected(unit.invalid_type("unit"));
    return k;
  }

  // serde_json's text reader: a string, or an object whose one key names the variant and holds null.
  const std::string& text = d_->text_;
  // The text ended where this value was due, so there is no first byte to look at.
  if (n.begin >= text.size()) return std::unexpected(stop(false));
  // Decides by the first byte and not by the node's kind, because a wrong start is a syntax error
  // here: a number gives expected value and not an invalid type.
  const char first = text[n.begin];
  if (first == '"') {
    if (auto s = check(); !s) return std::unexpected(std::move(s).error());
    return match(*this);
  }
  if (first != '{')
    return std::unexpected(
        d_->error_at(code_text(static_cast<std::uint8_t>(Document::Code::expected_value)), n.begin + 1));
  if (n.broken) return std::unexpected(stop(false));  // nesting limit
  const std::uint32_t key = i_ + 1;
  if (key >= n.next) {
    // No member: serde wants the variant name where the object ends.
    if (!n.truncated)
      return std::unexpected(d_->error_at(code_text(static_cast<std::uint8_t>(Document::Code::expected_value)), n.end));
    // The object was cut off before its first complete member. If the cause is the end of the
    // text, the message names a value instead of an object; the position stays.
    Error e = stop(false);
    if (d_->stop_typed_.code == Document::Code::eof_object)
      e.message = code_text(static_cast<std::uint8_t>(Document::Code::eof_value));
    return std::unexpected(e);
  }
  const Reader word = child(key);
  if (auto s = word.check(); !s) return std::unexpected(std::move(s).error());
  auto k = match(word);
  if (!k) return k;
  const Reader unit = child(key + 1);
  if (unit.node().broken) return std::unexpected(stop(false));
  if (unit.kind() != Kind::null) {
    // A scalar may carry a deferred error that comes before the type error. A container is refused
    // at its opening bracket, so faults inside it are not looked for.
    if (unit.kind() != Kind::array && unit.kind() != Kind::object) {
      if (auto s = unit.check(); !s) return std::unexpected(std::move(s).error());
    }
    return std::unexpected(unit.invalid_type("unit"));
  }
  // Looks at the text itself for the closing brace, so a second member is refused at its comma as
  // an expected value, even if the rest of the object is correct.
  std::size_t after = unit.node().end;
  while (after < text.size() && is_ws(text[after])) ++after;
  if (after >= text.size())
    return std::unexpected(d_->error_at(code_text(static_cast<std::uint8_t>(Document::Code::eof_object)), after));
  if (text[after] != '}')
    return std::unexpected(d_->error_at(code_text(static_cast<std::uint8_t>(Document::Code::expected_value)), after));
  return k;
}

// Reads a record through a table in which each field has a key, a presence and a function that
// stores the value. Objects are matched by key and arrays by position. Fields read before an error
// has occurred have already been stored by then.
Status Reader::read_struct(std::string_view name, std::span<const Field> fields, bool deny_unknown) const {
  if (auto s = check(); !s) return s;
  const auto& n = node();

  if (n.kind == Kind::array) {
    // The members in table order, as serde reads a record written as an array.
    std::vector<std::uint32_t> elements;
    // Collects only direct children; the step through `next` passes over whatever is nested in
    // them.
    for (std::uint32_t c = i_ + 1; c < n.next; c = d_->nodes_[c].next) elements.push_back(c);
    const std::string expecting =
        fmt::format("struct {} with {} element{}", name, fields.size(), fields.size() == 1 ? "" : "s");
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k < elements.size()) {
        if (auto s = fields[k].read(child(elements[k])); !s) return s;
        continue;
      }
      // A break in the text explains missing elements better than the record's length, so it is
      // reported first.
      if (n.truncated) return std::unexpected(stop(false));
      // Any presence other than defaulted needs its element. With three fields and one element,
      // the length reported is 1 against a struct with 3 elements.
      if (fields[k].presence != Presence::defaulted) return std::unexpected(invalid_length(k, expecting));
    }
    if (mode_ != Mode::text) {
      if (elements.size() <= fields.size()) return {};
      if (mode_ == Mode::tree) return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
      return std::unexpected(invalid_length(
          elements.size(), fmt::format("{} element{} in sequence", fields.size(), fields.size() == 1 ? "" : "s")));
    }
    // Past the last member serde wants the closing bracket.
    const std::string& text = d_->text_;
    // Starts behind the last element that was read as a field. With no fields or no elements that
    // is the byte after the opening bracket.
    std::size_t at = fields.empty() || elements.empty()
                         ? n.begin + 1
                         : d_->nodes_[elements[std::min(fields.size(), elements.size()) - 1]].end;
    while (at < text.size() && is_ws(text[at])) ++at;
    if (at >= text.size())
      return std::unexpected(d_->error_at(code_text(static_cast<std::uint8_t>(Document::Code::eof_list)), at));
    if (text[at] == ']') return {};
    Document::Code code = Document::Code::trailing_characters;
    if (text[at] == ',') {
      ++at;
      while (at < text.size() && is_ws(text[at])) ++at;
      // A comma right before the bracket is a trailing comma; a comma followed by more elements
      // means the array is longer than the table and counts as trailing characters.
      if (at < text.size() && text[at] == ']') code = Document::Code::trailing_comma;
    }
    return std::unexpected(d_->error_at(code_text(static_cast<std::uint8_t>(code)), std::min(at + 1, text.size())));
  }

  // The expected text only when it is wanted: records are read by the thousand.
  if (n.kind != Kind::object) return std::unexpected(invalid_type(fmt::format("struct {}", name)));
  std::vector<bool> seen(fields.size());
  // The expected text can stay empty because the kind was tested above, so read_object does not
  // use it.
  auto done = read_object({}, [&](const Member& m) -> Status {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].key != m.key) continue;
      // Only keys from the table can be duplicates. An unknown key may be repeated when unknown
      // fields are allowed.
      if (seen[k]) return std::unexpected(duplicate_field(m));
      seen[k] = true;
      return fields[k].read(m.value);
    }
    if (deny_unknown) {
      std::vector<std::string_view> keys;
      for (const Field& f : fields) keys.push_back(f.key);
      const std::string message = keys.empty() ? fmt::format("unknown field `{}`, there are no fields", m.key)
                                               : fmt::format("unknown field `{}`, expected {}", m.key, one_of(keys));
      return std::unexpected(after_key(message, m));
    }
    // The value must be passed over explicitly, so that a syntax error inside an ignored field is
    // still reported at this point.
    return m.value.skip();
  });
  if (!done) return done;
  // Runs only after the whole object was read without error. When several required fields are
  // missing, the first one in table order is named.
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (!seen[k] && fields[k].presence == Presence::required) return std::unexpected(missing_field(fields[k].key));
  return {};
}

namespace {

// Builds the tree straight from the text when the text is well-formed: no node array, no string
// pool, no copy of the text. It accepts only what the parser above reads without any error and
// builds what Reader::read_value builds from it; anything else (a syntax error, a string that
// is not UTF-8, a number beyond a double) it leaves to that parser, which has the error texts.
class TreeParser {
  // What a byte is inside a string: part of a plain run, ASCII or not, or its end (the closing
  // quote, an escape or a control character, which the parser looks at).
  enum : std::uint8_t { kAscii = 0, kNonAscii = 1, kEnd = 2 };
  static constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
    // Entries start at zero, which is kAscii, so only the ending bytes and those from 0x80 up need
    // to be set.
    std::array<std::uint8_t, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c) t[c] = kEnd;
    t['"'] = kEnd;
    t['\\'] = kEnd;
    for (std::size_t c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
    return t;
  }();

 public:
  explicit TreeParser(std::string_view text) : s_(text) {}

  // False when the full parser must read the text.
  bool run(Value& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    // Anything but whitespace behind the value gives false. On false `out` may hold part of a
    // tree, which the caller must not use.
    return at_end();
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  bool take(char c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // `depth`: containers open around this value.
  bool value(Value& out, std::size_t depth) {
    if (at_end()) return false;
    switch (s_[i_]) {
      // The value is set before the word is checked. This does no harm, as a false result discards
      // the tree.
      case 'n': out = nullptr; return word("null");
      case 't': out = true; return word("true");
      case 'f': out = false; return word("false");
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[': return array(out, depth);
      case '{': return object(out, depth);
      default: return (s_[i_] == '-' || is_digit(s_[i_])) && number(out);
    }
  }

  bool word(std::string_view w) {
    // substr stops at the end of the text, so a word that is cut short compares unequal and
    // nothing is read beyond the end.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    // The methods here call each other recursively, and this limit bounds the stack they use. A
    // deeper text goes to the full parser, which reports the limit as an error.
    if (depth >= kMaxDepth) return false;
    ++i_;
    out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    skip_ws();
    if (take(']')) return true;
    for (;;) {
      skip_ws();
      // The element is built in place. Its reference stays valid during the call, because this
      // array does not grow again before the element is finished. After a comma a closing bracket
      // is no value, so [1,] gives false.
      if (!value(elements.emplace_back(), depth + 1)) return false;
      skip_ws();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    skip_ws();
    if (take('}')) return true;
    std::string key;
    for (;;) {
      skip_ws();
      if (at_end() || s_[i_] != '"') return false;
      // Needed in each round: string() appends, and after the move below the key's content is
      // unspecified.
      key.clear();
      if (!string(key)) return false;
      skip_ws();
      if (!take(':')) return false;
      skip_ws();
      // A repeated key keeps its last value: the new one is read over the old.
      if (!value(members.try_emplace(std::move(key)).first->second, depth + 1)) return false;
      skip_ws();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // The same grammar and kinds as Parser::number.
  bool number(Value& out) {
    const std::size_t begin = i_;
    const bool negative = take('-');
    if (at_end() || !is_digit(s_[i_])) return false;
    const std::size_t digits_begin = i_;
    if (s_[i_] == '0') {
      ++i_;
      if (!at_end() && is_digit(s_[i_])) return false;
    } else {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (take('.')) {
      is_float = true;
      const std::size_t fraction = i_;
      while (!at_end() && is_digit(s_[i_])) ++i_;
      if (i_ == fraction) return false;
    }
    // The digits after the mark are required, so 1e and 1e+ give false and the full parser words
    // the error.
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const std::size_t exponent = i_;
      while (!at_end() && is_digit(s_[i_])) ++i_;
      if (i_ == exponent) return false;
    }
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto r = std::from_chars(s_.data() + digits_begin, s_.data() + int_end, magnitude);
      if (r.ec == std::errc{}) {
        if (!negative) {
          out = magnitude;
          return true;
        }
        // A negative zero does not pass and falls through to the double below, which keeps its
        // sign. Magnitudes above 2^63 take the same way.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          out = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    double v = 0;
    // Out of a double's range: the full parser tells too large (an error) from too small (zero).
    if (std::from_chars(s_.data() + begin, s_.data() + i_, v).ec != std::errc{}) return false;
    out = v;
    return true;
  }

  // The decoded text of the string at i_, appended to `out`; false for anything Parser::string
  // refuses or defers (lone surrogates, bytes that are not UTF-8).
  bool string(std::string& out) {
    ++i_;
    std::uint8_t seen = 0;
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const std::uint8_t kind = kStringBytes[static_cast<unsigned char>(s_[i_])];
        if (kind == kEnd) break;
        // Only the two plain kinds get here, since an ending byte has left the loop, so `seen`
        // becomes kNonAscii as soon as one raw byte from 0x80 up occurs.
        seen |= kind;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return false;
      if (take('"')) break;
      // The run has ended at something other than the closing quote. If it is no backslash it is a
      // raw control byte, which the full parser reports.
      if (!take('\\') || at_end()) return false;
      const char e = s_[i_++];
      if (const char plain = escaped_char(e)) {
        out += plain;
        continue;
      }
      if (e != 'u') return false;
      std::uint32_t unit = 0;
      // A trailing surrogate that comes first gives false at once, whereas the full parser would
      // record it on the node and go on.
      if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t trail = 0;
        if (!take('\\') || !take('u') || !hex4(trail) || trail < 0xDC00 || trail > 0xDFFF) return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
      }
      text::append_utf8(out, unit);
    }
    // Pure ASCII skips the check: text added from escapes is well-formed, because surrogates are
    // taken only in pairs. The check covers all of `out`, so it must be empty when this method is
    // called.
    return seen != kNonAscii || text::is_valid_utf8(out);
  }

  bool hex4(std::uint32_t& value) {
    if (s_.size() - i_ < 4) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = text::hex_digit_value(s_[i_ + k]);
      if (h < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<Value> parse_value(std::string_view text) {
  Value tree;
  // On failure the half-built tree is left behind and the text is parsed again from its start.
  // That second pass gives the error, but it can also succeed, for example on 1e-400, which it
  // reads as zero.
  if (TreeParser(text).run(tree)) return tree;
  return read(text, [](Reader in) { return in.read_value(); });
}

}  // namespace json
