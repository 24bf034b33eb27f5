// Redaction runs on every log line, so any bytes must go through without a crash, and a
// valid UTF-8 line must stay valid. The log skips redaction for a line the pre-scan passes,
// so the pre-scan must never pass a line the full redaction would change. The support report's
// link cut keeps no user information, query or path, and its name check passes only names that
// stay one plain file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "core/checks/redact.hpp"
#include "desktop/commands/support_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string secrets = redact::redact_secrets(input);
  if (!redact::may_hold_secret(input) && secrets != input) std::abort();
  // A name taken from the input itself makes name matches reachable.
  const std::vector<std::string> names{"", "srv.example.net", std::string(input.substr(0, 8))};
  const std::string report = redact::redact_report(input, names);
  if (text::is_valid_utf8(input) && (!text::is_valid_utf8(secrets) || !text::is_valid_utf8(report))) std::abort();

  const std::string cut = commands::cut_link(input);
  if (!cut.ends_with("…")) std::abort();
  if (const auto marker = cut.find("://"); marker != std::string::npos) {
    const std::string_view host =
        std::string_view(cut).substr(marker + 3, cut.size() - marker - 3 - std::string_view("/…").size());
    if (host.find_first_of("/?#@") != std::string_view::npos) std::abort();
  } else if (cut != "…") {
    std::abort();
  }
  if (commands::valid_report_name(input) &&
      (input.size() > 80 || input.find('/') != std::string_view::npos || input.find('\\') != std::string_view::npos ||
       input.find("..") != std::string_view::npos || !input.ends_with(".zip")))
    std::abort();
  return 0;
}
