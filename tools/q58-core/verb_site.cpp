// q58-core site: the site check's reading of what the user typed; with --rule, the host a quick
// route rule stores.
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "core/base/error_codes.hpp"
#include "core/base/json/members.hpp"
#include "core/checks/site_input.hpp"
#include "core/routing/rules.hpp"
#include "desktop/model/command_error.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {
namespace {

// What a shell's echo or a file's last line adds is not part of the text.
std::string input_line(std::istream& in) {
  std::string text = read_all(in);
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

}  // namespace

int verb_site(std::istream& in, std::ostream& out) {
  const auto site = sitecheck::normalise_site_input(input_line(in));
  if (!site) {
    // The site check's refusal, as its command answers it.
    json::Writer w;
    w.begin_object();
    json::json_field_str(w, "code", error_codes::code_name(error_codes::Code::site_invalid));
    json::json_field_str(w, "message", "");
    w.end_object();
    print_line(out, w);
    return 0;
  }
  json::Writer w;
  w.begin_object();
  json::json_field_str(w, "host", site->host);
  json::json_field_bool(w, "isIp", site->is_ip);
  w.end_object();
  print_line(out, w);
  return 0;
}

int verb_site_rule(std::istream& in, std::ostream& out) {
  std::string rule = sitecheck::reduce_rule_host(input_line(in));
  if (std::holds_alternative<rules::Invalid>(rules::parse_rule(rule))) {
    out << command_error::serialize_command_error(
               command_error::error_with_message(command_error::Code::invalid_rule, std::move(rule)))
        << "\n";
    return 0;
  }
  json::Writer w;
  write_text_object(w, "rule", rule);
  print_line(out, w);
  return 0;
}

}  // namespace q58_core_tool
