/*
 * Checks reading the profile at start and saving it in sealed form. A missing file gives an empty
 * profile, a sealed one is opened and left alone, a plain valid one is replaced by its sealed
 * form, and a refused one is moved to a quarantine name with a line on the error stream. Reading
 * can therefore write to disk, so the tests compare the file before and after as well as the
 * returned profile.
 */
#include "desktop/storage/profile_file.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/model/profile_json.hpp"
#include "support/store_fixture.hpp"

namespace {

struct ProfileFile : test_support::StoreFixture {
  std::filesystem::path path = dir / "profile.json";

  void put(std::string_view text) { StoreFixture::put(path, text); }
};

Profile sample() {
  Profile p;
  p.fetchedAt = 42;
  // Carries the word "secret" so that a search of the saved text shows whether this field reached
  // the disk unsealed.
  p.lastError = "vless://secret@198.51.100.1:443";
  p.notices = {"n"};
  return p;
}

}  // namespace

TEST_F(ProfileFile, NoFileGivesEmptyProfileQuietly) {
  EXPECT_EQ(storage::read_profile_at_start(store, path).fetchedAt, 0);
  EXPECT_EQ(errors.str(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ProfileFile, SavedProfileIsSealedAndReadsBack) {
  ASSERT_TRUE(storage::save_profile_file(store, path, sample()).has_value());
  const std::string text = disk(path);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"dpapi\": \"", 0), 0u);
  const Profile back = storage::read_profile_at_start(store, path);
  EXPECT_EQ(back.fetchedAt, 42);
  EXPECT_EQ(back.lastError, sample().lastError);
  EXPECT_EQ(disk(path), text);  // a sealed file is not rewritten at load
}

// The array, the empty object and the object with a numeric dpapi also count as valid plain
// profiles. None of them is an envelope, since that needs a string dpapi.
TEST_F(ProfileFile, PlainValidProfileIsRewrittenSealed) {
  for (std::string_view plain : {R"({"fetchedAt": 7, "lastError": "x"})", "[]", "{}", R"({"dpapi": 5})"}) {
    SCOPED_TRACE(plain);
    put(plain);
    const Profile p = storage::read_profile_at_start(store, path);
    EXPECT_EQ(errors.str(), "");
    auto doc = json::parse_value(disk(path));
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->size(), 1u);
    EXPECT_TRUE(storage::envelope_sealed_text(*doc).has_value());
    // This second read goes through the sealed form written by the first, so equal values show
    // that the rewrite kept the data.
    EXPECT_EQ(storage::read_profile_at_start(store, path).fetchedAt, p.fetchedAt);
  }
}

TEST_F(ProfileFile, RefusedFilesAreSetAside) {
  struct Case {
    std::string name, text;
    // Whether a file exists at path again after the refused one was moved away. Texts that do not
    // parse leave the place empty, while parsed JSON of the wrong shape is followed by a newly
    // written profile.
    bool rewritten;
  } cases[] = {
      {"empty", "", false},
      {"spaces", "  \n", false},
      {"not json", "{", false},
      {"wrong kind", R"({"fetchedAt": "x"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "profile.broken.json");
    std::filesystem::remove(path);
    errors.str("");
    put(c.text);
    EXPECT_EQ(storage::read_profile_at_start(store, path).fetchedAt, 0);
    EXPECT_EQ(disk(dir / "profile.broken.json"), c.text);
    EXPECT_EQ(errors.str().rfind("[tarvel] " + path.string() + ": ", 0), 0u) << errors.str();
    EXPECT_NE(errors.str().find("; используются значения по умолчанию\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::exists(path), c.rewritten);
  }
}

TEST_F(ProfileFile, SealedFileOfAnotherUserIsSetAside) {
  platform::UserSealer other{dir / "platform", 1001};
  storage::Store theirs{files, other, errors};
  ASSERT_TRUE(storage::save_profile_file(theirs, path, sample()).has_value());
  const std::string text = disk(path);
  EXPECT_EQ(storage::read_profile_at_start(store, path).fetchedAt, 0);
  EXPECT_EQ(errors.str(),
            "[tarvel] " + path.string() + ": не удалось расшифровать, используются значения по умолчанию\n");
  EXPECT_EQ(disk(dir / "profile.broken.json"), text);
  // Unlike a plain profile of the wrong shape, an undecryptable one is not followed by a newly
  // written file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The blanks seal and open correctly, yet the result is reported with the decryption message
// rather than as a JSON error, which is how the same blanks fare in a plain file.
TEST_F(ProfileFile, SealedWhitespaceIsTreatedAsUndecryptable) {
  put(json::write_pretty(storage::sealed_envelope(*store.seal_secret("  "))));
  EXPECT_EQ(storage::read_profile_at_start(store, path).fetchedAt, 0);
  EXPECT_NE(errors.str().find("не удалось расшифровать"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "profile.broken.json"));
}

// When the refused file cannot be moved, it is the only copy, so the usual rewrite must not
// follow. An unchanged file alone would not show this, as a rewrite would fail at the same rename;
// the recorded steps show that the temporary file was not even opened.
TEST_F(ProfileFile, RefusedFileThatCannotMoveIsKept) {
  put(R"({"fetchedAt": "x"})");
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  // The put above opened profile.tmp itself, so only steps recorded after this point are examined.
  const std::size_t before = files.steps().size();
  EXPECT_EQ(storage::read_profile_at_start(store, path).fetchedAt, 0);
  EXPECT_EQ(disk(path), R"({"fetchedAt": "x"})");
  const auto steps = files.steps();
  for (std::size_t i = before; i < steps.size(); ++i) EXPECT_NE(steps[i], "open profile.tmp");
}

TEST_F(ProfileFile, FailedSealWritesNothingAndKeepsTheOldFile) {
  ASSERT_TRUE(storage::save_profile_file(store, path, Profile{}).has_value());
  const std::string before = disk(path);
  sealer.set_seal_fails(true);
  auto saved = storage::save_profile_file(store, path, sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message.find(path.string()), std::string::npos);
  EXPECT_EQ(disk(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "profile.tmp"));
  EXPECT_NE(errors.str().find("не удалось зашифровать"), std::string::npos);
  // A plain file found at start is still read, and left alone while sealing fails.
  put(R"({"fetchedAt": 9})");
  EXPECT_EQ(storage::read_profile_at_start(store, path).fetchedAt, 9);
  EXPECT_EQ(disk(path), R"({"fetchedAt": 9})");
}
