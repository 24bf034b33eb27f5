/*
 * Renders an import link that carries a URL as a QR code in SVG. subscription_qr_svg escapes the
 * URL, plan_symbol picks the version and the split into modes, and libqrencode does the error
 * correction and layout. masked_symbols then derives eight mask variants from the one symbol the
 * library returns, encode keeps the one with the lowest penalty, and render_svg draws it as one
 * path. A stage that fails yields no symbol rather than a partial one. The capacity table, the
 * library call and the format bits must all agree on level M.
 */
#include "core/import/subscription_qr.hpp"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

namespace subscription_qr {
namespace {

constexpr std::string_view kScheme = "q58vpn://import?url=";
constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
constexpr int kQuietZone = 4;
constexpr int kMinimumSide = 256;

// Level M data codewords of versions 1 to 40.
constexpr std::array<int, 40> kDataCodewordsM = {
    16,  28,  44,  64,  86,   108,  124,  154,  182,  216,  254,  290,  334,  365,  415,  453,  507,  563,  627,  669,
    714, 782, 860, 914, 1000, 1062, 1128, 1193, 1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334};

// The last version of each group in which the character-count fields keep their width.
constexpr int kGroupEnds[] = {9, 26, 40};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alphanumeric(char c) { return kAlphanumeric.find(c) != std::string_view::npos; }

int count_bits(Mode mode, int version) {
  const int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  switch (mode) {
    case Mode::numeric: return std::array{10, 12, 14}[group];
    case Mode::alphanumeric: return std::array{9, 11, 13}[group];
    case Mode::byte: return std::array{8, 16, 16}[group];
  }
  return 16;
}

// Data bits of a segment's characters.
std::size_t data_bits(Mode mode, std::size_t length) {
  switch (mode) {
    // Three digits take 10 bits, and one or two left over take 4 or 7: eight digits are 2 * 10 + 7
    // = 27 bits.
    case Mode::numeric: return length / 3 * 10 + std::array<std::size_t, 3>{0, 4, 7}[length % 3];
    case Mode::alphanumeric: return length / 2 * 11 + length % 2 * 6;
    case Mode::byte: return length * 8;
  }
  return length * 8;
}

// True where the mask inverts a data module; row and column count from zero at the top left
// corner.
bool mask_bit(int mask, int row, int column) {
  const int i = row, j = column;
  switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
  }
}

// The 15 format bits of level M with `mask`: BCH(15,5) and the fixed XOR pattern.
int format_bits(int mask) {
  const int data = (0 << 3) | mask;  // level M is 00
  int rem = data;
  // When bit 9 is set before the shift, the generator is XORed in, which keeps rem below 1024. For
  // mask 1 nine shifts give 512, the tenth gives 1024 ^ 0x537 = 0x137, and the result is 0x537 ^
  // 0x5412 = 0x5125.
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}

// Where each format bit sits: both copies, as (row, column).
struct Place {
  int row;
  int column;
};
// Index 0 is the lowest bit. The first copy bends round the top left finder and jumps over row 6
// and column 6, which belong to the timing patterns. The second is split between the other two
// finders: at size 21, bit 0 is also at (8, 20) and bit 14 at (20, 8). Its lower part starts at
// row size - 7, which leaves out the fixed dark module at row size - 8.
std::array<std::array<Place, 2>, 15> format_places(int size) {
  std::array<std::array<Place, 2>, 15> places{};
  for (int i = 0; i < 15; ++i) {
    Place first{};
    if (i <= 5)
      first = {i, 8};
    else if (i == 6)
      first = {7, 8};
    else if (i == 7)
      first = {8, 8};
    else if (i == 8)
      first = {8, 7};
    else
      first = {8, 14 - i};
    const Place second = i < 8 ? Place{8, size - 1 - i} : Place{size - 15 + i, 8};
    places[static_cast<std::size_t>(i)] = {first, second};
  }
  return places;
}

void write_format(Symbol& symbol, int mask) {
  const int bits = format_bits(mask);
  const auto places = format_places(symbol.size);
  for (int i = 0; i < 15; ++i)
    for (const Place& p : places[static_cast<std::size_t>(i)])
      symbol.dark[static_cast<std::size_t>(p.row * symbol.size + p.column)] =
          static_cast<std::uint8_t>((bits >> i) & 1);
}

// The mask whose format bits the library wrote into the first copy; -1 when none matches.
int library_mask(const Symbol& symbol) {
  const auto places = format_places(symbol.size);
  for (int mask = 0; mask < 8; ++mask) {
    const int bits = format_bits(mask);
    bool same = true;
    for (int i = 0; i < 15 && same; ++i) {
      const Place p = places[static_cast<std::size_t>(i)][0];
      same = symbol.at(p.row, p.column) == (((bits >> i) & 1) != 0);
    }
    if (same) return mask;
  }
  return -1;
}

// Runs of one colour along a line: N1 for each run of five or more, N3 for each dark-light-dark-
// light-dark run sequence of ratio 1:1:3:1:1 with a light run at least four times the unit on one
// side; beyond the symbol lies the light quiet zone.
int line_penalty(const std::vector<int>& runs, bool first_dark) {
  int score = 0;
  for (int length : runs)
    if (length >= 5) score += 3 + (length - 5);
  const std::size_t count = runs.size();
  // Dark runs sit at even indices when the line begins dark, odd ones otherwise.
  for (std::size_t k = first_dark ? 2 : 3; k + 2 < count; k += 2) {
    // k is the middle dark run and n the unit width, taken from the run before it. With runs 4, 1,
    // 1, 3, 1, 1 on a line that begins light, k is 3, n is 1 and the leading run of 4 is wide
    // enough, so 40 points are added, once even if both sides qualify.
    const int n = runs[k - 1];
    if (runs[k - 2] != n || runs[k + 1] != n || runs[k + 2] != n || runs[k] != 3 * n) continue;
    const bool light_before = k < 3 || runs[k - 3] >= 4 * n;
    const bool light_after = k + 3 >= count || runs[k + 3] >= 4 * n;
    if (light_before || light_after) score += 40;
  }
  return score;
}

std::optional<std::size_t> total_bits(const std::vector<Segment>& segments, int version) {
  std::size_t bits = 0;
  for (const Segment& s : segments) {
    const int width = count_bits(s.mode, version);
    // The character count must fit its field: in versions 1 to 9 a byte segment has 8 bits for it,
    // so 256 characters are refused. The 4 added below is the mode indicator.
    if (s.text.size() >= (std::size_t{1} << width)) return std::nullopt;
    bits += 4 + static_cast<std::size_t>(width) + data_bits(s.mode, s.text.size());
  }
  return bits;
}

QRencodeMode library_mode(Mode mode) {
  switch (mode) {
    case Mode::numeric: return QR_MODE_NUM;
    case Mode::alphanumeric: return QR_MODE_AN;
    case Mode::byte: return QR_MODE_8;
  }
  return QR_MODE_8;
}

struct InputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};

