// The node and refusal forms the link verbs print. Keys follow the record's field order.
#include <iterator>

#include "core/import/links.hpp"
#include "core/model/node_json.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {

// The stored form, as the store writes it; nested objects keep the writer's order.
OrderedJson node_json(const Node& node) { return OrderedJson::parse(model::node_compact(node)); }

OrderedJson skipped_json(const Skipped& s) {
  return OrderedJson{{"name", s.name}, {"reason", s.reason}, {"code", s.code}};
}

OrderedJson link_result_json(const links::LinkResult& r) {
  if (r) return node_json(*r);
  const LinkRefusal& refusal = r.error();
  return OrderedJson{
      {"refusal",
       {{"name", refusal.name}, {"message", refusal.message}, {"code", std::string(refusal_code_name(refusal.code))}}}};
}

std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

void write_json(std::ostream& out, const OrderedJson& j) {
  out << j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << "\n";
}

}  // namespace q58_core_tool
