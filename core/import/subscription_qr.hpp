#pragma once
// The stored subscription link as a QR code another device scans to import it: the import link
// that wraps it, the symbol's choices (level M, smallest version, least-bits segments, the mask of
// lowest penalty) and the SVG text the interface shows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace subscription_qr {

// "q58vpn://import?url=" and the link with every byte that is not an ASCII letter or digit
// written "%XX" (upper-case hex).
std::string import_link(std::string_view url);

enum class Mode { numeric, alphanumeric, byte };

struct Segment {
  Mode mode = Mode::byte;
  std::string text;
  bool operator==(const Segment&) const = default;
};

// The split of `text` into segments whose encoded length is smallest with the character-count
// widths of `version` (the same for 1-9, 10-26 and 27-40).
std::vector<Segment> optimal_segments(std::string_view text, int version);
// Mode indicators, counts and data of the segments at `version`; absent when a segment's length
// does not fit its count field.
std::optional<std::size_t> encoded_bits(const std::vector<Segment>& segments, int version);
// Data codewords of `version` (1-40) at error-correction level M.
int data_codewords_m(int version);

struct Plan {
  int version = 0;
  std::vector<Segment> segments;
};
// The smallest level-M version that holds the text and the segments for it; absent when even
// version 40 cannot.
std::optional<Plan> plan_symbol(std::string_view text);

// A square of modules, row by row; 1 is dark.
struct Symbol {
  int version = 0;
  int size = 0;
  int mask = 0;
  std::vector<std::uint8_t> dark;
  bool at(int row, int column) const { return dark[static_cast<std::size_t>(row * size + column)] != 0; }
};

// The standard's penalty score of a finished symbol (runs, 2x2 blocks, finder-like patterns with
// light beyond the edge, dark proportion).
int penalty_score(const Symbol& symbol);

// The level-M symbol of `text` under each of the eight masks (index = mask), laid out by
// libqrencode from our segments at our version, and the mask the library chose itself. Absent
// when version 40 cannot hold the text or the library fails.
struct MaskedSymbols {
  std::array<Symbol, 8> symbols;
  int library_mask = 0;
};
std::optional<MaskedSymbols> masked_symbols(std::string_view text);

// The level-M symbol of `text`: libqrencode lays out our segments at our version; the mask is
// the one of lowest penalty, the lower number on a tie. Absent when version 40 cannot hold it or
// the library fails.
std::optional<Symbol> encode(std::string_view text);

// The symbol with a 4-module quiet zone as SVG text, scaled to at least 256 units a side.
std::string render_svg(const Symbol& symbol);

// render_svg(encode(import_link(url))); absent when the link is too long for version 40.
std::optional<std::string> subscription_qr_svg(std::string_view url);

}  // namespace subscription_qr
