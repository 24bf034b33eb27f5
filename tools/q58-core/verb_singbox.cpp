// q58-core singbox: {"node":…,"options":<SingboxOptions pipe JSON>} in, the sing-box proxy
// document or {"refusal":{"message"}} out.
#include <iostream>

#include "core/base/json/reader.hpp"
#include "core/engines/singbox/singbox_proxy.hpp"
#include "core/model/options.hpp"
#include "tools/q58-core/engine_input.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_singbox(std::istream& in, std::ostream& out) {
  const auto input = json::parse_value(read_all(in));
  // The lookups below need an object, so an input such as [] ends here with status 1.
  if (!input || !input->is_object()) {
    std::cerr << "q58-core singbox: " << (input ? "expected an object" : input.error().text()) << "\n";
    return 1;
  }
  try {
    const auto options_it = input->find("options");
    // Options are required here, whereas run_node_verb would put an empty object in their place. A
    // null counts as present and goes on to the reader.
    if (options_it == input->end()) throw InputError{"missing options"};
    const auto options = json::read_tree(*options_it, options::read_singbox_options);
    if (!options) throw InputError{"options: " + options.error().text()};
    const auto node_it = input->find("node");
    // A null node is passed on as it is and reads as an empty node, because member finds nothing
    // in it.
    const Node node = read_node(node_it == input->end() ? json::Value::object() : *node_it);
    const auto doc = singbox_proxy::build_singbox_proxy_config(node, *options);
    // A refusal by the builder is an answer with status 0; status 1 is for input that cannot be
    // read.
    out << json::write_compact(doc ? *doc : json::Value{{"refusal", {{"message", doc.error()}}}}) << "\n";
    return 0;
  } catch (const InputError& e) {
    std::cerr << "q58-core singbox: " << e.message << "\n";
  } catch (const json::Value::exception& e) {
    std::cerr << "q58-core singbox: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace q58_core_tool
