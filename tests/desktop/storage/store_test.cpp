/*
 * Checks the store beneath the individual files: names of temporary and quarantine files, atomic
 * JSON writes, sealing of secrets, and setting refused files aside. A write goes to a temporary
 * file beside the target, is flushed and then renamed over it, so a failure on the way leaves the
 * old target whole. Secrets travel as base64 text, alone or inside a one-member envelope, and open
 * only for the user who sealed them. The last test lets several threads write through one store.
 */
#include "desktop/storage/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/faulty_files.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

using test_support::StoreFixture;
using test_support::TempDir;

namespace {

// Uses its own plain file operations, so reading back is not touched by injected faults and adds
// nothing to the recorded steps.
std::string read(const std::filesystem::path& path) {
  platform::PosixFileOps files;
  return files.read_file(path).value_or("<missing>");
}

}  // namespace

// Only the last extension is replaced: a.b.json gives a.b.tmp, and a name without one simply gains
// the new ending. The quarantine number appears in the name only when one is passed, as in
// "broken-3".
TEST(StoreNames, ExtensionIsReplaced) {
  struct Case {
    std::string_view target, temp, broken, broken3;
  } cases[] = {
      {"/d/settings.json", "/d/settings.tmp", "/d/settings.broken.json", "/d/settings.broken-3.json"},
      {"/d/local.json", "/d/local.tmp", "/d/local.broken.json", "/d/local.broken-3.json"},
      {"/d/noext", "/d/noext.tmp", "/d/noext.broken.json", "/d/noext.broken-3.json"},
      {"rel/a.b.json", "rel/a.b.tmp", "rel/a.b.broken.json", "rel/a.b.broken-3.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(storage::temp_path(c.target), c.temp);
    EXPECT_EQ(storage::quarantine_path(c.target), c.broken);
    EXPECT_EQ(storage::quarantine_path(c.target, 3), c.broken3);
  }
}

// These texts lack the bracketed prefix, which quarantine puts in front when it prints a message.
TEST(StoreMessages, LoaderLinesNameTheFullPath) {
  EXPECT_EQ(storage::refused_message("/data/com.q58game.vpn/local.json", "missing field `nodes`"),
            "/data/com.q58game.vpn/local.json: missing field `nodes`; используются значения по умолчанию");
  EXPECT_EQ(storage::unseal_failed_message("/data/com.q58game.vpn/profile.json"),
            "/data/com.q58game.vpn/profile.json: не удалось расшифровать, используются значения по умолчанию");
}

TEST_F(StoreFixture, WritesPrettyFormIntoANewFolder) {
  const auto target = dir / "new/settings.json";
  json::Value doc = json::Value::object();
  // Inserted as b, a, c but expected as a, b, c: members are written in key order, so equal
  // documents give equal text.
  doc["b"] = 1;
  doc["a"] = json::Value::array();
  doc["c"] = json::Value::object();
  ASSERT_TRUE(store.write_json_atomic(target, doc).has_value());
  EXPECT_EQ(read(target), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "new/settings.tmp"));
  // The data reaches the disk before the name moves.
  const std::vector<std::string> steps = {
      "mkdir new", "open settings.tmp", "write", "flush", "close", "rename settings.tmp settings.json"};
  // The flush must come before the rename. Otherwise a crash could leave the final name pointing
  // at data that never reached the disk.
  EXPECT_EQ(files.steps(), steps);
}

TEST_F(StoreFixture, PrettyFormKeepsTextAsUtf8AndEscapesOnlyWhatJsonNeeds) {
  const auto target = dir / "t.json";
  ASSERT_TRUE(store.write_json_atomic(target, json::Value{{"k", "секрет \"q\" \\ \n"}, {"l", {1, 2}}}).has_value());
  EXPECT_EQ(read(target), "{\n  \"k\": \"секрет \\\"q\\\" \\\\ \\n\",\n  \"l\": [\n    1,\n    2\n  ]\n}");
}

