#pragma once
// A failed HTTP, SOCKS or DNS exchange: a code of the table with what it carries, or a message
// alone (a system error's text, a proxy URL that cannot be read). Callers compare the code; logs,
// notes and answers show text(): "network: …", "http_404", "socks_5", "too_large", "timeout".
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error_codes.hpp"

namespace net {

struct NetError {
  std::optional<error_codes::Code> code;  // none: the detail is the whole failure
  std::uint16_t status = 0;               // of http_status (the HTTP status) and socks_status (the SOCKS reply)
  std::string detail;                     // network: what failed, written after "network: "
  // network: the time ran out after the host had answered (a slow exchange, not an unreachable host)
  bool late = false;
  // network, of a transfer that failed: curl's code (0: none) and the system error (errno) the
  // transfer last met (0: none). Callers tell failures apart by these, never by the text.
  int transfer_code = 0;
  int system_error = 0;

  // The failure as callers show it: the code's name, the status after a prefix name, ": " and the
  // detail for a network failure; the detail alone without a code.
  std::string text() const;
  bool operator==(const NetError&) const = default;
};

// "too_large", "timeout", "socks_auth", ...
NetError net_failure(error_codes::Code code);
// "network: <detail>"
NetError network_failure(std::string detail);
// "http_<status>", of a response head (curl reads its status as three digits)
NetError http_failure(long status);
// "socks_<reply>"
NetError socks_failure(std::uint8_t reply);
// The text itself, no code.
NetError net_message(std::string text);

}  // namespace net
