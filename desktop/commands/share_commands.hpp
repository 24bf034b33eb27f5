#pragma once
// Moving the subscription link between devices: the stored link as a QR code another device
// scans, and a subscription link found on the clipboard; and the clipboard's text for the
// interface's paste buttons. All are sync.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/invoke.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/key_registry.hpp"
#include "platform/shell/clipboard.hpp"

namespace commands {

// The clipboard reads at most this many UTF-16 units.
inline constexpr std::size_t kClipboardUnits = 4096;

// The clipboard's text, read as on Windows: at most min(size / 2, max_units) units, ending
// at the first zero unit, decoded with unpaired surrogates as U+FFFD; absent when no text could be
// read.
std::optional<std::string> read_clipboard_text(platform::Clipboard& clipboard, std::size_t max_units = kClipboardUnits);

// The subscription link in clipboard text: the URL of an own import link when its host is on
// `hosts`, else the text as an https subscription URL on `hosts` written as the URL parser writes
// it. Absent for text with inner white space, plain http, user information, a port or another host.
std::optional<std::string> subscription_link_in_clipboard_text(std::string_view text, const storage::HostList& hosts);

// The stored link as SVG text; "no_subscription" without one, "internal" "qr" when it is too long
// for the largest symbol.
invoke::Answer subscription_qr(const state::Context& ctx);
// Reads the clipboard registered with the application handle (platform::Clipboard); null without
// one.
invoke::Answer clipboard_subscription(const state::Context& ctx);
// The whole text of that clipboard, for the paste buttons: the view's own clipboard API sees only
// the MIME text types, which plain X11 programs do not offer, while the program's reader takes
// every text form. Null when it holds no text (or none is registered).
invoke::Answer clipboard_text(const state::Context& ctx);

}  // namespace commands
