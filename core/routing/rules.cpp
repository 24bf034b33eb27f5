/*
 * Sorts routing rule texts into domain rules, IP rules and invalid ones, and normalises those it
 * accepts. parse_rule is the centre: it tries the typed prefixes, then geoip:, then a literal
 * address block, and reads what is left as a bare host. The validity filters, the fragment variant
 * and split_user_rules judge texts through it, so a change in its grammar reaches them too. The
 * stepping functions hold no state between calls: the caller keeps the cursor, passes the same
 * list again and stops when nothing comes back.
 */
#include "core/routing/rules.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include "core/base/ascii.hpp"
#include "core/base/lists.hpp"
#include "core/base/text.hpp"

namespace rules {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Serves geosite codes and both halves of an ext: value; '@' admits a code with an attribute part,
// such as name@attr.
bool is_code_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == '!'; }
// The dot is missing because parse_host tests one label at a time. Bytes outside ASCII fail, so an
// internationalised name must come in its xn-- form.
bool is_host_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }
bool is_geoip_char(char c) { return is_ascii_alnum(c) || c == '!' || c == '-'; }

// Holds for an empty text, so a caller that needs a value tests for emptiness itself.
bool all_of(std::string_view s, bool (*pred)(char)) { return std::ranges::all_of(s, pred); }

std::string joined(std::string_view prefix, std::string_view value) {
  std::string out;
  out.reserve(prefix.size() + value.size());
  out.append(prefix).append(value);
  return out;
}

// RE2 takes \C (one byte, even inside a character) where the engines' Go matchers refuse it, and one
// refused pattern stops the engine's whole configuration. Quoted text (\Q...\E) is literal.
bool has_any_byte_escape(std::string_view pattern) {
  // The bound leaves out a lone backslash at the end, which has no character after it to look at.
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'C') return true;
    if (pattern[i + 1] == 'Q') {
      const std::size_t end = pattern.find("\\E", i + 2);
      // An unclosed \Q quotes everything up to the end, so no escape can follow.
      if (end == std::string_view::npos) return false;
      // `end` is at the backslash of \E, so this lands on the E and the loop's own step goes past
      // it.
      i = end + 1;
      continue;
    }
    // In \\C the first backslash escapes the second and the C is an ordinary letter; without this
    // skip the second backslash would be read as starting \C.
    ++i;  // the escaped character
  }
  return false;
}

// The engines name a group as (?<name>...) or (?P<name>...); this RE2 knows only the second. A
// lookbehind, (?<= or (?<!, stays as written: neither side has it.
std::string with_named_groups_spelt_for_re2(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    // The fourth character tells a group from a lookbehind, so a pattern that ends in "(?<" is
    // left alone. The "(" has been copied already: (?<id>x) becomes (?P<id>x).
    if (pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      out += "?P";
      ++i;  // the "?"; the "<" follows
    }
  }
  return out;
}

// The rule language's patterns run in the engines' RE2-family matchers; RE2 accepts the same syntax
// but for the one-byte escape and the spelling of named groups.
bool compiles_as_regex(std::string_view pattern) {
  if (has_any_byte_escape(pattern)) return false;
  const std::string spelt = with_named_groups_spelt_for_re2(pattern);
  RE2::Options options;
  // RE2 logs patterns it cannot compile by default; here a bad pattern is an ordinary outcome,
  // told by the return value.
  options.set_log_errors(false);
  // Compiled for the verdict alone and then discarded; the rule text keeps the spelling it came
  // with.
  const RE2 re(re2::StringPiece(spelt.data(), spelt.size()), options);
  return re.ok();
}

// Splits at the first colon, so geo.dat:ads gives "geo.dat" and "ads". In a:b:c the second part is
// "b:c" and fails, because a colon is no code character; neither is a slash, which with the ".."
// test keeps the first part a plain file name.
bool is_valid_ext_value(std::string_view v) {
  const std::size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  for (std::string_view part : {v.substr(0, colon), v.substr(colon + 1)})
    if (part.empty() || part.find("..") != std::string_view::npos || !all_of(part, is_code_char)) return false;
  return true;
}

// The rule-type prefix `l` begins with, if any; the prefixes differ in their first letter.
std::string_view prefix_of(std::string_view l) {
  std::string_view prefix;
  switch (l.empty() ? '\0' : l.front()) {
    case 'g': prefix = "geosite:"; break;
    case 'd': prefix = "domain:"; break;
    case 'f': prefix = "full:"; break;
    case 'r': prefix = "regexp:"; break;
    case 'k': prefix = "keyword:"; break;
    case 'e': prefix = "ext:"; break;
    default: return {};
  }
  // The first letter picks just a candidate: "example.com" is compared with "ext:" and gives
  // nothing.
  return l.starts_with(prefix) ? prefix : std::string_view();
}

