// A stored subscription link is whatever the settings file holds: any bytes must give a well-formed
// SVG of a square symbol, or no symbol only when the import link is too long for version 40.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/import/subscription_qr.hpp"

namespace {

constexpr std::string_view kHead =
    R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")";
constexpr std::string_view kTail = R"("/></svg>)";

void require(bool condition) {
  if (!condition) std::abort();
}

// Reads a decimal number without leading zeros at `at`.
long number(std::string_view s, std::size_t& at) {
  require(at < s.size() && s[at] >= '0' && s[at] <= '9');
  require(s[at] != '0' || at + 1 >= s.size() || s[at + 1] < '0' || s[at + 1] > '9');
  long value = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') value = value * 10 + (s[at++] - '0');
  return value;
}

void expect(std::string_view s, std::size_t& at, std::string_view literal) {
  require(s.substr(at, literal.size()) == literal);
  at += literal.size();
}

void check_svg(std::string_view svg) {
  std::size_t at = 0;
  expect(svg, at, kHead);
  const long side = number(svg, at);
  require(side >= 256);
  const std::string s = std::to_string(side);
  expect(svg, at,
         "\" height=\"" + s + "\" viewBox=\"0 0 " + s + " " + s +
             "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s +
             "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"");
  long unit = 0;
  long previous = -1;
  while (at < svg.size() && svg[at] == 'M') {
    ++at;
    const long x = number(svg, at);
    expect(svg, at, " ");
    const long y = number(svg, at);
    expect(svg, at, "h");
    const long u = number(svg, at);
    if (unit == 0) {
      unit = u;
      // The top-left finder's corner comes first.
      require(x == 4 * u && y == 4 * u);
    }
    require(u == unit && side % unit == 0);
    // Read back rather than written out: a text per module would cost more than the symbol.
    expect(svg, at, "v");
    require(number(svg, at) == u);
    expect(svg, at, "H");
    require(number(svg, at) == x);
    expect(svg, at, "V");
    require(number(svg, at) == y);
    require(x % u == 0 && y % u == 0 && x >= 4 * u && y >= 4 * u && x + 5 * u <= side && y + 5 * u <= side);
    // Row by row, left to right.
    const long order = y * side + x;
    require(order > previous);
    previous = order;
  }
  require(unit > 0);
  expect(svg, at, kTail);
  require(at == svg.size());
}

}  // namespace

// Laying a symbol out under each mask costs about its area, and under the sanitizers a large one
// takes a tenth of a second: a longer link only has its refusal checked (planning is linear), so
// the time goes to many small symbols and their segment mixes.
constexpr std::size_t kMaxLaidOut = 96;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  if (size > kMaxLaidOut) {
    const std::string text = subscription_qr::import_link(link);
    if (!subscription_qr::plan_symbol(text)) {
      require(text.size() > 2331);
      require(!subscription_qr::subscription_qr_svg(link));
    }
    return 0;
  }
  const auto svg = subscription_qr::subscription_qr_svg(link);
  if (!svg) {
    // Every text of up to 2331 bytes fits version 40 as one byte segment.
    require(subscription_qr::import_link(link).size() > 2331);
    return 0;
  }
  check_svg(*svg);
  return 0;
}
