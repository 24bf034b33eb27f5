// Any bytes as a message the interface's page posts to the program. Nothing may crash; an invoke
// that reads must read the same again once written out as the page writes it; the file dialog's
// options and the opener's link, when the message carries them, are read too, and a link handed
// to the shell holds no blank, quote or control character that could end its argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/json/access.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/import/subscription/json_equal.hpp"
#include "desktop/window/window_bridge.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The writer keeps 16 significant digits of a floating number, which need not read back as the
// same double: values holding one are compared by their written form instead.
bool holds_float(const json::Value& v) {
  if (v.is_number_float()) return true;
  if (v.is_object() || v.is_array())
    for (const auto& item : v)
      if (holds_float(item)) return true;
  return false;
}

std::string page_text(const window::PageInvoke& page) {
  json::Writer out;
  out.begin_object();
  out.key("kind");
  out.string("invoke");
  out.key("id");
  out.unsigned_integer(page.id);
  out.key("cmd");
  out.string(page.cmd);
  out.key("args");
  out.value(page.args);
  out.end_object();
  return out.take();
}

void check_link(std::string_view url) {
  const std::string lower = window::lower_scheme(url);
  check(lower.size() == url.size());
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos) check(std::string_view(lower).substr(colon) == url.substr(colon));
  const std::string escaped = window::escape_for_opener(lower);
  for (const char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte > 0x20 && byte != 0x7F && c != '"');
  }
  // Escaping never changes the scheme, so it cannot turn a refused link into an allowed one.
  check(window::opener_allows(url) == window::opener_allows(escaped));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto page = window::read_page_message(message);
  if (!page) return 0;
  check(page->args.is_object());

  const std::string text = page_text(*page);
  const auto again = window::read_page_message(text);
  check(again.has_value());
  check(again->id == page->id && again->cmd == page->cmd);
  if (holds_float(page->args)) {
    const std::string written = json::write_compact(again->args);
    const auto reread = json::parse_value(written);
    check(reread.has_value() && json::write_compact(*reread) == written);
  } else {
    check(subscription::json_values_equal(again->args, page->args));
  }

  if (const auto dialog = window::read_file_dialog(page->args)) {
    const auto* filters = json::member(page->args, "filters");
    check(dialog->filters.size() == (filters ? filters->size() : 0));
  }
  if (const auto* url = json::string_member(page->args, "url")) check_link(*url);
  return 0;
}
