#include <ostream>

#include "core/import/subscription_qr.hpp"
#include "desktop/model/command_error.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

int verb_qr(std::istream& in, std::ostream& out) {
  std::string link = read_all(in);
  // What a shell's echo or a file's last line adds is not part of the link.
  if (link.ends_with('\n')) link.pop_back();
  if (link.ends_with('\r')) link.pop_back();
  const auto svg = subscription_qr::subscription_qr_svg(link);
  if (!svg) {
    // The program's subscription_qr answers the same failure.
    out << command_error::serialize_command_error(command_error::error_from_texts(command_error::Code::internal, "qr"))
        << "\n";
    return 0;
  }
  out << *svg;
  return 0;
}

}  // namespace q58_core_tool