TEST_F(StoreFixture, FailedStepLeavesTheTargetAsItWas) {
  struct Case {
    std::string_view name;
    // A pointer to the member that holds the fault, so one loop can switch on a different failing
    // step in each case.
    std::optional<std::error_code> fakes::FaultyFiles::* fault;
    // True where the bytes were written before the step failed, so the temporary file holds the
    // complete new text. Where it is false, the temporary file is not examined.
    bool temp_holds_new;
  } cases[] = {
      {"rename", &fakes::FaultyFiles::fail_rename, true},
      {"flush", &fakes::FaultyFiles::fail_flush, true},
      {"write", &fakes::FaultyFiles::fail_write, false},
      {"open", &fakes::FaultyFiles::fail_open, false},
      {"mkdir", &fakes::FaultyFiles::fail_create_directories, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and file operations, so neither a leftover temporary file nor
    // a fault carries over to the next.
    TempDir folder;
    fakes::FaultyFiles faulty;
    storage::Store s(faulty, sealer, errors);
    const auto target = folder / "settings.json";
    ASSERT_TRUE(s.write_json_atomic(target, json::Value{{"old", true}}).has_value());
    const std::string before = read(target);
    faulty.*c.fault = std::make_error_code(std::errc::no_space_on_device);
    auto written = s.write_json_atomic(target, json::Value{{"new", true}});
    ASSERT_FALSE(written.has_value());
    // The store passes on the bare system message without the path; the savers built on it are the
    // ones whose errors name the file.
    EXPECT_EQ(written.error().message, std::make_error_code(std::errc::no_space_on_device).message());
    EXPECT_EQ(read(target), before);
    if (c.temp_holds_new) {
      EXPECT_EQ(read(folder / "settings.tmp"), "{\n  \"new\": true\n}");
    }
    // The next write reuses the temporary file and succeeds.
    faulty.*c.fault = std::nullopt;
    ASSERT_TRUE(s.write_json_atomic(target, json::Value{{"new", true}}).has_value());
    EXPECT_EQ(read(target), "{\n  \"new\": true\n}");
  }
}

TEST_F(StoreFixture, SealedEnvelopeIsThreeLines) {
  auto sealed = store.seal_secret(R"({"nodes":[]})");
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(store.write_json_atomic(dir / "profile.json", storage::sealed_envelope(*sealed)).has_value());
  // The sealed text can be pasted in as it is, because base64 has no character that JSON would
  // escape.
  EXPECT_EQ(read(dir / "profile.json"), "{\n  \"dpapi\": \"" + *sealed + "\"\n}");
  auto back = json::Value::parse(read(dir / "profile.json"));
  EXPECT_EQ(store.unseal_secret(storage::envelope_sealed_text(back).value()), R"({"nodes":[]})");
}

// A dpapi member of another type makes the document plain, not broken. That lets loaders treat
// such a file as ordinary contents.
TEST(StoreEnvelope, RecognisedOnlyAsObjectWithAStringDpapi) {
  struct Case {
    std::string_view name, document;
    std::optional<std::string> sealed;
  } cases[] = {
      {"envelope", R"({"dpapi":"QUJD"})", "QUJD"},
      {"other members ignored", R"({"dpapi":"QUJD","nodes":[]})", "QUJD"},
      {"plain form", R"({"nodes":[]})", std::nullopt},
      {"dpapi not a string", R"({"dpapi":5})", std::nullopt},
      {"dpapi null", R"({"dpapi":null})", std::nullopt},
      {"array", R"(["dpapi"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage::envelope_sealed_text(json::Value::parse(c.document)), c.sealed);
  }
}

TEST_F(StoreFixture, SecretsRoundTripAndToleratesSurroundingWhiteSpace) {
  auto sealed = store.seal_secret("секрет");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(store.unseal_secret(*sealed), "секрет");
  // Trimming covers the no-break space as well as ASCII blanks, but only at the ends; white space
  // inside the text is refused in the next test.
  EXPECT_EQ(store.unseal_secret("  \r\n" + *sealed + "\n\u00a0"), "секрет");
}

// Checks that opening is strict: altered base64 spellings give nothing, and neither do sealed
// bytes that are not UTF-8 or a text sealed by another user.
TEST_F(StoreFixture, NonCanonicalOrForeignSealedTextsGiveNothing) {
  // Random blobs: keep sealing until the text shows the characters the cases need.
  std::string sealed;
  // An empty string has no "+" or "/", so the first condition is already true on the first pass
  // and back() is not called on it.
  for (int i = 0; i < 200 && (sealed.find_first_of("+/") == std::string::npos || sealed.back() != '='); ++i)
    sealed = store.seal_secret("секрет").value();
  // Without one of these characters the url-safe variant would equal the original text and open
  // normally.
  ASSERT_NE(sealed.find_first_of("+/"), std::string::npos);
  ASSERT_EQ(sealed.back(), '=');
  std::string url_safe = sealed;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = sealed;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Canonical base64 has zeros in the bits that padding leaves unused. B has the value 1, so it
  // sets the lowest of them: a final A, value 0, becomes B and differs in that bit alone. The '='
  // checked above guarantees that find succeeds.
  std::string stray_bits = sealed;  // the last data character before '=' with a low bit set
  const std::size_t last = stray_bits.find('=') - 1;
  stray_bits[last] = stray_bits[last] == 'A' ? 'B' : stray_bits[last] == 'B' ? 'C' : 'B';

  platform::UserSealer other_user(dir / "platform", 1001);
  storage::Store other(files, other_user, errors);
  // Sealing accepts arbitrary bytes, so this text is well formed and fails only once its contents
  // are checked after opening.
  const std::string not_utf8 = store.seal_secret("\xff\xfe").value();

  struct Case {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"url-safe alphabet", url_safe},
      {"padding removed", unpadded},
      {"stray bits", stray_bits},
      {"not base64", "!!!!"},
      {"empty", ""},
      {"inner white space", sealed.substr(0, 8) + " " + sealed.substr(8)},
      {"sealed bytes not UTF-8", not_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.unseal_secret(c.text), std::nullopt);
  }
  EXPECT_EQ(other.unseal_secret(sealed), std::nullopt);
}

TEST_F(StoreFixture, SealingFailureGivesNothing) {
  sealer.set_seal_fails(true);
  EXPECT_EQ(store.seal_secret("секрет"), std::nullopt);
}

// The first file gets the plain quarantine name and later ones count up from 2, so three refusals
// in a row keep all three contents.
TEST_F(StoreFixture, QuarantineNeverReplacesAnEarlierOne) {
  const auto file = dir / "local.json";
  for (const char* content : {"first", "second", "third"}) {
    // The unnamed stream is destroyed at the end of the statement, which closes the file before
    // quarantine moves it.
    std::ofstream(file) << content;
    store.quarantine(file, "bad " + std::string(content));
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read(dir / "local.broken.json"), "first");
  EXPECT_EQ(read(dir / "local.broken-2.json"), "second");
  EXPECT_EQ(read(dir / "local.broken-3.json"), "third");
  EXPECT_EQ(errors.str(), "[tarvel] bad first\n[tarvel] bad second\n[tarvel] bad third\n");
}

// A failed move is not reported separately: the file stays under its own name and the reason is
// printed as usual.
TEST_F(StoreFixture, QuarantineWhoseMoveFailsStillPrints) {
  const auto file = dir / "local.json";
  std::ofstream(file) << "kept";
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  store.quarantine(file, "unusable");
  EXPECT_EQ(read(file), "kept");
  EXPECT_EQ(errors.str(), "[tarvel] unusable\n");
}

namespace {

// Fails the test when a temporary file is opened while another writer still has it open.
class OverlapDetector : public platform::PosixFileOps {
 public:
  std::atomic<int> overlaps{0};
  std::expected<int, std::error_code> open_for_write(const std::filesystem::path& path) override {
    // fetch_add returns the earlier value, so anything but 0 means another writer has opened its
    // file and not yet renamed it.
    if (open_.fetch_add(1) != 0) ++overlaps;
    return PosixFileOps::open_for_write(path);
  }
  platform::FileStatus write_all(int fd, std::string_view bytes) override {
    // Gives other threads a chance to run while the file is open, which makes a missing lock more
    // likely to show.
    std::this_thread::yield();
    return PosixFileOps::write_all(fd, bytes);
  }
  platform::FileStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    auto moved = PosixFileOps::rename_replace(from, to);
    // Lowered only after the rename, so the guarded span covers the whole write. A writer that
    // stopped before this point would make later opens count as overlaps.
    open_.fetch_sub(1);
    return moved;
  }

 private:
  // One count for all paths, which fits because the names used in the test below share a single
  // temporary file.
  std::atomic<int> open_{0};
};

}  // namespace

TEST(StoreConcurrency, WritersOfOneTemporaryFileTakeTurns) {
  // settings.json and settings.yaml share settings.tmp, so they take turns as well.
  TempDir dir;
  OverlapDetector files;
  platform::UserSealer sealer(dir / "platform", 1000);
  std::ostringstream errors;
  storage::Store store(files, sealer, errors);
  // Captures the locals by reference, so the threads must be joined before this function ends.
  auto writer = [&](std::string name, int id) {
    for (int i = 0; i < 200; ++i) {
      auto written = store.write_json_atomic(dir / name, json::Value{{"writer", id}, {"pad", std::string(4096, 'x')}});
      EXPECT_TRUE(written.has_value());
    }
  };
  std::thread a(writer, "settings.json", 1), b(writer, "settings.json", 2), c(writer, "settings.yaml", 3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(files.overlaps.load(), 0);
  // Which writer came last is not fixed, so its number is not checked. That the text parses and
  // the padding has its full length shows that no two writes were mixed.
  auto last = json::Value::parse(read(dir / "settings.json"));
  EXPECT_EQ(last["pad"].get<std::string>().size(), 4096u);
}
