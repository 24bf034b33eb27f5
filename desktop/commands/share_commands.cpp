/*
 * Answers the interface's requests for the stored subscription as a QR code and for the
 * clipboard's text or subscription link. Both clipboard commands read through read_clipboard_text,
 * and clipboard_subscription then keeps the text only if it is a link the host list permits. An
 * absent or unreadable clipboard and a text without a fitting link give null instead of an error.
 */
#include "desktop/commands/share_commands.hpp"

#include <algorithm>
#include <variant>

#include "core/base/json/json.hpp"
#include "core/base/text.hpp"
#include "core/import/deeplink.hpp"
#include "core/import/subscription_qr.hpp"
#include "desktop/catalogue/subscription_link.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/state/app_state.hpp"

namespace commands {
namespace {

std::string decode_utf16(const char16_t* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t unit = units[i];
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The increment below then skips the second unit.
      c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A surrogate without its partner, including a high one at the very end, becomes the
      // replacement character, as it has no valid UTF-8 form.
      c = 0xFFFD;
    }
    text::append_utf8(out, c);
  }
  return out;
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (text::is_white_space(text::next_code_point(text, pos))) return true;
  return false;
}

}  // namespace

std::optional<std::string> read_clipboard_text(platform::Clipboard& clipboard, std::size_t max_units) {
  std::optional<std::string> text;
  const auto failed = clipboard.read_unicode_text([&](platform::ClipboardMemory memory) {
    // Bytes are halved into UTF-16 units and capped: 10 bytes with max_units 3 give 3. The search
    // for the terminator stays within this limit, so a block without one is not read past its end.
    const std::size_t limit = std::min(memory.size_bytes / 2, max_units);
    const char16_t* units = memory.units;
    // Null memory counts as zero units and gives an empty text, which differs from the nullopt of
    // a failed read.
    const std::size_t count = units ? static_cast<std::size_t>(std::find(units, units + limit, u'\0') - units) : 0;
    text = decode_utf16(units, count);
  });
  if (failed) return std::nullopt;
  return text;
}

std::optional<std::string> subscription_link_in_clipboard_text(std::string_view text, const storage::HostList& hosts) {
  const std::string_view trimmed = text::trim(text);
  // White space inside the trimmed text marks it as ordinary prose, not a single link.
  if (trimmed.empty() || has_white_space(trimmed)) return std::nullopt;
  if (const auto action = deeplink::parse_deep_link(trimmed)) {
    if (const auto* import = std::get_if<deeplink::Import>(&*action)) {
      // An import link with a host that is not permitted ends here and is not tried as a plain
      // address. Other deep links fall through to the check below.
      if (!storage::catalogue_url_allowed(import->url, hosts)) return std::nullopt;
      return import->url;
    }
  }
  auto checked = catalogue::validate_subscription_url(trimmed, hosts);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

invoke::Answer subscription_qr(const state::Context& ctx) {
  const settings::Settings copy = ctx.state ? state::settings_snapshot(*ctx.state) : settings::Settings{};
  if (!copy.subscriptionUrl) return error_answer(command_error::Code::no_subscription, "");
  auto svg = subscription_qr::subscription_qr_svg(*copy.subscriptionUrl);
  if (!svg) return error_answer(command_error::Code::internal, "qr");
  json::Writer out;
  out.string(*svg);
  return out.take();
}

invoke::Answer clipboard_subscription(const state::Context& ctx) {
  const auto clipboard = ctx.managed<platform::Clipboard>();
  if (!clipboard) return "null";
  const auto text = read_clipboard_text(*clipboard);
  if (!text) return "null";
  const storage::HostList hosts = ctx.state ? ctx.state->catalogue_hosts : storage::builtin_catalogue_hosts();
  return optional_string_answer(subscription_link_in_clipboard_text(*text, hosts));
}

invoke::Answer clipboard_text(const state::Context& ctx) {
  const auto clipboard = ctx.managed<platform::Clipboard>();
  if (!clipboard) return "null";
  // Uncapped: a paste takes all that was copied, as Ctrl+V into the field would.
  auto text = read_clipboard_text(*clipboard, std::numeric_limits<std::size_t>::max());
  // Empty text is dropped, so the interface gets null for it, just as when nothing could be read.
  if (text && text->empty()) text.reset();
  return optional_string_answer(text);
}

}  // namespace commands
