#pragma once
// The product's status feed (service notices), its addresses, its ISO time stamps and the
// update-notes record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"

namespace status_feed {

// The product's support chat and web domains: a notice may link only to these.
inline constexpr std::string_view SUPPORT_CHAT_URL = "https://t.me/q58vpn_support";
inline constexpr std::array<std::string_view, 2> WEB_DOMAINS{"q58vpn.com", "q58vpn.net"};

// One notice to show now.
struct FeedItem {
  std::string id;     // trimmed
  std::string level;  // "warn" or "info"
  std::string text;   // trimmed, at most 600 characters
  std::optional<std::string> link;

  bool operator==(const FeedItem&) const = default;
};

// The notices of a feed document for the language ("ru" or "en") that have not expired at `now_ms`
// and are meant for this platform: at most 5, in document order. Fails when the text is not a
// feed document (a missing or mistyped member, or one given twice, fails the whole document).
json::Result<std::vector<FeedItem>> parse_status_feed(std::string_view text, std::string_view language,
                                                      std::int64_t now_ms);

// Milliseconds since 1970-01-01 of a 20-byte "YYYY-MM-DDTHH:MM:SSZ" text; absent when the form
// or a field is wrong (the day is not checked against its month; second 60 is accepted).
std::optional<std::int64_t> parse_iso_utc(std::string_view text);

// "https://" + host + "/app/resource/q58/status/status.json", per content-delivery host.
std::vector<std::string> status_feed_urls();

// The update-notes record, kept in whats-new.json and shown after an update.
struct WhatsNew {
  std::string version;
  std::string notes;
  std::optional<std::uint64_t> code;

  bool operator==(const WhatsNew&) const = default;
};

// Compact JSON with the members in the order version, notes, code; no "code" member when absent.
std::string write_whats_new(const WhatsNew& record);
json::Result<WhatsNew> read_whats_new(std::string_view text);

}  // namespace status_feed
