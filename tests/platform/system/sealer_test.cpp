/*
 * Checks that bytes sealed for a user open again only with that user's intact key. The key lives
 * in a folder named by the user's number under the given root; sealing makes it when needed, while
 * unsealing only reads it. Each sealer test has its own temporary root, and a second sealer on the
 * same root plays a later run or another user. Refusals come back as a missing value.
 */
#include "platform/system/sealer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

using platform::UserSealer;
using test_support::TempDir;

TEST(UserSealer, RoundTripsBytesForTheSameUser) {
  TempDir root;
  UserSealer sealer(root.path(), 1000);
  // The length 2 is given because a string built from the bare literal would stop at its leading
  // zero byte. The first text takes 12 bytes in UTF-8, so it alone reaches the search for plain
  // text below.
  for (const std::string& plain : {std::string("секрет"), std::string(), std::string("\0\xff", 2)}) {
    auto blob = sealer.seal(plain);
    ASSERT_TRUE(blob.has_value());
    // Only a text long enough that random bytes cannot hold it by chance (two bytes can).
    if (plain.size() >= 8) {
      EXPECT_EQ(blob->find(plain), std::string::npos) << "the blob holds the plain text";
    }
    // A second sealer reads the same key file, as a later run of the program would.
    UserSealer later(root.path(), 1000);
    EXPECT_EQ(later.unseal(*blob), plain);
  }
}

TEST(UserSealer, KeyFileBelongsToItsUserOnly) {
  TempDir root;
  UserSealer sealer(root.path(), 1000);
  // The key file appears with the first seal, so this must come before the checks of its mode.
  ASSERT_TRUE(sealer.seal("x").has_value());
  struct stat key{};
  ASSERT_EQ(stat((root / "dpapi/1000/key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  struct stat folder{};
  ASSERT_EQ(stat((root / "dpapi/1000").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST(UserSealer, KeyReadableByOthersIsNotUsed) {
  TempDir root;
  UserSealer first(root.path(), 1000);
  auto blob = first.seal("секрет");
  ASSERT_TRUE(blob.has_value());
  std::filesystem::permissions(root / "dpapi/1000/key", std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  // A fresh sealer has to read the key file again, so the result does not depend on anything the
  // first one may hold in memory.
  UserSealer later(root.path(), 1000);
  EXPECT_FALSE(later.unseal(*blob).has_value());
  // Sealing is refused as well: no new blob is made under a key that others can read, and the key
  // is not quietly replaced.
  EXPECT_FALSE(later.seal("x").has_value());
}

TEST(UserSealer, AnotherUsersBlobDoesNotOpen) {
  TempDir root;
  UserSealer alice(root.path(), 1000);
  UserSealer bob(root.path(), 1001);
  // Without this, the unseal below would fail merely for want of a key and would say nothing about
  // a different one.
  ASSERT_TRUE(bob.seal("his own").has_value());  // bob has a key of his own
  auto blob = alice.seal("секрет");
  ASSERT_TRUE(blob.has_value());
  EXPECT_FALSE(bob.unseal(*blob).has_value());
}

TEST(UserSealer, DamagedBlobsDoNotOpen) {
  TempDir root;
  UserSealer sealer(root.path(), 1000);
  auto blob = sealer.seal("секрет");
  ASSERT_TRUE(blob.has_value());
  std::string flipped = *blob;
  // One bit changes and the length stays the same, so a check of the length alone would not catch
  // it.
  flipped.back() ^= 1;
  for (const std::string& bad : {flipped, blob->substr(0, blob->size() - 1), std::string(), std::string("\x01")}) {
    EXPECT_FALSE(sealer.unseal(bad).has_value());
  }
}

TEST(UserSealer, UnsealWithoutAKeyFailsAndMakesNoKey) {
  TempDir root;
  UserSealer sealer(root.path(), 1000);
  EXPECT_FALSE(sealer.unseal(std::string(64, '\x01')).has_value());
  // A failed unseal must leave the folder as it was; a key made now could not open a blob sealed
  // earlier.
  EXPECT_FALSE(std::filesystem::exists(root / "dpapi/1000/key"));
}

TEST(UserSealer, TestSwitchMakesSealingFail) {
  TempDir root;
  UserSealer sealer(root.path(), 1000);
  auto blob = sealer.seal("a");
  sealer.set_seal_fails(true);
  EXPECT_FALSE(sealer.seal("a").has_value());
  // The switch stops sealing only: a blob made before it still opens.
  EXPECT_EQ(sealer.unseal(*blob), "a");

  // `for_current_user` takes no folder, so the variable keeps its key inside the temporary root.
  // It is unset at the end because later tests share this process's environment.
  setenv("Q58_PLATFORM_ROOT", root.path().c_str(), 1);
  EXPECT_FALSE(UserSealer::for_current_user(/*seal_fails=*/true).seal("a").has_value());
  EXPECT_TRUE(UserSealer::for_current_user().seal("a").has_value());
  unsetenv("Q58_PLATFORM_ROOT");
}

TEST(PlatformRoot, EnvironmentOverrides) {
  // The folder need not exist, as only the returned path is compared.
  setenv("Q58_PLATFORM_ROOT", "/somewhere/else", 1);
  EXPECT_EQ(platform::platform_root(), "/somewhere/else");
  unsetenv("Q58_PLATFORM_ROOT");
}
