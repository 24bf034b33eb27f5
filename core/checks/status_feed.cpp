/*
 * Reads the service notices published as JSON and reduces them to those worth showing now, and
 * stores and reads back the update-notes record. A feed passes through two stages with different
 * strictness: parsing fails the whole document on a structural error, while accept drops a single
 * notice whose content is unsuitable and lets the others through. The current time and language
 * are passed in by the caller, so nothing here reads a clock or a setting.
 */
#include "core/checks/status_feed.hpp"

#include <algorithm>
#include <map>

#include "core/base/calendar.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/checks/manifest.hpp"

namespace status_feed {
namespace {

constexpr std::size_t kMaxItems = 5;
// A limit in bytes, checked after trimming; a longer id drops the notice. The text limit below
// counts characters, and a longer text is cut instead.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxTextChars = 600;

// One notice as published.
struct RawItem {
  // Values are held here as they were read; trimming, limits and defaults are applied in accept.
  std::string id;
  std::map<std::string, std::string> text;  // by language code
  std::optional<std::string> link;
  std::optional<std::string> level;
  std::optional<std::string> until;
  std::optional<std::vector<std::string>> platforms;
};

// An object of strings; a language given twice fails like any repeated member.
json::Result<std::map<std::string, std::string>> read_texts(json::Reader in) {
  std::map<std::string, std::string> texts;
  auto done = in.read_object("a map", [&](const json::Member& m) -> json::Status {
    // Checked before the value is read. Without it, emplace would silently keep the first of two
    // texts for the same language.
    if (texts.contains(std::string(m.key))) return std::unexpected(in.duplicate_field(m));
    auto value = m.value.read_string();
    if (!value) return std::unexpected(std::move(value).error());
    texts.emplace(m.key, std::move(*value));
    return {};
  });
  return json::finish(std::move(done), std::move(texts));
}

json::Result<RawItem> read_raw_item(json::Reader in) {
  RawItem item;
  auto done = in.read_struct("RawItem", {
                                            json::required("id", item.id),
                                            json::required("text", item.text, read_texts),
                                            json::optional("link", item.link),
                                            json::optional("level", item.level),
                                            json::optional("until", item.until),
                                            json::optional("platforms", item.platforms),
                                        });
  return json::finish(std::move(done), std::move(item));
}

json::Result<std::vector<RawItem>> read_feed(json::Reader in) {
  std::vector<RawItem> items;
  // A feed without "items" is valid and gives an empty list.
  auto done = in.read_struct(
      "Feed", {json::with_default("items", items, [](json::Reader list) { return list.read_list(read_raw_item); })});
  return json::finish(std::move(done), std::move(items));
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// An https address on one of the web domains or a subdomain, judged on the host as the URL
// parser normalises it (lower case, IDNA).
bool is_own_web_link(std::string_view link) {
  const auto parsed = url::parse(link);
  // A link that does not parse, has another scheme or has no host is refused before the host is
  // compared.
  if (!parsed || parsed->scheme != "https" || !parsed->host) return false;
  const std::string_view host = *parsed->host;
  return std::any_of(WEB_DOMAINS.begin(), WEB_DOMAINS.end(), [host](std::string_view domain) {
    return host == domain ||
           (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
  });
}

// An empty result means the notice is not shown. The checks run on the raw values, and the item is
// built only after they have passed.
std::optional<FeedItem> accept(const RawItem& raw, std::string_view language, std::int64_t now_ms) {
  const std::string_view id = text::trim(raw.id);
  if (id.empty() || id.size() > kMaxIdBytes) return std::nullopt;
  if (raw.until) {
    const auto until = parse_iso_utc(*raw.until);
    // An expiry that cannot be read hides the notice just as a past one does, and a notice whose
    // expiry equals now_ms has already expired.
    if (!until || *until <= now_ms) return std::nullopt;
  }
  // Without a platform list the notice is for every platform; an empty list matches none. The
  // comparison is case-sensitive.
  if (raw.platforms && std::find(raw.platforms->begin(), raw.platforms->end(), "windows") == raw.platforms->end())
    return std::nullopt;
  auto text_it = raw.text.find(std::string(language));
  // Russian is the fallback when the language has no entry. An entry that is present but blank
  // does not fall back and drops the notice below.
  if (text_it == raw.text.end()) text_it = raw.text.find("ru");
  if (text_it == raw.text.end()) return std::nullopt;
  const std::string_view body = text::trim(text_it->second);
  if (body.empty()) return std::nullopt;

  FeedItem item{.id = std::string(id),
                .level = raw.level == "warn" ? "warn" : "info",
                .text = std::string(text::take_chars(body, kMaxTextChars)),
                .link = std::nullopt};
  // A link that is not allowed is left out while the notice itself is still shown. The support
  // chat address must match exactly apart from trailing slashes.
  if (raw.link &&
      (without_trailing_slashes(*raw.link) == without_trailing_slashes(SUPPORT_CHAT_URL) || is_own_web_link(*raw.link)))
    item.link = raw.link;
  return item;
}

}  // namespace

std::optional<std::int64_t> parse_iso_utc(std::string_view t) {
  // The size test comes first, so the fixed positions and the substr calls below stay inside the
  // text.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  const auto year = text::parse_i64(t.substr(0, 4));
  const auto month = text::parse_i64(t.substr(5, 2));
  const auto day = text::parse_i64(t.substr(8, 2));
  const auto hour = text::parse_i64(t.substr(11, 2));
  const auto minute = text::parse_i64(t.substr(14, 2));
  const auto second = text::parse_i64(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // A field such as "-1" reads as a number; a negative time of day is no time of day.
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 60) return std::nullopt;
  const std::int64_t days = calendar::days_from_civil(*year, *month, *day);
  // 1970-01-02T00:00:01Z is day 1, so 86,400 + 1 seconds give 86,401,000 ms. Second 60 gives the
  // same value as second 0 of the next minute.
  return ((days * 86'400) + *hour * 3'600 + *minute * 60 + *second) * 1'000;
}

json::Result<std::vector<FeedItem>> parse_status_feed(std::string_view text, std::string_view language,
                                                      std::int64_t now_ms) {
  auto raw = json::read(text, read_feed);
  if (!raw) return std::unexpected(std::move(raw).error());
  std::vector<FeedItem> items;
  for (const RawItem& r : *raw) {
    // The limit counts accepted notices, so dropped ones do not take up places.
    if (items.size() == kMaxItems) break;
    if (auto item = accept(r, language, now_ms)) items.push_back(std::move(*item));
  }
  return items;
}

std::string write_whats_new(const WhatsNew& record) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.string(record.version);
  w.key("notes");
  w.string(record.notes);
  // A code of 0 is still written, since only its absence omits the member.
  if (record.code) {
    w.key("code");
    w.unsigned_integer(*record.code);
  }
  w.end_object();
  return w.take();
}

// Counterpart of write_whats_new: a missing "code" leaves the field empty, while a missing version
// or notes is an error.
json::Result<WhatsNew> read_whats_new(std::string_view text) {
  return json::read(text, [](json::Reader in) -> json::Result<WhatsNew> {
    WhatsNew record;
    auto done = in.read_struct("WhatsNew", {
                                               json::required("version", record.version),
                                               json::required("notes", record.notes),
                                               json::optional("code", record.code),
                                           });
    return json::finish(std::move(done), std::move(record));
  });
}

// The addresses follow the order of CDN_HOSTS.
std::vector<std::string> status_feed_urls() {
  std::vector<std::string> urls;
  for (std::string_view host : manifest::CDN_HOSTS)
    urls.push_back("https://" + std::string(host) + std::string(manifest::RESOURCE_PATH) + "status/status.json");
  return urls;
}

}  // namespace status_feed
