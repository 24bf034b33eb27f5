/*
 * Tests the support report from its small helpers up to the saved archive. The first group calls
 * the name check, the link cutter, the line masker and the zip writer directly, and asks the share
 * command for its refusals. The second saves reports through ReportEnv, whose HOME is a temporary
 * folder, then opens the archive with libzip and compares entry names and texts. The slot for the
 * last report path lives in the recording system services: a successful save sets it, a failed one
 * leaves it alone, and revealing takes no name, so it has to come after a save.
 */
#include "desktop/commands/support_report.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/json/json.hpp"
#include "desktop/model/app_info.hpp"
#include "fakes/recording_system_services.hpp"
#include "fakes/scripted_health_sources.hpp"
#include "support/command_env.hpp"
#include "support/env_var.hpp"

namespace {

using invoke::Answer;

// The limit of 80 bytes includes the extension: 76 letters and ".zip" make 80 and pass, 77 make 81
// and fail. The extension is matched in lower case, and two dots in a row are refused even though
// a single one before "zip" is required.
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
    EXPECT_EQ(commands::valid_report_name(c.name), c.valid);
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
    EXPECT_EQ(commands::cut_link(c.link), c.cut);
  }
}

TEST(SupportReport, MasksLineByLine) {
  // The number in a mask is the position in this list counted from one, so the first host becomes
  // <server-1>; the port after it is kept.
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
    EXPECT_EQ(commands::mask_report_lines(c.text, hosts), c.masked);
  }
}

// The bad name gets its own error instead of "android only", which shows that the name is checked
// before the platform.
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
  // The sizes are chosen for their edges: 100'001 bytes that compress well, two tiny texts and an
  // empty one, which must be stored as deflated too.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"log.txt", std::string(100'000, 'a') + "\n"},
      {"diagnostics.json", "[]"},
      {"settings.json", "{}"},
      {"versions.txt", ""},
  };
  const auto bytes = commands::zip_entries(entries);
  ASSERT_TRUE(bytes) << bytes.error();
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so `bytes` keeps ownership and must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  ASSERT_NE(source, nullptr);
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory and refuse an
  // archive where they disagree. Once opened, the archive owns the source, which is why the source
  // is not freed separately.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  ASSERT_EQ(zip_get_num_entries(archive, 0), static_cast<zip_int64_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].first);
    zip_stat_t stat;
    // Looking entries up by index rather than by name is what proves their order.
    ASSERT_EQ(zip_stat_index(archive, i, 0, &stat), 0);
    EXPECT_EQ(std::string(stat.name), entries[i].first);
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    // The size in the stat is the uncompressed one, so it also fits the buffer for the read below.
    EXPECT_EQ(stat.size, entries[i].second.size());
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(zip_fread(file, content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
    zip_fclose(file);
    EXPECT_EQ(content, entries[i].second);
  }
  EXPECT_LT(bytes->size(), 10'000u);  // the long log line was compressed
  // Releases the archive and its source but not `bytes`, which the scan below still reads.
  zip_close(archive);

  // The time stamps as the headers carry them: time 0, date 0x0021 in every local header and
  // every central directory record.
  const auto u16 = [&](std::size_t at) {
    // Zip fields are little-endian: the bytes 0x21 0x00 give 0x0021. Going through unsigned char
    // keeps a byte of 0x80 or more from being sign-extended.
    return static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at])) |
           static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at + 1])) << 8;
  };
  std::size_t local = 0, central = 0;
  // The furthest byte read is the second one of a central record's date, at + 15, hence the 16 in
  // the bound.
  for (std::size_t at = 0; at + 16 <= bytes->size(); ++at) {
    if (bytes->compare(at, 4, "PK\x03\x04") == 0) {
      ++local;
      EXPECT_EQ(u16(at + 10), 0u);
      // In the DOS date format this is day 1 plus month 1 shifted left by 5, 1 + 32 = 33 = 0x21,
      // with a year field of 0 that means 1980.
      EXPECT_EQ(u16(at + 12), 0x0021u);
    } else if (bytes->compare(at, 4, "PK\x01\x02") == 0) {
      ++central;
      // A central record has one more two-byte field ahead of the time than a local header, so
      // time and date move from 10 and 12 to 12 and 14.
      EXPECT_EQ(u16(at + 12), 0u);
      EXPECT_EQ(u16(at + 14), 0x0021u);
    }
  }
  // The scan tries each offset, not just real header positions. Equal counts show that no header
  // was missed and that no signature turned up by chance in the compressed data.
  EXPECT_EQ(local, entries.size());
  EXPECT_EQ(central, entries.size());
}

}  // namespace

