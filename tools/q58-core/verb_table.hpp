#pragma once
// Each verb reads its input from `in` and writes its answer to `out`; it returns the exit status.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/import/links.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace q58_core_tool {

using VerbFn = int (*)(std::istream& in, std::ostream& out);
// A verb that takes one word after its name ("" when none is given).
using VerbWithWordFn = int (*)(std::string_view word, std::istream& in, std::ostream& out);

struct Verb {
  std::string_view name;
  std::string_view input;  // what standard input holds, for `help`
  VerbFn run;
  VerbWithWordFn run_with_word = nullptr;  // instead of `run`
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
int verb_qr(std::istream& in, std::ostream& out);

// Output helpers shared by the verbs: records through the store's writers, members in the order
// they are written, one compact document per line.
// A node as the store writes it, or {"refusal":{"name","message","code"}}.
void write_link_result(json::Writer& out, const links::LinkResult& r);
// {"key":"text"}.
void write_text_object(json::Writer& out, std::string_view key, std::string_view text);
// The writer's document and a line break.
void print_line(std::ostream& out, const json::Writer& document);
std::string read_all(std::istream& in);

int verb_xray(std::istream& in, std::ostream& out);
int verb_tester(std::istream& in, std::ostream& out);

int verb_mihomo(std::istream& in, std::ostream& out);
int verb_request(std::istream& in, std::ostream& out);
int verb_speed_verdict(std::istream& in, std::ostream& out);
int verb_stats_reply(std::string_view kind, std::istream& in, std::ostream& out);
int verb_site(std::istream& in, std::ostream& out);
int verb_site_rule(std::istream& in, std::ostream& out);

}  // namespace q58_core_tool