void append_number(std::string& out, int value) { out += std::to_string(value); }

}  // namespace

// Escapes all but ASCII letters and digits, so the whole URL arrives as one query value: "a/b"
// becomes "a%2Fb". '%' and the upper-case hex digits are in the QR alphanumeric set, which lets
// optimal_segments pack escapes more tightly than bytes.
std::string import_link(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kScheme);
  out.reserve(kScheme.size() + url.size() * 3);
  for (char c : url) {
    // Unsigned, so that bytes above 0x7F give table indexes from 0 to 15 below and not negative
    // ones.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

int data_codewords_m(int version) { return kDataCodewordsM[static_cast<std::size_t>(std::clamp(version, 1, 40) - 1)]; }

// Finds the cheapest split by dynamic programming: for each character and mode it keeps the best
// cost so far and the mode before it, then walks back from the end. At version 9, six digits
// between lower-case letters cost 48 bits in byte mode but 14 + 20 in numeric plus 12 to return,
// 46 in all, so they are split off; five digits, 40 against 43, are not.
std::vector<Segment> optimal_segments(std::string_view text, int version) {
  // Costs in sixths of a bit, so that a digit (10/3 bits) and an alphanumeric character (11/2)
  // are whole; a segment's partial group is rounded up to whole bits when the next one starts.
  constexpr int kModes = 3;
  constexpr std::array<Mode, kModes> kAll = {Mode::numeric, Mode::alphanumeric, Mode::byte};
  constexpr std::array<long, kModes> kCharCost = {20, 33, 48};
  // Halved so that adding a character's cost to it cannot overflow.
  constexpr long kNone = std::numeric_limits<long>::max() / 2;
  std::array<long, kModes> head{};
  for (int m = 0; m < kModes; ++m)
    head[static_cast<std::size_t>(m)] = (4 + count_bits(kAll[static_cast<std::size_t>(m)], version)) * 6;

  const std::size_t n = text.size();
  // from[i][m]: the mode of character i-1 on the best path that has character i in mode m.
  std::vector<std::array<std::int8_t, kModes>> from(n);
  std::array<long, kModes> cost = {0, 0, 0};
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const std::array<bool, kModes> allowed = {is_digit(c), is_alphanumeric(c), true};
    std::array<long, kModes> next{};
    for (int m = 0; m < kModes; ++m) {
      const auto mi = static_cast<std::size_t>(m);
      next[mi] = kNone;
      from[i][mi] = -1;
      if (!allowed[mi]) continue;
      if (first) {
        next[mi] = head[mi] + kCharCost[mi];
        continue;
      }
      for (int p = 0; p < kModes; ++p) {
        const auto pi = static_cast<std::size_t>(p);
        if (cost[pi] >= kNone) continue;
        // Changing mode closes the old segment: one digit costs 20 sixths and is rounded up to 24,
        // the 4 bits data_bits gives for it. Staying in a mode must not round, or each digit would
        // be charged 4 bits.
        const long candidate = p == m ? cost[pi] : (cost[pi] + 5) / 6 * 6 + head[mi];
        if (candidate < next[mi]) {
          next[mi] = candidate;
          from[i][mi] = static_cast<std::int8_t>(p);
        }
      }
      next[mi] += kCharCost[mi];
    }
    cost = next;
    first = false;
  }
  if (n == 0) return {};

  int mode = 0;
  // Totals are compared in whole bits, as the last segment is rounded up too; on a tie the lower
  // mode index stays.
  for (int m = 1; m < kModes; ++m)
    if ((cost[static_cast<std::size_t>(m)] + 5) / 6 < (cost[static_cast<std::size_t>(mode)] + 5) / 6) mode = m;
  std::vector<Mode> modes(n);
  // from names the mode of the character before, so the current one is stored first. The entries
  // of character 0 hold -1 and are not read.
  for (std::size_t i = n; i-- > 0;) {
    modes[i] = kAll[static_cast<std::size_t>(mode)];
    if (i > 0) mode = from[i][static_cast<std::size_t>(mode)];
  }
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < n; ++i) {
    if (segments.empty() || segments.back().mode != modes[i]) segments.push_back({modes[i], {}});
    segments.back().text += text[i];
  }
  return segments;
}

