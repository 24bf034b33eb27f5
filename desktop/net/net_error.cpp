/*
 * Builds the NetError kinds and renders them as the text that callers show.
 */
#include "desktop/net/net_error.hpp"

#include <utility>

namespace net {

using error_codes::Code;

std::string NetError::text() const {
  if (!code) return detail;
  std::string out(error_codes::code_name(*code));
  if (error_codes::takes_status(*code)) out += std::to_string(status);
  // A network failure keeps its colon even with an empty detail, giving "network: "; another code
  // adds one only when it has a detail.
  if (*code == Code::network || !detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

NetError net_failure(Code code) { return {code, 0, {}}; }

NetError network_failure(std::string detail) { return {Code::network, 0, std::move(detail)}; }

NetError http_failure(long status) { return {Code::http_status, static_cast<std::uint16_t>(status), {}}; }

NetError socks_failure(std::uint8_t reply) { return {Code::socks_status, reply, {}}; }

NetError net_message(std::string text) { return {std::nullopt, 0, std::move(text)}; }

}  // namespace net
