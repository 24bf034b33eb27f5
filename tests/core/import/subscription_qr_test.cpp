// The subscription's QR code: the import link, the segments and version, the mask, the SVG text,
// and symbols read back by a real decoder (zbarimg over the SVG rasterised by rsvg-convert).
#include "core/import/subscription_qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "support/temp_dir.hpp"

namespace {

using subscription_qr::Mode;
using subscription_qr::Segment;
using subscription_qr::Symbol;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What a phone's camera would read from the SVG; empty when nothing decodes.
std::string decode_svg(const std::string& svg) {
  static const bool tools =
      run("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null && echo yes") == "yes\n";
  EXPECT_TRUE(tools) << "rsvg-convert (librsvg2-bin) and zbarimg (zbar-tools) are needed; scripts/setup installs them";
  test_support::TempDir dir;
  std::ofstream(dir / "qr.svg", std::ios::binary) << svg;
  // Twice the SVG units: at least four pixels a module, even for the largest symbols.
  const std::string png = (dir / "qr.png").string();
  run("rsvg-convert -z 2 -o " + png + " " + (dir / "qr.svg").string() + " 2>/dev/null");
  std::string text = run("zbarimg --raw -q -Sdisable -Sqrcode.enable " + png + " 2>/dev/null");
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

Symbol symbol_of(int size, const std::vector<std::string>& rows) {
  Symbol s{
      .version = 1, .size = size, .mask = 0, .dark = std::vector<std::uint8_t>(static_cast<std::size_t>(size * size))};
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c) s.dark[r * static_cast<std::size_t>(size) + c] = rows[r][c] == '#';
  return s;
}

TEST(SubscriptionQr, ImportLinkEncodesEveryByteButLettersAndDigits) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::string_view expected;
  } cases[] = {
      {"the documented link", "https://a.example/s", "q58vpn://import?url=https%3A%2F%2Fa%2Eexample%2Fs"},
      {"unreserved marks too", "a-b_c~d.e", "q58vpn://import?url=a%2Db%5Fc%7Ed%2Ee"},
      {"query and fragment", "https://h/?k=v&x#f", "q58vpn://import?url=https%3A%2F%2Fh%2F%3Fk%3Dv%26x%23f"},
      // Each UTF-8 byte, upper-case hex.
      {"non-ASCII", "é", "q58vpn://import?url=%C3%A9"},
      {"space and percent", " %", "q58vpn://import?url=%20%25"},
      {"empty", "", "q58vpn://import?url="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription_qr::import_link(c.url), c.expected);
  }
}

TEST(SubscriptionQr, SegmentsFollowTheCheapestModes) {
  struct Case {
    std::string_view name;
    std::string_view text;
    int version;
    std::vector<Segment> expected;
  } cases[] = {
      {"digits alone", "0123456789", 1, {{Mode::numeric, "0123456789"}}},
      {"upper case and marks", "HTTPS%3A%2F", 1, {{Mode::alphanumeric, "HTTPS%3A%2F"}}},
      {"lower case forces bytes", "abc", 1, {{Mode::byte, "abc"}}},
      // A short digit run inside bytes costs more as its own segment than as bytes.
      {"short digit run stays in bytes", "ab12cd", 1, {{Mode::byte, "ab12cd"}}},
      {"long digit run splits",
       "ab12345678901234cd",
       1,
       {{Mode::byte, "ab"}, {Mode::numeric, "12345678901234"}, {Mode::byte, "cd"}}},
      {"empty", "", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription_qr::optimal_segments(c.text, c.version), c.expected);
  }
}

