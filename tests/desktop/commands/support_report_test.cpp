#include "desktop/commands/support_report.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "support/command_env.hpp"

namespace {

using invoke::Answer;

TEST(SupportReport, ReportNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.zip", true},
      {".zip", true},  // the stem may be empty
      {"q58-vpn-report-20261216-174500.zip", true},
      {"A_b-9.zip", true},
      {std::string(76, 'a') + ".zip", true},  // 80 bytes
      {std::string(77, 'a') + ".zip", false},
      {"x.ZIP", false},
      {"a..b.zip", false},
      {"a b.zip", false},
      {"ä.zip", false},
      {"abc", false},
      {"zip", false},
      {"a/b.zip", false},
      {"a\\b.zip", false},
      {"report.zip.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::valid_report_name(c.name), c.valid);
  }
}

TEST(SupportReport, LinksKeepTheSchemeAndHostOnly) {
  struct Case {
    std::string_view link;
    std::string_view cut;
  } cases[] = {
      {"https://sub.example.com/s/abc?x=1", "https://sub.example.com/…"},
      // A query right after the host, and user information, stay out.
      {"https://u:p@sub.example.com?token=abc", "https://sub.example.com/…"},
      {"https://sub.example.com#frag", "https://sub.example.com/…"},
      {"https://sub.example.com", "https://sub.example.com/…"},
      {"https://a@b@sub.example.com:8443/x", "https://sub.example.com:8443/…"},
      {"q58vpn://import", "q58vpn://import/…"},
      {"sub.example.com/s/abc", "…"},
      {"", "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(support::cut_link(c.link), c.cut);
  }
}

TEST(SupportReport, MasksLineByLine) {
  const std::vector<std::string> hosts{"node1.example.net"};
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view masked;
  } cases[] = {
      {"each line ends with a line feed", "a\nb", "a\nb\n"},
      {"a final line feed adds no line", "a\nb\n", "a\nb\n"},
      {"blank lines stay", "a\n\nb\n", "a\n\nb\n"},
      {"nothing", "", ""},
      {"a location host becomes its number", "to node1.example.net:443\n", "to <server-1>:443\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::mask_report_lines(c.text, hosts), c.masked);
  }
}

TEST(SupportReport, NothingIsSharedFromADesktop) {
  tests::CommandEnv env;
  struct Case {
    std::string_view name;
    std::string_view expected;
  } cases[] = {
      {"report.zip", R"({"code":"io","message":"android only"})"},
      {"x.ZIP", R"({"code":"io","message":"bad report name"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env.call("share_support_report", {{"name", c.name}}), Answer(std::unexpected(std::string(c.expected))));
  }
}

// Read back with libzip: the entries in order, deflated, at the format's default time, their
// contents whole, nothing else.
TEST(SupportReport, ArchiveEntries) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"log.txt", std::string(100'000, 'a') + "\n"},
      {"diagnostics.json", "[]"},
      {"settings.json", "{}"},
      {"versions.txt", ""},
  };
  const auto bytes = support::zip_entries(entries);
  ASSERT_TRUE(bytes) << bytes.error();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  ASSERT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  ASSERT_EQ(zip_get_num_entries(archive, 0), static_cast<zip_int64_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].first);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(archive, i, 0, &stat), 0);
    EXPECT_EQ(std::string(stat.name), entries[i].first);
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(stat.size, entries[i].second.size());
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(zip_fread(file, content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
    zip_fclose(file);
    EXPECT_EQ(content, entries[i].second);
  }
  EXPECT_LT(bytes->size(), 10'000u);  // the long log line was compressed
  zip_close(archive);

  // The time stamps as the headers carry them: time 0, date 0x0021 in every local header and
  // every central directory record.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at])) |
           static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at + 1])) << 8;
  };
  std::size_t local = 0, central = 0;
  for (std::size_t at = 0; at + 16 <= bytes->size(); ++at) {
    if (bytes->compare(at, 4, "PK\x03\x04") == 0) {
      ++local;
      EXPECT_EQ(u16(at + 10), 0u);
      EXPECT_EQ(u16(at + 12), 0x0021u);
    } else if (bytes->compare(at, 4, "PK\x01\x02") == 0) {
      ++central;
      EXPECT_EQ(u16(at + 12), 0u);
      EXPECT_EQ(u16(at + 14), 0x0021u);
    }
  }
  EXPECT_EQ(local, entries.size());
  EXPECT_EQ(central, entries.size());
}

}  // namespace