// `l` is `t` ASCII-lower-cased; it becomes the rule text where the rule keeps the lowered form.
std::optional<RuleKind> parse_prefixed(std::string_view t, std::string& l) {
  const std::string_view prefix = prefix_of(l);
  // Nothing tells parse_rule to try the other forms, whereas Invalid below is final: a known
  // prefix with a bad value is not tried again as a host.
  if (prefix.empty()) return std::nullopt;
  // ASCII lower-casing keeps byte offsets, so T and L share the prefix length.
  const bool regexp = prefix == "regexp:";
  // Lower-casing a pattern would change its meaning, \D into \d for instance, so a regexp value is
  // taken from the text as written.
  const std::string_view v = regexp ? t.substr(prefix.size()) : std::string_view(l).substr(prefix.size());
  // Except for regexps `v` points into `l`, so the checks have to run before `l` is moved into the
  // result.
  if (v.empty()) return Invalid{};
  if (prefix == "geosite:" && !all_of(v, is_code_char)) return Invalid{};
  if (regexp && !compiles_as_regex(v)) return Invalid{};
  if (prefix == "ext:" && !is_valid_ext_value(v)) return Invalid{};
  // Prefix and value as lowered are the whole of L.
  return Domain{regexp ? joined(prefix, v) : std::move(l)};
}

// Takes leading "*." and dots and trailing dots off before checking, so "*.example.com." becomes
// "domain:example.com"; a domain: rule covers the subdomains by itself.
RuleKind parse_host(std::string_view h) {
  while (h.starts_with("*.")) h.remove_prefix(2);
  while (h.starts_with('.')) h.remove_prefix(1);
  while (h.ends_with('.')) h.remove_suffix(1);
  // 253 characters for the name and 63 for a label are the DNS limits. A text of nothing but dots
  // is empty by now.
  if (h.empty() || h.size() > 253) return Invalid{};
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = h.find('.', start);
    const std::string_view label =
        h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() > 63 || !all_of(label, is_host_char)) return Invalid{};
    // The emptiness test has to come first, since front() and back() are undefined on an empty
    // view.
    if (!label.empty() && (label.front() == '-' || label.back() == '-')) return Invalid{};
    // Tested after the checks, so the last label, which has no dot behind it, is checked as well.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Domain{joined("domain:", h)};
}

// parse_rule answers Invalid for blanks and comments too; this tells them from real mistakes.
bool is_comment_or_blank(std::string_view text) {
  const std::string_view t = text::trim(text);
  return t.empty() || t.front() == '#';
}

bool is_valid(const RuleKind& kind) { return !std::holds_alternative<Invalid>(kind); }

}  // namespace

// Expects one rule. Prefixed rules and hosts come back lower-cased, a regexp value and an address
// block in their own case, and a bare host gains "domain:".
RuleKind parse_rule(std::string_view text) {
  const std::string_view t = ascii::trim(text);
  if (t.empty() || t.front() == '#') return Invalid{};
  std::string l;
  ascii::lower_into(l, t);

  // Has to come before the host fallback, where the colon of a prefix is no host character and
  // would make the rule Invalid.
  if (auto prefixed = parse_prefixed(t, l)) return std::move(*prefixed);

  if (l.starts_with("geoip:")) {
    const std::string_view code = std::string_view(l).substr(6);
    if (code.empty() || !all_of(code, is_geoip_char)) return Invalid{};
    return Ip{std::move(l)};
  }

  // An IPv4 address begins with a digit and an IPv6 one holds a colon: anything else is no block.
  if ((is_ascii_digit(t.front()) || t.find(':') != std::string_view::npos) && ip::parse_block(t))
    return Ip{std::string(t)};
  // A text that begins with a digit but is no block, such as 1.example.com, is also read as a
  // host. Anything left with a colon or a slash fails the label check there.
  return parse_host(l);
}

std::optional<std::string> parse_fragment_domain_rule(std::string_view text) {
  RuleKind kind = parse_rule(text);
  auto* domain = std::get_if<Domain>(&kind);
  // `domain` is null for IP rules and invalid texts alike, so the caller cannot tell these apart
  // from a refused ext: or regexp: rule.
  if (!domain || domain->text.starts_with("ext:") || domain->text.starts_with("regexp:")) return std::nullopt;
  return std::move(domain->text);
}