// Every assignment of modes to the characters of short texts: none is shorter than ours.
TEST(SubscriptionQr, SegmentationIsNeverBeatenByAnyOtherSplit) {
  constexpr std::string_view kAlphabet = "1A%a:9Z";
  std::mt19937 random(58);
  for (int version : {1, 10, 27}) {
    for (int round = 0; round < 150; ++round) {
      std::string text(1 + random() % 8, ' ');
      for (char& c : text) c = kAlphabet[random() % kAlphabet.size()];
      SCOPED_TRACE(text + " v" + std::to_string(version));
      const auto ours = subscription_qr::encoded_bits(subscription_qr::optimal_segments(text, version), version);
      ASSERT_TRUE(ours);
      std::size_t best = SIZE_MAX;
      std::vector<int> modes(text.size(), 0);
      for (;;) {
        std::vector<Segment> split;
        bool allowed = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
          const Mode mode = static_cast<Mode>(modes[i]);
          const char c = text[i];
          if (mode == Mode::numeric && !(c >= '0' && c <= '9')) allowed = false;
          if (mode == Mode::alphanumeric && c == 'a') allowed = false;
          if (split.empty() || split.back().mode != mode) split.push_back({mode, {}});
          split.back().text += c;
        }
        if (allowed) best = std::min(best, *subscription_qr::encoded_bits(split, version));
        std::size_t k = 0;
        while (k < modes.size() && ++modes[k] == 3) modes[k++] = 0;
        if (k == modes.size()) break;
      }
      EXPECT_EQ(*ours, best);
    }
  }
}

// The fullest byte text of each version fits it and one more byte needs the next: the capacity
// table agrees with the library, which refuses to lay out a version that cannot hold the bits.
TEST(SubscriptionQr, EachVersionHoldsExactlyItsCapacity) {
  for (int version = 1; version <= 40; ++version) {
    SCOPED_TRACE(version);
    const std::size_t count_bits = version <= 9 ? 8 : 16;
    const std::size_t fits =
        (static_cast<std::size_t>(subscription_qr::data_codewords_m(version)) * 8 - 4 - count_bits) / 8;
    const auto full = subscription_qr::masked_symbols(std::string(fits, 'a'));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->symbols[0].version, version);
    EXPECT_EQ(full->symbols[0].size, 17 + 4 * version);
    const auto over = subscription_qr::plan_symbol(std::string(fits + 1, 'a'));
    if (version < 40) {
      ASSERT_TRUE(over);
      EXPECT_EQ(over->version, version + 1);
    } else {
      EXPECT_FALSE(over);
    }
  }
}

TEST(SubscriptionQr, VersionGroupsUseTheirOwnCountWidths) {
  // 34 digits fill version 1 (4 + 10 + 114 of 128 bits); 35 take 117 data bits.
  EXPECT_EQ(subscription_qr::plan_symbol(std::string(34, '7'))->version, 1);
  EXPECT_EQ(subscription_qr::plan_symbol(std::string(35, '7'))->version, 2);
  // 180 bytes fill version 9 with its 8-bit count; one more needs version 10.
  EXPECT_EQ(subscription_qr::plan_symbol(std::string(180, 'a'))->version, 9);
  EXPECT_EQ(subscription_qr::plan_symbol(std::string(181, 'a'))->version, 10);
  // The documented link needs version 4.
  EXPECT_EQ(subscription_qr::plan_symbol(subscription_qr::import_link("https://a.example/s"))->version, 4);
}

TEST(SubscriptionQr, PenaltyScoresKnownPatterns) {
  struct Case {
    std::string_view name;
    Symbol symbol;
    int expected;
  } cases[] = {
      // 42 lines of one 21-run (19 each), 400 blocks (3 each), no dark module (k = 10).
      {"all light", symbol_of(21, {}), 42 * 19 + 400 * 3 + 100},
      {"checkerboard",
       [] {
         Symbol s = symbol_of(21, {});
         for (std::size_t i = 0; i < s.dark.size(); ++i) s.dark[i] = (i / 21 + i % 21) % 2 == 0;
         return s;
       }(),
       0},
      // One finder-like run at the left edge of row 10: the edge counts as light.
      {"finder-like run at the edge",
       [] {
         std::vector<std::string> rows(11);
         rows[10] = "#.###.#";
         return symbol_of(21, rows);
       }(),
       // Rows: 20 light (19) and one whose light tail of 14 scores 12; columns: 5 split into two
       // 10-runs (8 + 8), 16 light (19); 14 blocks touch a dark module; 5 dark of 441 gives k = 9.
       20 * 19 + 12 + 5 * 16 + 16 * 19 + (400 - 14) * 3 + 40 + 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription_qr::penalty_score(c.symbol), c.expected);
  }
}

