// Feeds arbitrary bytes to the readers of what the content-delivery hosts send and what
// whats-new.json holds: the notice feed, ISO time stamps, version texts and the update notes.
// Beside not crashing: the filter keeps its limits, the version order is a total order, and
// update notes read back as they were written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/base/text.hpp"
#include "core/checks/manifest.hpp"
#include "core/checks/status_feed.hpp"

namespace {

void check_feed(std::string_view text, std::string_view language, std::int64_t now_ms) {
  const auto items = status_feed::parse_status_feed(text, language, now_ms);
  if (!items) return;
  if (items->size() > 5) std::abort();
  for (const status_feed::FeedItem& item : *items) {
    if (item.id.empty() || item.id.size() > 64 || item.text.empty()) std::abort();
    if (text::take_chars(item.text, 600).size() != item.text.size()) std::abort();
    if (item.level != "warn" && item.level != "info") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_feed(text, "ru", 0);
  check_feed(text, "en", std::numeric_limits<std::int64_t>::min());
  check_feed(text, "en", std::numeric_limits<std::int64_t>::max());
  (void)status_feed::parse_iso_utc(text);

  if (const auto notes = status_feed::read_whats_new(text)) {
    const auto again = status_feed::read_whats_new(status_feed::write_whats_new(*notes));
    if (!again || *again != *notes) std::abort();
  }

  // Two version texts split at the first line feed.
  const std::size_t cut = text.find('\n');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  (void)manifest::parse_version(a);
  if (manifest::compare_versions(a, b) != (0 <=> manifest::compare_versions(b, a))) std::abort();
  if (manifest::compare_versions(a, a) != 0) std::abort();
  return 0;
}
