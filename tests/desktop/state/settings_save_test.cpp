/*
 * Checks how changed settings reach the disk and the memory record, and in what order. The store
 * under test works on a temporary folder through a file layer that can be told to fail. A write
 * copies the record, lets the caller edit the copy, saves it and only then replaces the record in
 * memory, so a failed save leaves memory unchanged. A sealed link still pending is carried into
 * the file until a new link takes its place.
 */
#include "desktop/state/settings_save.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/base/json/reader.hpp"
#include "desktop/program/app_loader.hpp"
#include "fakes/faulty_files.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

using test_support::TempDir;

namespace {

// Members are built in the order they are declared: the folder must exist before the sealer and
// the path derived from it, and the store comes after the three objects it is given.
struct SettingsSave : ::testing::Test {
  TempDir dir;
  fakes::FaultyFiles files;
  platform::UserSealer sealer{dir / "platform", 1000};
  std::ostringstream errors;
  storage::Store store{files, sealer, errors};
  std::filesystem::path path = dir / "settings.json";

  // The marker separates a file that was never written from one that is empty.
  std::string disk() { return files.read_file(path).value_or("<missing>"); }
  json::Value doc() { return json::parse_value(disk()).value(); }
};

}  // namespace

TEST(PendingSealedUrl, ClearedUnlessPoisoned) {
  state::AppState app{program::system_app_parts()};
  *app.pending_sealed_url.lock() = "sealed";
  state::clear_pending_sealed_url(app);
  EXPECT_FALSE(*app.pending_sealed_url.lock());
  *app.pending_sealed_url.lock() = "sealed";
  // The guard is destroyed while the exception unwinds, and that is what poisons the lock; a
  // normal release would not.
  try {
    auto held = app.pending_sealed_url.lock();
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {}
  state::clear_pending_sealed_url(app);
  // The value can still be read through the poisoned lock, which shows that clearing left it
  // alone.
  EXPECT_EQ(*app.pending_sealed_url.lock(), "sealed");
}

TEST_F(SettingsSave, WriteProtocolReplacesTheRecordOnlyAfterTheFileIsWritten) {
  state::AppState app{program::system_app_parts()};
  app.data_dir = dir.path();
  *app.pending_sealed_url.lock() = "sealed-link";

  // A failed write leaves the stored record and the pending link as they were.
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  auto failed = state::write_settings(app, store, [](settings::Settings& s) { s.theme = "day"; });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(app.settings.read()->theme, settings::default_settings().theme);
  files.fail_rename.reset();

  // Without a new link the pending sealed one is written back and kept.
  auto saved = state::write_settings(app, store, [](settings::Settings& s) { s.socksPort = 20808; });
  // The edit touched only the port, so the link in the file can only have come from the pending
  // value.
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(app.settings.read()->socksPort, 20808);
  EXPECT_EQ(doc()["subscriptionUrlSealed"], "sealed-link");
  EXPECT_EQ(*app.pending_sealed_url.lock(), "sealed-link");

  // A new link replaces it.
  ASSERT_TRUE(
      state::write_settings(app, store, [](settings::Settings& s) { s.subscriptionUrl = "https://a.example/s"; }));
  // The pending value is dropped once the new link is saved; otherwise the next write would bring
  // the old link back.
  EXPECT_FALSE(*app.pending_sealed_url.lock());
  EXPECT_NE(doc()["subscriptionUrlSealed"], "sealed-link");
  EXPECT_EQ(app.settings.read()->socksPort, 20808);  // edits build on the stored record
}

// Covers three points of failure in the order a write meets them. Both lock failures give the same
// error, so only the file shows whether the failure came before or after saving.
TEST_F(SettingsSave, WriteProtocolAnswersTheCommandErrors) {
  const auto lock_error = command_error::error_from_texts(command_error::Code::internal, "settings lock");
  {
    SCOPED_TRACE("poisoned before the change: nothing is written");
    state::AppState app{program::system_app_parts()};
    app.data_dir = dir.path();
    test_support::fail_while_holding(app.settings);
    bool edited = false;
    auto saved = state::write_settings(app, store, [&](settings::Settings&) { edited = true; });
    EXPECT_EQ(saved.error(), lock_error);
    EXPECT_FALSE(edited);
    EXPECT_EQ(disk(), "<missing>");
  }
  {
    SCOPED_TRACE("poisoned after the copy: the file is written, memory keeps the old record");
    state::AppState app{program::system_app_parts()};
    app.data_dir = dir.path();
    auto saved = state::write_settings(app, store, [&](settings::Settings& s) {
      s.socksPort = 20808;
      // Poisoning the lock from inside the edit works because the edit runs on a copy, with the
      // settings lock not held. The save then succeeds and the replacement fails: the file has
      // port 20808 while memory keeps the default.
      test_support::fail_while_holding(app.settings);
    });
    EXPECT_EQ(saved.error(), lock_error);
    EXPECT_EQ(doc()["socksPort"], 20808);
    EXPECT_EQ(app.settings.read()->socksPort, settings::default_settings().socksPort);
  }
  {
    SCOPED_TRACE("the file cannot be written");
    state::AppState app{program::system_app_parts()};
    app.data_dir = dir.path();
    files.fail_write = std::make_error_code(std::errc::no_space_on_device);
    auto saved = state::write_settings(app, store, [](settings::Settings& s) { s.theme = "day"; });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, command_error::Code::io);
    // The expected message comes from provoking the same failure directly, so the fault has to
    // stay set until after this line.
    EXPECT_EQ(saved.error().message, store.write_json_atomic(path, json::Value()).error().message);
    EXPECT_EQ(app.settings.read()->theme, settings::default_settings().theme);
    files.fail_write.reset();
  }
}
