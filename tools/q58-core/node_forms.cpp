// The node and refusal forms the link verbs print. Keys follow the record's field order.
#include <iterator>
#include <ostream>

#include "core/base/json/members.hpp"
#include "core/import/links.hpp"
#include "core/model/node_json.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

// Writes one whole value in both cases, so the caller passes a fresh writer and can print it
// straight away.
void write_link_result(json::Writer& out, const links::LinkResult& r) {
  if (r) {
    model::write_node(out, *r);
    return;
  }
  const LinkRefusal& refusal = r.error();
  out.begin_object();
  out.key("refusal");
  out.begin_object();
  json::json_field_str(out, "name", refusal.name);
  json::json_field_str(out, "message", refusal.message);
  json::json_field_str(out, "code", refusal_code_name(refusal.code));
  out.end_object();
  out.end_object();
}

// Opens and closes the object itself, so it cannot add a member to an object already open.
void write_text_object(json::Writer& out, std::string_view key, std::string_view text) {
  out.begin_object();
  json::json_field_str(out, key, text);
  out.end_object();
}

void print_line(std::ostream& out, const json::Writer& document) { out << document.text() << "\n"; }

// Reads to the end of the stream and keeps line breaks; a caller that must not see them strips
// them itself.
std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

}  // namespace q58_core_tool
