#pragma once
// Each verb reads its input from `in` and writes its answer to `out`; it returns the exit status.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/import/links.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace q58_core_tool {

using VerbFn = int (*)(std::istream& in, std::ostream& out);

struct Verb {
  std::string_view name;
  std::string_view input;  // what standard input holds, for `help`
  VerbFn run;
};

int verb_version(std::istream& in, std::ostream& out);
int verb_dns(std::istream& in, std::ostream& out);
int verb_rule(std::istream& in, std::ostream& out);
int verb_link(std::istream& in, std::ostream& out);
int verb_links(std::istream& in, std::ostream& out);
int verb_wireguard(std::istream& in, std::ostream& out);
int verb_subscription(std::istream& in, std::ostream& out);
int verb_settings(std::istream& in, std::ostream& out);
int verb_profile(std::istream& in, std::ostream& out);
int verb_tun(std::istream& in, std::ostream& out);
int verb_singbox(std::istream& in, std::ostream& out);
int verb_redact(std::istream& in, std::ostream& out);

// Output helpers shared by the verbs: JSON objects keep the order their members were added in.
using OrderedJson = nlohmann::ordered_json;
OrderedJson node_json(const Node& node);
OrderedJson skipped_json(const Skipped& s);
// A node, or {"refusal":{"name","message","code"}}.
OrderedJson link_result_json(const links::LinkResult& r);
std::string read_all(std::istream& in);

// Compact, one document per line.
void write_json(std::ostream& out, const OrderedJson& j);
int verb_xray(std::istream& in, std::ostream& out);
int verb_tester(std::istream& in, std::ostream& out);

int verb_mihomo(std::istream& in, std::ostream& out);

}  // namespace q58_core_tool
