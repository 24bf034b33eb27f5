/*
 * Pins the exact text of the regular expressions that match programs by process path, and of the
 * built-in games list behind one of them. User-entered programs go through app_path_regex, which
 * returns one pattern per distinct name. The games list is checked as raw text first, and
 * game_process_regex is then checked to hold its names in one big alternation followed by three
 * launchers. Sizes and counts are literal numbers, so adding or removing a game means updating
 * both tests.
 */
#include "core/singbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

TEST(AppPathRegex, OnePatternPerDistinctProgram) {
  struct Case {
    std::string_view name;
    Strings apps;
    Strings expected;
  };
  // An entry is cut after its last slash or backslash, trimmed, and stripped of one .exe ending in
  // either case, so C:\Apps\foo.EXE and foo both come down to foo and give one pattern. Duplicates
  // are compared with case kept: Foo and foo stay two patterns although (?i) makes them match the
  // same paths.
  const Case cases[] = {
      {.name = "full path and bare name are one program",
       .apps = {"C:\\Apps\\foo.EXE", "foo"},
       .expected = {R"((?i)(^|[\\/])foo(\.exe)?$)"}},
      {.name = "empty list", .apps = {}, .expected = {}},
      {.name = "blanks, folders and a bare .exe name nothing",
       .apps = {"  ", "\u3000", "C:\\Games\\", "D:/tools/", ".EXE", "C:\\x\\ .exe"},
       .expected = {}},
      {.name = "letter case makes two patterns",
       .apps = {"Foo.exe", "foo.exe"},
       .expected = {R"((?i)(^|[\\/])Foo(\.exe)?$)", R"((?i)(^|[\\/])foo(\.exe)?$)"}},
      {.name = "double ending keeps one escaped .exe",
       .apps = {"setup.exe.exe"},
       .expected = {R"((?i)(^|[\\/])setup\.exe(\.exe)?$)"}},
      {.name = "regex characters are escaped",
       .apps = {"C:/a/b+c (x86) [v1.2].exe"},
       .expected = {R"((?i)(^|[\\/])b\+c \(x86\) \[v1\.2\](\.exe)?$)"}},
      {.name = "spaces, hyphen and non-ASCII stay",
       .apps = {"  D:\\Игры\\my-game  name.exe  "},
       .expected = {"(?i)(^|[\\\\/])my-game  name(\\.exe)?$"}},
      {.name = "name trimmed after the separator",
       .apps = {"C:\\dir\\ bar "},
       .expected = {R"((?i)(^|[\\/])bar(\.exe)?$)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(singbox::app_path_regex(c.apps), c.expected);
  }
}

TEST(GamesList, HasTheDocumentedForm) {
  const std::string_view list = singbox::games_list_text();
  EXPECT_EQ(list.size(), 39332u);
  ASSERT_TRUE(list.ends_with("\r\n"));
  Strings lines;
  for (std::size_t pos = 0; pos < list.size();) {
    const std::size_t end = list.find("\r\n", pos);
    // Stops the test on a stray ending: npos + 2 would wrap round to 1 and the loop would start
    // over without end.
    ASSERT_NE(end, std::string_view::npos);
    lines.emplace_back(list.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 3u + 2340u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with("#"));
  const Strings names(lines.begin() + 3, lines.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Sorting alone lets equal neighbours through, so the set size is what proves the names unique.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  std::size_t shortest = 1000;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(n.ends_with(".exe"));
    // The ending was asserted just above, so the unsigned subtraction cannot wrap; 140.exe gives 7
    // - 4 = 3.
    shortest = std::min(shortest, n.size() - 4);
    for (char c : n) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
  EXPECT_EQ(shortest, 3u);
  // The binary search relies on the sorted order checked above.
  for (std::string_view sample : {"100orange.exe", "140.exe", "1914-1918 series.exe", "among us.exe", "cavestory+.exe",
                                  "iwbtgbeta(fs).exe", "zula_launcher.exe", "zzz.exe"})
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), std::string(sample))) << sample;
}

TEST(GameProcessRegex, OneAlternativePerNameThenTheLaunchers) {
  const std::string pattern = singbox::game_process_regex();
  EXPECT_EQ(pattern.size(), 39055u);
  EXPECT_EQ(std::count(pattern.begin(), pattern.end(), '|'), 2343);  // 2,342 separators and the one of (^|\\)
  EXPECT_TRUE(pattern.starts_with(R"((?i)(^|\\)(?:100orange\.exe|)")) << pattern.substr(0, 40);
  EXPECT_TRUE(pattern.ends_with(R"(|discord\.exe|discordptb\.exe|discordcanary\.exe)$)"));
  // The bars on both sides prove a whole alternative, not part of a longer name.
  EXPECT_NE(pattern.find(R"(|cavestory\+\.exe|)"), std::string::npos);
  EXPECT_NE(pattern.find(R"(|iwbtgbeta\(fs\)\.exe|)"), std::string::npos);
  EXPECT_NE(pattern.find("|1914-1918 series\\.exe|"), std::string::npos);
}

}  // namespace