std::optional<std::size_t> encoded_bits(const std::vector<Segment>& segments, int version) {
  return total_bits(segments, version);
}

std::optional<Plan> plan_symbol(std::string_view text) {
  for (int group_end : kGroupEnds) {
    // Count fields keep their width within a group, so one split serves all its versions. The
    // widths do not shrink in later groups, so a text that did not fit the previous group cannot
    // land in its versions when the search below starts at 1 again. For 150 bits it passes version
    // 1 (16 codewords, 128 bits) and takes version 2 (28 codewords, 224 bits).
    auto segments = optimal_segments(text, group_end);
    const auto bits = total_bits(segments, group_end);
    if (!bits || *bits > static_cast<std::size_t>(data_codewords_m(group_end)) * 8) continue;
    for (int version = 1; version <= group_end; ++version)
      if (*bits <= static_cast<std::size_t>(data_codewords_m(version)) * 8)
        return Plan{.version = version, .segments = std::move(segments)};
  }
  return std::nullopt;
}

int penalty_score(const Symbol& symbol) {
  const int size = symbol.size;
  int score = 0;
  std::vector<int> runs;
  for (int horizontal = 0; horizontal < 2; ++horizontal) {
    for (int line = 0; line < size; ++line) {
      runs.clear();
      auto at = [&](int k) { return horizontal ? symbol.at(line, k) : symbol.at(k, line); };
      const bool first_dark = at(0);
      bool colour = first_dark;
      int length = 0;
      for (int k = 0; k < size; ++k) {
        if (at(k) == colour) {
          ++length;
        } else {
          runs.push_back(length);
          colour = !colour;
          length = 1;
        }
      }
      runs.push_back(length);
      score += line_penalty(runs, first_dark);
    }
  }
  // Blocks may overlap, so a solid 3 by 3 area counts as four blocks, 12 points.
  for (int r = 0; r + 1 < size; ++r)
    for (int c = 0; c + 1 < size; ++c) {
      const bool v = symbol.at(r, c);
      if (symbol.at(r, c + 1) == v && symbol.at(r + 1, c) == v && symbol.at(r + 1, c + 1) == v) score += 3;
    }
  const long total = static_cast<long>(size) * size;
  const long dark = std::count(symbol.dark.begin(), symbol.dark.end(), std::uint8_t{1});
  // Ten points for each full 5 percent by which the dark share differs from half. With 250 dark
  // modules of 441 at size 21, 5000 - 4410 = 590 divides to 1, so 10 points. The count above
  // relies on dark holding just 0 or 1.
  score += static_cast<int>(std::labs(20 * dark - 10 * total) / total) * 10;
  return score;
}

