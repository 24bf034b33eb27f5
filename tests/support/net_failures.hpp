#pragma once
// Failures scripted by the text they are written as: "network: reset", "http_503", "socks_5",
// "hwid_limit", and any other text as a message alone ("End of file").
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error_codes.hpp"
#include "desktop/net/net_error.hpp"

namespace test_support {

// The failure whose text() is `text`.
inline net::NetError net_error_of(std::string_view text) {
  constexpr std::string_view network = "network: ";
  if (text.starts_with(network)) return net::network_failure(std::string(text.substr(network.size())));
  if (const auto status = error_codes::http_status_from_name(text)) return net::http_failure(*status);
  if (const auto code = error_codes::code_from_name(text); code && *code != error_codes::Code::network)
    return net::net_failure(*code);
  const std::string_view socks = error_codes::code_name(error_codes::Code::socks_status);
  if (text.starts_with(socks)) {
    const std::string_view digits = text.substr(socks.size());
    std::uint8_t reply = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), reply);
    if (failed == std::errc() && end == digits.data() + digits.size() && std::to_string(reply) == digits)
      return net::socks_failure(reply);
  }
  return net::net_message(std::string(text));
}

}  // namespace test_support
