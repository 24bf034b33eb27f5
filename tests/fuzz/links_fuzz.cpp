// Hostile share links and pasted texts: no crash, no out-of-bounds read, and every node's
// outbound must be UTF-8 JSON text in the form the writer gives its tree, its stream settings
// agreeing with the node's transport and security.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/url.hpp"
#include "core/import/links.hpp"

namespace {

void check(const links::LinkResult& r) {
  if (!r) return;
  // The strict reader: bytes that are not UTF-8 throw.
  const json::Value tree = json::Value::parse(r->outbound.text());
  if (json::write_compact(tree) != r->outbound.text()) std::abort();
  const auto stream = tree.find("streamSettings");
  if (stream != tree.end() && (stream->value("network", "raw") != r->transport ||
                               stream->value("security", "none") != r->security))
    std::abort();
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
