// The embedded interface files and the answers of the program's scheme.
#include "desktop/window/ui_files.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/shell/window.hpp"

namespace {

// "ping pong ping pong ping pong ping pong", Brotli-compressed.
constexpr unsigned char kPingPong[] = {0x1b, 0x26, 0x00, 0xf8, 0x8d, 0x54, 0xb5, 0xbf, 0x4e, 0x73, 0x7b,
                                       0x83, 0x53, 0x20, 0x67, 0x41, 0x54, 0x28, 0xc0, 0xc7, 0xce, 0x00};
// The text is 39 characters long. The decompression test below passes that as the right size and
// derives its wrong ones from it, 40 and 38.
constexpr std::string_view kPingPongText = "ping pong ping pong ping pong ping pong";

// The check for an empty table comes first, because the loop would pass without checking anything
// if there were no entries.
TEST(UiFiles, TableIsSortedAndEveryEntryDecodesToItsSize) {
  const auto files = window::ui_files();
  ASSERT_FALSE(files.empty());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    EXPECT_TRUE(files[i].path.starts_with('/'));
    if (i > 0) {
      // Strictly less, so two entries with the same path fail here as well as entries out of
      // order.
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
    const auto body = window::decompress_ui_file(files[i]);
    // The body is dereferenced on the next line, so a failed decode has to end the test here.
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), files[i].size);
  }
}

// Each spelling must yield the same bytes as the table's own "/index.html" entry, so the expected
// body is read once through ui_file_body and compared with every answer.
TEST(UiFiles, IndexPageIsServedForTheRootAndWithQueryOrFragment) {
  const auto index = window::ui_file_body("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>Q58 VPN</title>"), std::string::npos);
  // The query and fragment are cut off and the rest is percent-decoded: "/?x=1" leaves "/", "?"
  // leaves an empty path, and both mean the index page. In "/index.html#a?b" the question mark
  // belongs to the fragment. "%69" decodes to "i" and "%2E" to ".".
  for (const std::string_view path : {"/", "", "/index.html", "/index.html?x=1", "/?x=1", "/#top", "/index.html#a?b",
                                      "?", "/%69ndex.html", "/index%2Ehtml"}) {
    SCOPED_TRACE(path);
    const auto page = window::serve_ui_file(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, *index);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  }
}

// After decoding, a path has to match a table entry exactly. Letter case counts, and dot segments
// or doubled slashes are not folded: "/%2e%2e/index.html" decodes to "/../index.html", which is no
// entry, so nothing is served.
TEST(UiFiles, PathsOutsideTheTableAnswerNone) {
  // The entry with a raw NUL is given its length, 11 characters plus the NUL, because a
  // string_view made from the bare literal would end before the NUL and name the real page.
  constexpr std::string_view kPaths[] = {
      "/nope.html",
      "index.html",  // the table's paths start with "/"
      "//index.html",
      "/index.html/",
      "/INDEX.HTML",
      "/./index.html",
      "/../index.html",
      "/%2e%2e/index.html",
      "/%2E%2E%2Findex.html",
      "/index.html%00",  // an encoded NUL never names a file
      std::string_view("/index.html\0", 12),
      "/index.html%",  // malformed escapes
      "/index.html%2",
      "/%zzindex.html",
      "%",
      "/\xff\xfe",
  };
  for (const std::string_view path : kPaths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(window::serve_ui_file(path));
  }
  EXPECT_FALSE(window::ui_file_body("/"));  // the root is the scheme's alias, not a table path
}

// The type depends on the path text alone, so these paths need not exist in the table. An unknown,
// empty or missing extension falls back to application/octet-stream.
TEST(UiFiles, ContentTypeFollowsTheExtension) {
  struct Case {
    std::string_view path, type;
  };
  constexpr Case kCases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/worker.mjs", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
      {"/manifest.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.jpg", "image/jpeg"},
      {"/a.jpeg", "image/jpeg"},
      {"/a.gif", "image/gif"},
      {"/a.webp", "image/webp"},
      {"/favicon.ico", "image/x-icon"},
      {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},
      {"/f.ttf", "font/ttf"},
      {"/s.mp3", "audio/mpeg"},
      {"/m.wasm", "application/wasm"},
      {"/robots.txt", "text/plain; charset=utf-8"},
      {"/assets/app.js.map", "application/octet-stream"},
      {"/A.PNG", "image/png"},                     // case ignored
      {"/archive.tar.gz", "application/octet-stream"},  // the last extension counts
      {"/LICENSE", "application/octet-stream"},
      {"/assets.js/readme", "application/octet-stream"},  // a dot in a folder's name is no extension
      {"/trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(window::content_type_for(c.path), c.type);
  }
}

// Decoding succeeds only if the stream is complete and yields exactly the declared number of
// bytes; otherwise there is no body at all, not a partial one.
TEST(UiFiles, DecompressAnswersTheBytesOnlyForAnIntactEntryOfTheRightSize) {
  const std::span<const unsigned char> whole(kPingPong);
  const auto good = window::decompress_ui_file({.path = "/p.txt", .size = kPingPongText.size(), .compressed = whole});
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, kPingPongText);

  // A named array, because the case table holds only spans and does not own the bytes they point
  // to.
  constexpr std::array<unsigned char, 4> kGarbage = {0xff, 0xff, 0xff, 0xff};
  struct Case {
    std::string_view name;
    // The size the entry claims for its decoded body, not the length of the compressed bytes.
    std::size_t size;
    std::span<const unsigned char> compressed;
  };
  // Each case spoils one property of the good entry above. The whole stream has 22 bytes, so "cut
  // short" passes 21 of them with the right size, while the size cases pass all 22 with 40, 38 or
  // 0.
  const Case kCases[] = {
      {"size one more", kPingPongText.size() + 1, whole},
      {"size one less", kPingPongText.size() - 1, whole},
      {"size zero", 0, whole},
      {"stream cut short", kPingPongText.size(), whole.first(whole.size() - 1)},
      {"stream cut to its header", kPingPongText.size(), whole.first(2)},
      {"no bytes", kPingPongText.size(), {}},
      {"not a stream", kPingPongText.size(), kGarbage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(window::decompress_ui_file({.path = "/p.txt", .size = c.size, .compressed = c.compressed}));
  }
}

}  // namespace