namespace {

// Failures come back as marker texts instead of stopping the test, so a comparison with the
// expected content shows what went wrong.
std::string read_entry(zip_t* archive, const char* name) {
  zip_stat_t stat;
  if (zip_stat(archive, name, 0, &stat) != 0) return "<missing>";
  std::string content(stat.size, '\0');
  zip_file_t* file = zip_fopen(archive, name, 0);
  if (!file) return "<unreadable>";
  (void)zip_fread(file, content.data(), content.size());
  zip_fclose(file);
  return content;
}

// The archive at `path` read back: its entries' names in order and their contents by name.
struct ReadBack {
  std::vector<std::string> names;
  std::map<std::string, std::string> content;
};

// An archive that can't be opened or fails the consistency check gives an empty result; the name
// comparison then fails, and content.at() throws.
ReadBack read_back(const std::filesystem::path& path) {
  ReadBack out;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    out.names.push_back(name);
    out.content[name] = read_entry(archive, name.c_str());
  }
  zip_close(archive);
  return out;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator promises no order. Sorting goes by bytes, and '-' comes before '.', so
  // "report-2.zip" stands ahead of "report.zip" in the expected lists.
  std::ranges::sort(names);
  return names;
}

// A program whose HOME is a temporary folder, with health sources that measure nothing real.
struct ReportEnv {
  tests::CommandEnv env;
  // Declared ahead of set_home, which reads its path; members are destroyed in reverse, so the
  // folder outlasts the variable that points to it.
  test_support::TempDir home;
  test_support::EnvVar set_home{"HOME", home.path().string()};
  test_support::EnvVar no_config{"XDG_CONFIG_HOME", std::nullopt};
  std::shared_ptr<fakes::ScriptedHealthSources> sources = std::make_shared<fakes::ScriptedHealthSources>();
  std::shared_ptr<fakes::RecordingSystemServices> system = std::make_shared<fakes::RecordingSystemServices>();

  ReportEnv() {
    (void)env.handle->manage<commands::HealthSources>(sources);
    (void)env.handle->manage<commands::SystemServices>(system);
    // Needed even by tests that save nothing, since folder_names() throws when the folder does not
    // exist.
    std::filesystem::create_directories(downloads());
  }
  std::filesystem::path downloads() const { return home / "Downloads"; }
  Answer save(std::string name) { return env.call("save_support_report", {{"name", name}}); }
  // Returns a copy, so the lock is held no longer than this expression.
  std::optional<std::string> slot() { return *support::lock_last_report_path(system->report); }
};

// A new environment for each name, so an empty folder and an empty slot speak for that name alone.
TEST(SaveSupportReport, BadNamesWriteNothing) {
  for (const std::string& name :
       std::vector<std::string>{"x.ZIP", "a..b.zip", "a b.zip", "ä.zip", "abc", std::string(77, 'a') + ".zip"}) {
    SCOPED_TRACE(name);
    ReportEnv report;
    EXPECT_EQ(report.save(name), Answer(std::unexpected(std::string(R"({"code":"io","message":"bad report name"})"))));
    EXPECT_TRUE(folder_names(report.downloads()).empty());
    EXPECT_EQ(report.slot(), std::nullopt);
  }
}

// With report.zip and report-2.zip taken, the numbering starts at 2 and moves on to report-3.zip.
TEST(SaveSupportReport, TheFirstFreeNameIsWrittenRememberedAndRevealed) {
  ReportEnv report;
  std::ofstream(report.downloads() / "report.zip") << "mine";
  std::ofstream(report.downloads() / "report-2.zip") << "mine too";
  const Answer got = report.save("report.zip");
  const std::string path = (report.downloads() / "report-3.zip").string();
  // The answer is a JSON string, hence the quotes around the path.
  ASSERT_EQ(got, Answer("\"" + path + "\""));
  EXPECT_EQ(report.slot(), path);
  // The files that were there are untouched, and no partial file is left.
  EXPECT_EQ(folder_names(report.downloads()), (std::vector<std::string>{"report-2.zip", "report-3.zip", "report.zip"}));
  EXPECT_EQ(report.env.files.read_file(report.downloads() / "report.zip").value_or(""), "mine");
  // No path is passed here, yet the shell call below must carry the one just saved.
  EXPECT_EQ(report.env.call("reveal_support_report", json::Value::object()), Answer("null"));
  ASSERT_EQ(report.system->recorded_shell.started().size(), 1u);
  EXPECT_EQ(report.system->recorded_shell.started()[0].arguments, "/select,\"" + path + "\"");
  const ReadBack archive = read_back(path);
  EXPECT_EQ(archive.names, (std::vector<std::string>{"log.txt", "diagnostics.json", "settings.json", "versions.txt"}));
}

TEST(SaveSupportReport, EveryVariantTakenFailsWithoutReplacingOne) {
  ReportEnv report;
  std::ofstream(report.downloads() / "r.zip") << "x";
  // Together with r.zip this takes 99 names, up to r-99.zip, which is the last variant tried.
  for (int n = 2; n <= 99; ++n) std::ofstream(report.downloads() / ("r-" + std::to_string(n) + ".zip")) << "x";
  const Answer got = report.save("r.zip");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find(R"("code":"io")"), std::string::npos);
  EXPECT_EQ(report.env.files.read_file(report.downloads() / "r-99.zip").value_or(""), "x");
  // Still 99, so neither an r-100.zip nor a partial file was added.
  EXPECT_EQ(folder_names(report.downloads()).size(), 99u);
  EXPECT_EQ(report.slot(), std::nullopt);
}