std::optional<MaskedSymbols> masked_symbols(std::string_view text) {
  const auto plan = plan_symbol(text);
  if (!plan) return std::nullopt;
  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(plan->version, QR_ECLEVEL_M));
  if (!input) return std::nullopt;
  for (const Segment& s : plan->segments)
    if (QRinput_append(input.get(), library_mode(s.mode), static_cast<int>(s.text.size()),
                       reinterpret_cast<const unsigned char*>(s.text.data())) != 0)
      return std::nullopt;
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
  // The library takes a larger version only when its count of the bits differs from ours.
  if (!code || code->version != plan->version) return std::nullopt;

  Symbol laid{.version = code->version, .size = code->width, .mask = 0, .dark = {}};
  const auto cells = static_cast<std::size_t>(laid.size) * static_cast<std::size_t>(laid.size);
  laid.dark.resize(cells);
  std::vector<bool> data_module(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    laid.dark[i] = code->data[i] & 1;
    // Bit 7 marks what is not data: finders, timing, alignment, format and version information.
    data_module[i] = (code->data[i] & 0x80) == 0;
  }
  MaskedSymbols out;
  // Has to be read before modules are flipped: the other masks are worked out relative to this
  // one, so a symbol whose mask is unknown is given up.
  out.library_mask = library_mask(laid);
  if (out.library_mask < 0) return std::nullopt;
  laid.mask = out.library_mask;
  for (int mask = 0; mask < 8; ++mask) {
    Symbol& s = out.symbols[static_cast<std::size_t>(mask)];
    s = laid;
    if (mask == out.library_mask) continue;
    // The data already carries the library's mask, so flipping a module where the two masks differ
    // removes that one and applies the new one in a single step. Function patterns stay as they
    // are, and write_format must then replace the format bits, or a reader would undo the wrong
    // mask.
    for (int r = 0; r < s.size; ++r)
      for (int c = 0; c < s.size; ++c) {
        const auto i = static_cast<std::size_t>(r * s.size + c);
        if (data_module[i] && mask_bit(out.library_mask, r, c) != mask_bit(mask, r, c)) s.dark[i] ^= 1;
      }
    s.mask = mask;
    write_format(s, mask);
  }
  return out;
}

std::optional<Symbol> encode(std::string_view text) {
  auto masked = masked_symbols(text);
  if (!masked) return std::nullopt;
  // The library's own penalty rule differs from the standard's in places, so its choice stands
  // only when the standard's scores agree with it.
  std::size_t best = 0;
  int best_score = penalty_score(masked->symbols[0]);
  // The comparison is strict, so a tie goes to the lower mask number.
  for (std::size_t mask = 1; mask < 8; ++mask)
    if (const int score = penalty_score(masked->symbols[mask]); score < best_score) {
      best = mask;
      best_score = score;
    }
  return std::move(masked->symbols[best]);
}

std::string render_svg(const Symbol& symbol) {
  const int side = symbol.size + 2 * kQuietZone;
  // Rounds up to the smallest whole unit that makes the picture at least 256 wide: size 21 plus
  // the quiet zone is 29, which gives unit 9 and a side of 261.
  const int unit = std::max(1, (kMinimumSide + side - 1) / side);
  const int total = unit * side;
  const std::string s = std::to_string(total);
  const std::string u = std::to_string(unit);
  std::string out;
  out.reserve(400 + static_cast<std::size_t>(symbol.size * symbol.size) * 16);
  out += R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")";
  out += s;
  out += R"(" height=")";
  out += s;
  out += R"(" viewBox="0 0 )";
  out += s + ' ' + s;
  out += R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")";
  out += s;
  out += R"(" height=")";
  out += s;
  out += R"(" fill="#ffffff"/><path fill="#000000" d=")";
  for (int row = 0; row < symbol.size; ++row)
    for (int column = 0; column < symbol.size; ++column) {
      if (!symbol.at(row, column)) continue;
      const int x = (column + kQuietZone) * unit;
      const int y = (row + kQuietZone) * unit;
      // Draws one closed square per dark module, returning with absolute H and V. With unit 9 the
      // top left module becomes "M36 36h9v9H36V36".
      out += 'M';
      append_number(out, x);
      out += ' ';
      append_number(out, y);
      out += 'h';
      out += u;
      out += 'v';
      out += u;
      out += 'H';
      append_number(out, x);
      out += 'V';
      append_number(out, y);
    }
  out += R"("/></svg>)";
  return out;
}

// Absent when the escaped link does not fit version 40 at level M or when the library fails.
std::optional<std::string> subscription_qr_svg(std::string_view url) {
  const auto symbol = encode(import_link(url));
  if (!symbol) return std::nullopt;
  return render_svg(*symbol);
}

}  // namespace subscription_qr
