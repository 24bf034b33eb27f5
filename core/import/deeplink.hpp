#pragma once
// The program's own q58vpn:// links and the importable link found in pasted text.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace deeplink {

// Asks to import a subscription; `url` begins with http:// or https:// (any letter case).
struct Import {
  std::string url;
  bool operator==(const Import&) const = default;
};
struct Connect {
  bool operator==(const Connect&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct Toggle {
  bool operator==(const Toggle&) const = default;
};

using DeepLinkAction = std::variant<Import, Connect, Disconnect, Toggle>;

// Absent when the text is not an own link, names an unknown action, or imports no usable URL.
std::optional<DeepLinkAction> parse_deep_link(std::string_view text);

// The first importable http(s) URL in the text: an own import link, a plain web address, or the
// subscription address inside another client's import link. Absent when there is none.
std::optional<std::string> extract_import_link(std::string_view text);

}  // namespace deeplink
