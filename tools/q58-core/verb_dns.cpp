// q58-core dns: one DNS server text in, its parsed record or refusal code out.
#include <iostream>

#include "core/base/json/members.hpp"
#include "core/routing/dns.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_dns(std::istream& in, std::ostream& out) {
  const auto parsed = dns::parse_dns_server(read_all(in));
  json::Writer w;
  if (!parsed) {
    // A refused text still counts as an answer with status 0, so callers must look for the "error"
    // key.
    write_text_object(w, "error", error_codes::code_name(parsed.error()));
    print_line(out, w);
    return 0;
  }
  // Indexed by the numeric value of kind, so the order must follow the enum: 0 prints udp, 2
  // prints doh. A new kind needs its name here.
  static constexpr const char* kKinds[] = {"udp", "tcp", "doh"};
  w.begin_object();
  w.key("server");
  w.begin_object();
  json::json_field_str(w, "kind", kKinds[static_cast<int>(parsed->kind)]);
  json::json_field_str(w, "host", parsed->host);
  json::json_field_u16(w, "port", parsed->port);
  json::json_field_str(w, "path", parsed->path);
  w.end_object();
  w.end_object();
  print_line(out, w);
  return 0;
}

}  // namespace q58_core_tool