TEST(SaveSupportReport, AFailedWriteLeavesNoFileAndKeepsTheSlot) {
  ReportEnv report;
  *support::lock_last_report_path(report.system->report) = "/earlier/report.zip";
  report.env.files.fail_write = std::make_error_code(std::errc::no_space_on_device);
  const Answer got = report.save("report.zip");
  ASSERT_FALSE(got.has_value());
  // The message is built from the same error code because its wording differs between platforms.
  EXPECT_EQ(got.error(),
            R"({"code":"io","message":")" + std::make_error_code(std::errc::no_space_on_device).message() + R"("})");
  EXPECT_TRUE(folder_names(report.downloads()).empty());
  EXPECT_EQ(report.slot(), "/earlier/report.zip");
}

TEST(SaveSupportReport, TheEntriesTexts) {
  ReportEnv report;
  {
    // Each of these blocks ends its access to the shared state before save() reads that state.
    auto settings = report.env.app->settings.write();
    settings->subscriptionUrl = "https://u:p@sub.example.com?token=abc";
    settings->lanPassword = "hunter2";
  }
  {
    auto ring = report.env.app->runtime->log_ring.lock();
    ring->push_back({.ts = 1700000000123, .source = "app", .text = "hi"});
  }
  {
    auto profile = report.env.app->profile.write();
    for (const char* name : {"Berlin", "Paris"}) {
      Node node;
      node.id = name;
      node.name = name;
      // Addresses differ from names on purpose: versions.txt must list the names.
      node.address = std::string(name) + ".node.example";
      profile->nodes.push_back(node);
    }
  }
  report.sources->clients = {"openvpn.exe"};
  const Answer got = report.save("a.zip");
  ASSERT_TRUE(got.has_value()) << got.error();
  const ReadBack archive = read_back(report.downloads() / "a.zip");
  // No log file: the ring.
  EXPECT_EQ(archive.content.at("log.txt"), "1700000000123 [app] hi\n");
  const json::Value settings = json::Value::parse(archive.content.at("settings.json"));
  // The same cut as in the link table above: user information and token are gone, scheme and host
  // remain.
  EXPECT_EQ(settings["subscriptionUrl"], "https://sub.example.com/…");
  EXPECT_EQ(settings["lanPassword"], "***");
  // Pins the layout, an indent of two spaces, which comparing parsed values would not notice.
  EXPECT_TRUE(archive.content.at("settings.json").starts_with("{\n  \""));
  EXPECT_EQ(
      archive.content.at("versions.txt"),
      fmt::format("client: {} ({})\nos: Test Linux 1 (one), Linux 6.0.0-test\ncores: ?\nlocations: Berlin · Paris\n",
                  Q58_VERSION, app_info::build_id()));
  const json::Value checks = json::Value::parse(archive.content.at("diagnostics.json"));
  ASSERT_TRUE(checks.is_array());
  // The position is part of the check: the conflicts entry is the sixth, and its detail is the
  // client scripted above.
  EXPECT_EQ(checks[5]["id"], "conflicts");
  EXPECT_EQ(checks[5]["detail"], "openvpn.exe");
  EXPECT_TRUE(archive.content.at("diagnostics.json").starts_with("[\n  {\n    \"id\": \"cores\""));
}

// The files are joined in the order given, and the ring is used when they hold no text at all,
// whether the list is empty or its files are. A ring entry becomes one line of time, source in
// brackets and text, as in "5 [core] x".
TEST(SaveSupportReport, LogText) {
  const std::vector<state::LogEntry> ring = {{.ts = 1700000000123, .source = "app", .text = "hi"},
                                             {.ts = 5, .source = "core", .text = "x"}};
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::string expected;
  } cases[] = {
      {"files oldest first", {"two\n", "one\n", "now\n"}, "two\none\nnow\n"},
      {"empty files: the ring", {"", ""}, "1700000000123 [app] hi\n5 [core] x\n"},
      {"no files: the ring", {}, "1700000000123 [app] hi\n5 [core] x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands::report_log_text(c.files, ring), c.expected);
  }
}

TEST(SaveSupportReport, LogTailStartsOnACharacterBoundary) {
  const std::string small = "short";
  // A text below the limit comes back whole.
  EXPECT_EQ(commands::log_tail(small), small);
  // 5 MiB of two-byte characters with one byte in front: the cut lands inside a character.
  std::string big = "x";
  while (big.size() < 5 * 1024 * 1024) big += "ж";
  const std::string_view tail = commands::log_tail(big);
  EXPECT_LE(tail.size(), commands::kReportLogLimit);
  // A UTF-8 character has at most three bytes after its first, so moving to a boundary costs no
  // more than three.
  EXPECT_GE(tail.size(), commands::kReportLogLimit - 3);
  // "ж" takes two bytes, so a tail that began in the middle of one would differ here.
  EXPECT_EQ(tail.substr(0, 2), "ж");
  // The tail must be the end of the text, which keeps the newest lines.
  EXPECT_TRUE(std::string_view(big).ends_with(tail));
}

}  // namespace
