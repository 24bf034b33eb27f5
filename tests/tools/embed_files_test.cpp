// The interface-file embedder: the table source it writes and its write-if-changed step.
#include "tools/embed-files/embed.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Lays out small folders in a temporary directory, has the embedder turn them into table source,
// and reads that source back: parse_table finds the string literals, read_literals undoes their
// escapes and brotli_decode unpacks the contents. The tests can so compare the table with the
// files they wrote instead of with a fixed text. How links are treated and when the output is
// rewritten are checked on the real file system.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of the string literals starting at `pos` (adjacent ones joined), as a compiler reads
// the escapes the tool writes; `pos` ends past the last one.
std::string read_literals(std::string_view text, std::size_t& pos) {
  // Each turn of the outer loop takes one literal; anything but a space, a newline or an opening
  // quote ends the run. A literal must be closed within the text, because the inner loop stops
  // only at its quote.
  std::string out;
  while (true) {
    while (pos < text.size() && (text[pos] == '\n' || text[pos] == ' ')) ++pos;
    if (pos >= text.size() || text[pos] != '"') return out;
    for (++pos; text[pos] != '"'; ++pos) {
      if (text[pos] != '\\') {
        out += text[pos];
        continue;
      }
      // A backslash must be followed by exactly three octal digits: \101 gives 1*64 + 0*8 + 1 =
      // 65, the letter A. Adding 3 lands on the last digit, and the loop's own step moves past it.
      out += static_cast<char>((text[pos + 1] - '0') * 64 + (text[pos + 2] - '0') * 8 + (text[pos + 3] - '0'));
      pos += 3;
    }
    ++pos;
  }
}

struct Parsed {
  std::vector<std::string> paths;
  std::vector<std::string> compressed;
};

Parsed parse_table(std::string_view text) {
  Parsed parsed;
  // Arrays are numbered from 0 without gaps, so the first missing number ends the search. The "[]
  // =" in the searched text keeps kFile1 from matching kFile10, and skips the places where a row
  // merely refers to an array.
  for (std::size_t i = 0;; ++i) {
    const std::string head = "kFile" + std::to_string(i) + "[] =";
    std::size_t pos = text.find(head);
    if (pos == std::string_view::npos) break;
    pos += head.size();
    parsed.compressed.push_back(read_literals(text, pos));
  }
  // read_literals moves pos past the path it read, so the next search starts behind it and no path
  // is taken twice.
  for (std::size_t pos = 0; (pos = text.find("std::string_view(", pos)) != std::string_view::npos;) {
    pos += std::string_view("std::string_view(").size();
    parsed.paths.push_back(read_literals(text, pos));
  }
  return parsed;
}

// `size` is the exact length expected: longer contents do not fit the buffer and fail to decode,
// shorter ones are caught by comparing `decoded`. Both give nullopt.
std::optional<std::string> brotli_decode(const std::string& compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size)
    return std::nullopt;
  return out;
}

TEST(EmbedFiles, TableHoldsEveryFileSortedAndRoundTrips) {
  test_support::TempDir dir;
  std::string binary;
  // Every byte value occurs four times, so quotes, backslashes, newlines, zero bytes and bytes
  // above 127 all have to survive the escaping.
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  binary += "\\\"?\0017";  // a digit right after an escaped byte
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "export const x" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      // in the table's order: by the bytes of the path
      {"/assets/app.js", big},
      {"/assets/img/logo.bin", binary},
      {"/b.txt", "b"},
      {"/empty.txt", ""},
      {"/index.html", "<!doctype html><title>t</title>"},
      {"/\xd1\x84.txt", "non-ASCII name"},
  };
  // The leading slash is cut off because joining an absolute path would replace the temporary
  // folder instead of extending it.
  for (const auto& [path, bytes] : files) write_file(dir.path() / path.substr(1), bytes);
  write_file(dir / ".hidden", "left out");
  write_file(dir / ".git/config", "left out");
  write_file(dir / "assets/.cache/x.js", "left out");

  const auto table = embed::write_table(dir.path());
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->find("left out"), std::string::npos);
  const Parsed parsed = parse_table(*table);
  // `files` lists none of the dot names, so equal counts also show that those three files got no
  // row.
  ASSERT_EQ(parsed.paths.size(), files.size());
  ASSERT_EQ(parsed.compressed.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(parsed.paths[i], files[i].first);
    // A row holds the uncompressed size just before its array's name; for /b.txt, one byte long
    // and third in order, the text looked for is ", 1, {kFile2,".
    EXPECT_NE(table->find(", " + std::to_string(files[i].second.size()) + ", {kFile" + std::to_string(i) + ","),
              std::string::npos);
    EXPECT_EQ(brotli_decode(parsed.compressed[i], files[i].second.size()), files[i].second);
  }
  EXPECT_LT(parsed.compressed[0].size(), big.size() / 10);

  // The same folder gives the same text, so an unchanged interface recompiles nothing.
  EXPECT_EQ(embed::write_table(dir.path()), table);
}

TEST(EmbedFiles, LinksInsideTheFolderAreFollowedAndLinksLeavingItRefused) {
  test_support::TempDir outside;
  write_file(outside / "secret.txt", "secret");
  test_support::TempDir dir;
  write_file(dir / "real.txt", "real");
  fs::create_symlink(dir / "real.txt", dir / "alias.txt");
  const auto table = embed::write_table(dir.path());
  ASSERT_TRUE(table) << table.error();
  // A followed link becomes an entry under its own name, next to the file it points to.
  EXPECT_EQ(parse_table(*table).paths, (std::vector<std::string>{"/alias.txt", "/real.txt"}));

  struct Case {
    std::string_view name;
    fs::path target;
    bool folder;
  };
  const Case kCases[] = {
      {"a file outside", outside / "secret.txt", false},
      {"a folder outside", outside.path(), true},
      {"a folder inside, which could loop", dir.path(), true},
      {"nothing", dir / "missing.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case puts its link at the same place, so it is removed before the assertions; a link
    // left behind would stop the next case from creating its own.
    const fs::path link = dir / "sub/link";
    fs::create_directories(link.parent_path());
    c.folder ? fs::create_directory_symlink(c.target, link) : fs::create_symlink(c.target, link);
    const auto refused = embed::write_table(dir.path());
    fs::remove(link);
    ASSERT_FALSE(refused);
    // The message has to speak of a link, so a refusal for some unrelated reason does not pass.
    EXPECT_NE(refused.error().find("link"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(embed::write_table(dir / "missing"));
  EXPECT_FALSE(embed::write_table(dir / "real.txt"));
}

TEST(EmbedFiles, WritesTheOutputOnlyWhenItsTextChanges) {
  test_support::TempDir dir;
  const fs::path out = dir / "table.cpp";
  ASSERT_TRUE(embed::write_if_changed(out, "one"));
  EXPECT_EQ(read_file(out), "one");

  // An hour back is far enough that a rewrite would show in the file's time however coarse the
  // file system's clock is.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(out, old_time);
  ASSERT_TRUE(embed::write_if_changed(out, "one"));
  EXPECT_EQ(fs::last_write_time(out), old_time);

  ASSERT_TRUE(embed::write_if_changed(out, "two"));
  EXPECT_EQ(read_file(out), "two");
  EXPECT_NE(fs::last_write_time(out), old_time);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left

  // Missing parent folders are not created; the write fails instead.
  EXPECT_FALSE(embed::write_if_changed(dir / "no/such/folder/table.cpp", "x"));
}

}  // namespace
