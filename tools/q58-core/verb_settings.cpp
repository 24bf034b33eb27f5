// settings: a settings.json text in, the settings as the interface receives them out.
#include <iostream>
#include <iterator>
#include <string>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "desktop/model/settings.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_settings(std::istream& in, std::ostream& out) {
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::string answer;
  auto tree = json::parse_value(text);
  // A parse error is wrapped in the type the settings reader returns, so the single check below
  // handles both failures. The tree is moved into the reader and must not be used after this.
  auto read = tree ? settings::settings_from_json_value(std::move(*tree))
                   : std::expected<settings::Settings, json::Error>(std::unexpected(tree.error()));
  if (read) {
    settings::write_settings_json(*read, answer);
  } else {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.string(read.error().text());
    w.end_object();
    answer = w.take();
  }
  // Settings and errors both leave as one line with status 0.
  out << answer << "\n";
  return 0;
}

}  // namespace q58_core_tool
