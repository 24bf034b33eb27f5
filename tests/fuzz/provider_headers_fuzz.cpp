// Hostile provider response headers: any names, any bytes. Nothing may crash, and every field
// must keep its stated bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.hpp"
#include "core/import/subscription/provider_headers.hpp"

namespace {

// One header a line, "name:value"; a line without ':' is a name with an empty value.
std::vector<std::pair<std::string, std::string>> header_map(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!input.empty()) {
    // When no line feed is left, find gives npos and min turns it into the size, so a last line
    // without one is taken whole.
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    // Only the first ':' splits: "a:b:c" gives the name "a" and the value "b:c".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      out.emplace_back(std::string(line), std::string());
    else
      out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    // Removing more than the view holds is undefined. For "a:b" without a line feed end is 3, so
    // end + 1 is 4 and min brings it back to 3, which empties the view and ends the loop.
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  return out;
}

// Calls abort instead of using assert, so the checks also hold in builds with NDEBUG, and the
// fuzzer records a failure as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto headers = header_map(input);
  const SubscriptionMeta meta = provider_headers::parse_subscription_headers(headers);
  const TarvelHeaders& t = meta.tarvel;
  check(t.mirrors.size() <= provider_headers::kMaxMirrors);
  check(t.fragment.size() <= provider_headers::kMaxFragmentEntries);
  check(!t.happRouting);
  // This bound and the next go through text::char_count, while the bounds on latestVersion, the
  // links and providerId count bytes with size().
  check(!t.recommended || text::char_count(*t.recommended) <= 64);
  check(!t.fragmentParams || text::char_count(*t.fragmentParams) <= 64);
  check(!t.latestVersion || (!t.latestVersion->empty() && t.latestVersion->size() <= 32));
  check(!t.newUrl || t.newUrl->size() <= provider_headers::kMaxProviderUrl);
  check(!t.fallbackUrl || t.fallbackUrl->size() <= provider_headers::kMaxProviderUrl);
  check(!meta.providerId || (!meta.providerId->empty() && meta.providerId->size() <= 64));
  // A kept mirror must already be in the form parse_mirror_host gives: parsing it again may not
  // change or refuse it.
  for (const std::string& mirror : t.mirrors) check(provider_headers::parse_mirror_host(mirror) == mirror);
  for (const auto& [name, value] : headers) {
    (void)provider_headers::header_is_true(headers, name);
    (void)provider_headers::header_text(headers, name);
    for (std::string_view piece : provider_headers::split_header_list(value)) check(!piece.empty());
  }
  return 0;
}
