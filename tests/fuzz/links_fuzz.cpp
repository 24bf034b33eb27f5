// Hostile share links and pasted texts: no crash, no out-of-bounds read, and every node's
// outbound must be UTF-8 JSON text in the form the writer gives its tree, its stream settings
// agreeing with the node's transport and security; a link read without the URL parser gives
// the parts the parser would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/text.hpp"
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

// A link read without the URL parser decodes to the parts the parser's give.
void check_plain_split(std::string_view input) {
  const auto plain = links::split_plain_link(input);
  if (!plain) return;
  const auto u = url::parse(input);
  if (!u) std::abort();
  const links::LinkParts parsed = links::link_parts(*u);
  for (auto part : {&links::LinkParts::username, &links::LinkParts::password, &links::LinkParts::host,
                    &links::LinkParts::query, &links::LinkParts::fragment})
    if (text::percent_decode((*plain).*part) != text::percent_decode(parsed.*part)) std::abort();
  if (plain->port != parsed.port) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(links::parse_link(input));
  check_plain_split(input);
  links::PastedLinks pasted = links::parse_pasted_links(input);
  while (auto r = pasted.next()) check(*r);
  if (auto u = url::parse(input)) (void)url::serialize(*u);
  (void)links::link_display_name(input);
  return 0;
}