bool geo_code_known(const GeodataIndex& index, std::string_view text) {
  const std::string l = text::ascii_lower(text::trim(text));
  std::string_view code = l;
  if (code.starts_with("geosite:")) {
    code.remove_prefix(8);
    // Without attributes in the index, geosite:ads@cn is looked up as "ads". With no '@' find
    // gives npos and the whole code stays.
    if (!index.geosite_with_attributes) code = code.substr(0, code.find('@'));
    return index.geosite.contains(code);
  }
  if (code.starts_with("geoip:")) {
    code.remove_prefix(6);
    while (code.starts_with('!')) code.remove_prefix(1);
    // The negation mark is gone by now: geoip:!ru is known when "ru" is.
    return index.geoip.contains(code);
  }
  // Other texts need no geodata, so hosts, addresses, comments and malformed rules without a geo
  // prefix count as known.
  return true;
}

std::optional<std::string> next_invalid_rule_line(std::span<const std::string> list, std::size_t& pos) {
  while (pos < list.size()) {
    // The cursor moves on before the test, so the next call starts behind the element returned.
    const std::string& text = list[pos++];
    if (!is_comment_or_blank(text) && !is_valid(parse_rule(text))) return text;
  }
  return std::nullopt;
}

std::optional<std::string> next_valid_rule_setting_aside_rejected(std::span<const std::string> list, std::size_t& pos,
                                                                  std::vector<std::string>& rejected) {
  while (pos < list.size()) {
    const std::string& text = list[pos++];
    // Trimmed first, so blanks in front cannot slip an external-file rule through.
    if (!text::starts_with_ascii_ci(text::trim(text), "ext:") && is_valid(parse_rule(text))) return text;
    // Blanks and comments land here as well, being Invalid to parse_rule. The rejected list is
    // complete once the walk has returned nothing.
    rejected.push_back(text);
  }
  return std::nullopt;
}

