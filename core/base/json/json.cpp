/*
 * Formats strings, numbers and whole trees as JSON text. Keys, values and opening brackets all
 * pass through before_value, which decides on the comma, line break and indentation from two
 * pieces of shared state: the stack of open containers and the flag that a key has just been
 * written. Opening pushes onto that stack and closing pops it, so each begin call needs its
 * matching end call. Trees are walked with an explicit stack of iterators and written through the
 * same public methods that record writers call.
 */
#include "core/base/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace json {

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  // The scan may start past the plain prefix because `run` is still 0: the skipped bytes are
  // copied by the first append. For a text without escapes the loop body does not run and the
  // append after it copies the whole text.
  for (std::size_t i = plain_prefix(s); i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* short_form = nullptr;
    switch (c) {
      case '"': short_form = "\\\""; break;
      case '\\': short_form = "\\\\"; break;
      case '\b': short_form = "\\b"; break;
      case '\f': short_form = "\\f"; break;
      case '\n': short_form = "\\n"; break;
      case '\r': short_form = "\\r"; break;
      case '\t': short_form = "\\t"; break;
      default:
        // This continues the for loop, not the switch, so the byte stays in the pending run. Bytes
        // from 0x80 up come this way too, because `c` is unsigned.
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (short_form != nullptr) {
      out += short_form;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

namespace {

// Lays out the shortest digits of a finite non-zero number the way serde_json's float printer
// does: plain decimals inside a window of exponents, "1.5e-7" / "1e20" outside it. `upper` and
// `lower` are the window (16 and -5 for doubles, 13 and -6 for floats).
template <class F>
void append_shortest(std::string& out, F v, int upper, int lower) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Scientific form of the shortest round-trip digits: "-1.2345e+33" or "5e-324".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars refuses a leading plus sign but takes a minus, so only the plus is removed.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // 1234.5 arrives as 1.2345e+03: digits 12345, length 5, k = 3 - 4 = -1 and kk = 4, so the second
  // layout writes 1234, a point and 5. 1500 has digits 15 and k = 2, and the first layout writes
  // 1500.0.
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= upper) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= upper) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > lower && kk <= 0) {
    // 0.0001 has the digit 1 and kk = -3, which gives three zeros after the point. For 1.5e-7 kk
    // is -6, below the double window, so it takes the exponent form with kk - 1 = -7.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    char exp_buf[8];
    out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, kk - 1).ptr);
  }
}

}  // namespace

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_shortest(out, v, 16, -5);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_shortest(out, v, 13, -6);
}

std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  append_shortest(out, v, 16, -5);
  return out;
}

void Writer::newline_and_indent() {
  out_ += '\n';
  out_.append(first_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  // The comma and indentation were already written before the key. The flag is cleared here, so
  // the next key or element gets its own comma again.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;  // the document's root
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (indent_ > 0) newline_and_indent();
}

void Writer::open(char bracket) {
  // Must come before the push: the comma and the indentation belong to the enclosing container,
  // whose flag is still at the back.
  before_value();
  out_ += bracket;
  first_.push_back(true);
}

void Writer::close(char bracket) {
  // The flag is read before the pop, and the line break comes after it, so the closing bracket is
  // indented at the level of the parent.
  const bool empty = first_.back();
  first_.pop_back();
  if (indent_ > 0 && !empty) newline_and_indent();
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::integer(std::int64_t n) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::scalar(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: boolean(v.get<bool>()); return;
    case Value::value_t::number_integer: integer(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: f64(v.get<double>()); return;
    default:  // null; binary and discarded values are never built by this program
      null();
      return;
  }
}

// Iterative, so a tree of any depth (nlohmann's own parser does not limit it) costs no stack.
void Writer::value(const Value& root) {
  struct Frame {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<Frame> frames;
  auto enter = [&](const Value& v) {
    if (!v.is_structured()) {
      scalar(v);
      return;
    }
    if (v.is_object()) {
      begin_object();
    } else {
      begin_array();
    }
    frames.push_back({&v, v.cbegin()});
  };
  enter(root);
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        end_object();
      } else {
        end_array();
      }
      frames.pop_back();
      continue;
    }
    // The iterator is copied and advanced before the child is entered, because pushing a frame may
    // move the frames in memory. On return to this container the walk goes on with the next
    // member.
    const auto it = top.next++;
    if (top.container->is_object()) key(it.key());
    enter(*it);  // may grow `frames`: `top` is not used after this
  }
}

std::string write_compact(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string write_pretty(const Value& v, int indent) {
  Writer w(indent);
  w.value(v);
  return w.take();
}

}  // namespace json
