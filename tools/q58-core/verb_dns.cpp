// q58-core dns: one DNS server text in, its parsed record or refusal code out.
#include <iostream>
#include <iterator>
#include <string>

#include "core/dns.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

int verb_dns(std::istream& in, std::ostream& out) {
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto parsed = dns::parse_dns_server(input);
  json::Value answer;
  if (!parsed) {
    answer["error"] = parsed.error();
  } else {
    static constexpr const char* kKinds[] = {"udp", "tcp", "doh"};
    answer["server"] = {{"kind", kKinds[static_cast<int>(parsed->kind)]},
                        {"host", parsed->host},
                        {"port", parsed->port},
                        {"path", parsed->path}};
  }
  out << answer.dump(-1, ' ', false, json::Value::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace q58_core_tool