std::optional<std::string> next_valid_rule_missing_geo(std::span<const std::string> list, std::size_t& pos,
                                                       const GeodataIndex& index) {
  while (pos < list.size()) {
    const std::string& text = list[pos++];
    // Validity comes first, so a malformed geosite: or geoip: text is not reported as a missing
    // code.
    if (is_valid(parse_rule(text)) && !geo_code_known(index, text)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> next_rule_with_known_geo(std::span<const std::string> list, std::size_t& pos,
                                                    const GeodataIndex& index) {
  while (pos < list.size()) {
    const std::string& text = list[pos++];
    // The text is not parsed, so this filter drops unknown geodata codes and lets other invalid
    // texts through.
    if (geo_code_known(index, text)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> next_trimmed_piece(std::string_view text, char sep, std::size_t& pos) {
  // A position equal to the size still yields a last empty piece: "a," gives "a" and then "", and
  // an empty text gives one empty piece. The position one past the size marks the end.
  if (pos > text.size()) return std::nullopt;
  // npos is the largest value, so the minimum turns "no separator left" into the end of the text.
  const std::size_t end = std::min(text.find(sep, pos), text.size());
  std::string piece(text::trim(text.substr(pos, end - pos)));
  pos = end + 1;
  return piece;
}

std::optional<std::string> next_nonempty_trimmed_piece(std::string_view text, char sep, std::size_t& pos) {
  // An absent piece ends the loop, an empty one is merely passed over.
  while (auto piece = next_trimmed_piece(text, sep, pos))
    if (!piece->empty()) return piece;
  return std::nullopt;
}

std::optional<std::string> next_lowercased_piece(std::string_view text, char sep, std::size_t& pos) {
  auto piece = next_nonempty_trimmed_piece(text, sep, pos);
  if (piece) *piece = text::ascii_lower(*piece);
  return piece;
}

std::optional<std::string> next_lowercased_nonempty(std::span<const std::string> list, std::size_t& pos) {
  while (pos < list.size()) {
    const std::string_view t = text::trim(list[pos++]);
    if (!t.empty()) return text::ascii_lower(t);
  }
  return std::nullopt;
}

std::optional<std::string> next_string_value(std::span<const json::Value* const> lists, ValueListCursor& cursor) {
  // The item index has to go back to zero together with the step to the next list, also when a
  // list is skipped by `continue`.
  for (; cursor.list < lists.size(); ++cursor.list, cursor.item = 0) {
    const json::Value* list = lists[cursor.list];
    if (list == nullptr || !list->is_array()) continue;
    while (cursor.item < list->size()) {
      const json::Value& v = (*list)[cursor.item++];
      if (!v.is_string()) continue;
      const std::string_view t = text::trim(v.get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ip_to_cidr_text(std::string_view text) {
  // A text with a slash is passed on as it stands, without a check of the address or the length.
  if (text.find('/') != std::string_view::npos) return std::string(text);
  const auto address = ip::parse_address(text);
  if (!address) return std::nullopt;
  return ip::to_string(*address) + (address->v6 ? "/128" : "/32");
}

std::optional<ip::Address> parse_ip_trimmed(std::string_view text) { return ip::parse_address(text::trim(text)); }

std::string escape_regex(std::string_view text) {
  // '-' is not among these, so the result must not be placed inside a [...] class.
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool list_contains(std::string_view text, std::span<const std::string> list) {
  return std::ranges::find(list, text) != list.end();
}

void push_joined_unique(std::vector<std::string>& list, std::string_view first, std::string_view second) {
  std::string joined = std::string(first) + "-" + std::string(second);
  if (!list_contains(joined, list)) list.push_back(std::move(joined));
}

bool is_external_file_rule(std::string_view text) {
  const std::string l = text::ascii_lower(text::trim(text));
  // parse_rule accepts just the "ext:" form; the other two are recognised here so that callers can
  // tell them from ordinary mistakes.
  return l.starts_with("ext:") || l.starts_with("ext-domain:") || l.starts_with("ext-ip:");
}

std::optional<std::string> next_content_line(std::span<const std::string> lines, std::size_t& pos) {
  while (pos < lines.size()) {
    const std::string_view t = text::trim(lines[pos++]);
    // A '#' further along the line does not start a comment and stays in the text.
    if (!t.empty() && t.front() != '#') return std::string(t);
  }
  return std::nullopt;
}

json::Value ru_tlds_json() {
  json::Value out = json::Value::array();
  for (std::string_view tld : lists::RU_TLDS) out.push_back(tld);
  return out;
}

namespace {

// A list that keeps each text once, in order of first appearance. The open-addressing table holds
// positions in the list (plus one; zero is a free slot), sized once for every text that may come.
class UniqueTexts {
 public:
  // The list must be empty at the start, since texts already in it would not be in the table, and
  // no more than `most` different texts may be added, or the probing in add could run out of free
  // slots.
  UniqueTexts(std::vector<std::string>& list, std::size_t most) : list_(list) {
    // The size stays a power of two, so that size minus one works as a mask, and at least twice
    // `most`, so that half the slots stay free: for 9 texts it grows from 16 to 32.
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    slots_.assign(size, 0);
    list_.reserve(most);
  }

  void add(std::string&& text) {
    const std::size_t mask = slots_.size() - 1;
    // Linear probing that wraps at the end of the table; it stops at a free slot or at an equal
    // text.
    for (std::size_t i = std::hash<std::string_view>{}(text)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        list_.push_back(std::move(text));
        // Taken after the push, the size is the new position plus one and so cannot be the zero of
        // a free slot.
        slots_[i] = static_cast<std::uint32_t>(list_.size());
        return;
      }
      if (list_[slots_[i] - 1] == text) return;
    }
  }

 private:
  std::vector<std::string>& list_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace

UserRules split_user_rules(std::span<const std::string> texts) {
  UserRules out;
  // Both tables are sized for the whole input, since the texts may all turn out to be of one kind.
  UniqueTexts domains(out.domains, texts.size());
  UniqueTexts ips(out.ips, texts.size());
  for (const std::string& text : texts) {
    // Duplicates are judged on the normalised text, so "Example.com" and "domain:example.com" end
    // up as one entry.
    rules::RuleKind kind = rules::parse_rule(text);
    if (auto* d = std::get_if<rules::Domain>(&kind)) {
      domains.add(std::move(d->text));
    } else if (auto* i = std::get_if<rules::Ip>(&kind)) {
      ips.add(std::move(i->text));
    }
  }
  return out;
}

namespace {

bool only_ascii_alnum_and(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<std::string> geosite_code(std::string_view text) {
  // '!' and '@' are barred at the front but allowed further in: geolocation-!cn passes and !cn
  // does not.
  if (text.empty() || text.front() == '!' || text.front() == '@' || !only_ascii_alnum_and(text, "!-.@_"))
    return std::nullopt;
  return std::string(text);
}

std::optional<std::string> geoip_code(std::string_view text) {
  // '!' is not admitted, so a caller has to take a negation mark off first.
  if (text.empty() || !only_ascii_alnum_and(text, "-._")) return std::nullopt;
  return std::string(text);
}

}  // namespace rules
