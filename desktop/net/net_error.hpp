#pragma once
// A failed HTTP, SOCKS or DNS exchange: the text callers match and show ("network: …", "http_404",
// "too_large", "socks_auth", "timeout").
#include <string>

namespace net {

// The text is the whole failure: callers compare its prefixes and pass it on unchanged.
struct NetError {
  std::string message;
  bool operator==(const NetError&) const = default;
};

}  // namespace net