// All eight masked symbols read back, so the format bits we write are right; the chosen one has
// the lowest score, the lower number on a tie.
TEST(SubscriptionQr, EveryMaskReadsBackAndTheLowestScoreWins) {
  for (std::string_view url : {"https://a.example/s", "https://sub.example/abcdef/0123456789",
                               "https://x.example/q?token=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"}) {
    SCOPED_TRACE(url);
    const std::string text = subscription_qr::import_link(url);
    const auto masked = subscription_qr::masked_symbols(text);
    ASSERT_TRUE(masked);
    int best = 0;
    for (int mask = 0; mask < 8; ++mask) {
      SCOPED_TRACE(mask);
      const Symbol& s = masked->symbols[static_cast<std::size_t>(mask)];
      EXPECT_EQ(s.mask, mask);
      EXPECT_EQ(decode_svg(subscription_qr::render_svg(s)), text);
      if (subscription_qr::penalty_score(s) <
          subscription_qr::penalty_score(masked->symbols[static_cast<std::size_t>(best)]))
        best = mask;
    }
    const auto chosen = subscription_qr::encode(text);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->mask, best);
    EXPECT_EQ(chosen->dark, masked->symbols[static_cast<std::size_t>(best)].dark);
  }
}

TEST(SubscriptionQr, SvgOfTheDocumentedLink) {
  const auto svg = subscription_qr::subscription_qr_svg("https://a.example/s");
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="287" height="287" viewBox="0 0 287 287" shape-rendering="crispEdges"><rect x="0" y="0" width="287" height="287" fill="#ffffff"/><path fill="#000000" d="M28 28h7v7H28V28)"))
      << *svg;
  EXPECT_TRUE(svg->ends_with(R"("/></svg>)"));
  EXPECT_EQ(svg, subscription_qr::subscription_qr_svg("https://a.example/s"));
  EXPECT_EQ(decode_svg(*svg), "q58vpn://import?url=https%3A%2F%2Fa%2Eexample%2Fs");
}

TEST(SubscriptionQr, SvgSidesAndUnitsFollowTheVersion) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view first_command;
    std::string_view side;
  } cases[] = {
      // 29 modules with the quiet zone: u = 9.
      {"version 1", "HELLO", "M36 36h9v9H36V36", "261"},
      // 41 modules: u = 7.
      {"version 4", subscription_qr::import_link("https://a.example/s"), "M28 28h7v7H28V28", "287"},
      // 185 modules: u = 2.
      {"version 40", std::string(2331, 'a'), "M8 8h2v2H8V8", "370"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto symbol = subscription_qr::encode(c.text);
    ASSERT_TRUE(symbol);
    const std::string svg = subscription_qr::render_svg(*symbol);
    EXPECT_NE(svg.find(std::string(R"(width=")") + std::string(c.side) + R"(" height=")" + std::string(c.side)),
              std::string::npos);
    EXPECT_NE(svg.find(std::string(R"(d=")") + std::string(c.first_command)), std::string::npos);
    // Every dark module is one command; light ones are not drawn.
    std::size_t commands = 0;
    for (std::size_t at = svg.find('M'); at != std::string::npos; at = svg.find('M', at + 1)) ++commands;
    EXPECT_EQ(commands, static_cast<std::size_t>(std::count(symbol->dark.begin(), symbol->dark.end(), 1)));
  }
}

TEST(SubscriptionQr, LinksReadBackFromTheirSvg) {
  struct Case {
    std::string_view name;
    std::string url;
  } cases[] = {
      {"plain", "https://sub.example/s"},
      {"digits for a numeric segment", "https://sub.example/12345678901234567890123456789"},
      {"non-ASCII path", "https://sub.example/подписка"},
      {"near the version-40 limit", "https://a.example/" + std::string(2250, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto svg = subscription_qr::subscription_qr_svg(c.url);
    ASSERT_TRUE(svg);
    EXPECT_EQ(decode_svg(*svg), subscription_qr::import_link(c.url));
  }
}

TEST(SubscriptionQr, TooLongForVersion40HasNoSymbol) {
  EXPECT_FALSE(subscription_qr::subscription_qr_svg("https://a.example/" + std::string(2400, 'z')));
  EXPECT_FALSE(subscription_qr::encode(std::string(2332, 'a')));
}

}  // namespace
