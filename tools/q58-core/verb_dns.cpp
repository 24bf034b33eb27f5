// q58-core dns: one DNS server text in, its parsed record or refusal code out.
#include <iostream>

#include "core/routing/dns.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_dns(std::istream& in, std::ostream& out) {
  const auto parsed = dns::parse_dns_server(read_all(in));
  if (!parsed) {
    write_json(out, OrderedJson{{"error", parsed.error()}});
    return 0;
  }
  static constexpr const char* kKinds[] = {"udp", "tcp", "doh"};
  write_json(out, OrderedJson{{"server",
                               {{"kind", kKinds[static_cast<int>(parsed->kind)]},
                                {"host", parsed->host},
                                {"port", parsed->port},
                                {"path", parsed->path}}}});
  return 0;
}

}  // namespace q58_core_tool
