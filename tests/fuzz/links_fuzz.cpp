// Hostile share links and pasted texts: no crash, no out-of-bounds read, and every node's
// outbound must still be writable JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/url.hpp"
#include "core/import/links.hpp"

namespace {

void check(const links::LinkResult& r) {
  if (r) (void)r->outbound.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(links::parse_link(input));
  links::PastedLinks pasted = links::parse_pasted_links(input);
  while (auto r = pasted.next()) check(*r);
  if (auto u = url::parse(input)) (void)url::serialize(*u);
  (void)links::link_display_name(input);
  return 0;
}
