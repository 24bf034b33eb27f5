// q58-core request: one service-pipe request line in; the request as the service reads it, or the
// failure answer line the service would send for it.
#include <iostream>
#include <string>

#include "core/pipe/protocol.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_request(std::istream& in, std::ostream& out) {
  std::string bytes;
  std::getline(in, bytes);  // the pipe server hands over one line at a time
  const auto request = protocol::parse_request(protocol::line_text(bytes));
  if (!request) {
    out << protocol::answer_line(protocol::error_response(error_codes::Code::bad_request, request.error()));
    return 0;
  }
  out << protocol::request_json(*request) << "\n";
  return 0;
}

}  // namespace q58_core_tool
