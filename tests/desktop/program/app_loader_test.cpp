/*
 * Checks how the application state is built from the files of a data folder, and what is written
 * back while doing so. Most tests put files into the folder, call load_app_files through the
 * fixture's load(), then compare the returned state with the disk, the text in errors and the
 * steps recorded by files. The set-up tests go through init_app_state instead, which also creates
 * the folder, opens the log and calls the reclaim callback after the load. Faults are set on files
 * before the call and cleared afterwards. Two tests at the end of the path cover the text of the
 * cores folder and need no fixture.
 */
#include "desktop/program/app_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engines/common/certpin.hpp"
#include "core/model/node_json.hpp"
#include "core/model/profile_json.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/storage/local_file.hpp"
#include "desktop/storage/profile_file.hpp"
#include "desktop/storage/settings_file.hpp"
#include "platform/base/clock.hpp"
#include "support/nodes.hpp"
#include "support/store_fixture.hpp"

namespace {

using test_support::node_ids;
using test_support::stored_node;

// Renders an unsealed profile, so a load has something to seal. fetchedAt is 5 because a load
// without a profile gives 0.
std::string plain_profile(const std::vector<Node>& nodes) {
  Profile p;
  p.fetchedAt = 5;
  p.nodes = nodes;
  std::string text;
  model::write_profile_compact(p, text);
  return text;
}

// The member initialisers use dir, so they rely on the base fixture being constructed first. One
// runtime object is shared by the fixture and the state that load() returns.
struct AppLoader : test_support::StoreFixture {
  std::filesystem::path data = dir / "data";
  std::shared_ptr<state::RuntimeState> runtime =
      std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());

  // load() skips init_app_state and its folder creation, so the folder is made here.
  // std::filesystem::is_empty would throw on a missing path.
  void SetUp() override { std::filesystem::create_directories(data); }
  std::shared_ptr<state::AppState> load() { return program::load_app_files(store, data, dir / "cores", runtime); }
};

}  // namespace

TEST_F(AppLoader, EmptyDataFolderGivesDefaultsAndWritesNothing) {
  auto app = load();
  EXPECT_EQ(*app->settings.read(), settings::default_settings());
  EXPECT_EQ(app->profile.read()->fetchedAt, 0);
  EXPECT_TRUE(app->profile.read()->nodes.empty());
  EXPECT_TRUE(app->local_configs.lock()->empty());
  EXPECT_TRUE(app->registry.lock()->empty());
  // The guard is dereferenced to an optional; false means that no sealed link is waiting.
  EXPECT_FALSE(*app->pending_sealed_url.lock());
  EXPECT_EQ(app->data_dir, data);
  EXPECT_EQ(app->cores_dir, dir / "cores");
  EXPECT_EQ(app->runtime, runtime);
  // Absent files count as a first start: they are neither created with defaults nor reported as
  // errors.
  EXPECT_TRUE(std::filesystem::is_empty(data));
  EXPECT_EQ(errors.str(), "");
}

TEST_F(AppLoader, LocalNodesReplaceStaleOnesAfterTheProfileIsResealed) {
  // The profile holds s1, s2 and the local node stale, while local.json holds w1 and w2. In memory
  // stale is dropped and the local list is appended, which gives s1, s2, w1, w2 in that order.
  put(data / "profile.json", plain_profile({stored_node("s1", "vless", false), stored_node("s2", "trojan", false),
                                            stored_node("stale", "wireguard", true)}));
  ASSERT_TRUE(storage::save_local_file(store, data / "local.json",
                                       {stored_node("w1", "wireguard", true), stored_node("w2", "wireguard", true)})
                  .has_value());
  auto app = load();
  EXPECT_EQ(node_ids(app->profile.read()->nodes), (std::vector<std::string>{"s1", "s2", "w1", "w2"}));
  EXPECT_EQ(node_ids(*app->local_configs.lock()), (std::vector<std::string>{"w1", "w2"}));
  // The sealed rewrite holds what the plain file held, stale local node included.
  auto sealed = storage::envelope_sealed_text(json::parse_value(disk(data / "profile.json")).value());
  ASSERT_TRUE(sealed);
  // Reading the rewritten file back still yields stale and neither w1 nor w2, so the merge touches
  // memory only and has to follow the rewrite.
  EXPECT_EQ(node_ids(storage::read_profile_at_start(store, data / "profile.json").nodes),
            (std::vector<std::string>{"s1", "s2", "stale"}));
}

TEST_F(AppLoader, UnopenableLinkStaysPending) {
  // This store cannot open a link sealed for another user. The URL stays unset and the sealed text
  // is kept unchanged, so that it can be written back later.
  const std::string link = sealed_link_of_other_user();
  put(data / "settings.json", R"({"subscriptionUrlSealed":")" + link + R"("})");
  auto app = load();
  EXPECT_FALSE(app->settings.read()->subscriptionUrl);
  EXPECT_EQ(*app->pending_sealed_url.lock(), link);
}

TEST_F(AppLoader, PlainSecretIsSealedFirstAndThePendingLinkKept) {
  const std::string link = sealed_link_of_other_user();
  // The plain password is what forces a rewrite of the settings, and the unopenable link is what
  // that rewrite could drop.
  put(data / "settings.json", R"({"lanPassword":"hunter2","subscriptionUrlSealed":")" + link + R"("})");
  put(data / "profile.json", plain_profile({stored_node("s1", "vless", false)}));
  auto app = load();
  const std::string text = disk(data / "settings.json");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  auto doc = json::parse_value(text).value();
  EXPECT_TRUE(doc["lanPasswordSealed"].is_string());
  // Without the link the rewritten file would lose its only stored copy.
  EXPECT_EQ(doc["subscriptionUrlSealed"], link);
  EXPECT_EQ(app->settings.read()->lanPassword, "hunter2");
  // settings.json is rewritten before profile.json.
  const auto steps = files.steps();
  const auto settings_at = std::find(steps.begin(), steps.end(), "rename settings.tmp settings.json");
  const auto profile_at = std::find(steps.begin(), steps.end(), "rename profile.tmp profile.json");
  // std::find gives end() for a step that never happened. A missing profile step would then
  // satisfy the comparison below, so both are asserted first.
  ASSERT_NE(settings_at, steps.end());
  ASSERT_NE(profile_at, steps.end());
  EXPECT_LT(settings_at, profile_at);
}

TEST_F(AppLoader, FailedRewriteKeepsTheFileAndUsesWhatWasRead) {
  const std::string text = R"({"lanPassword":"hunter2","theme":"dark"})";
  put(data / "settings.json", text);
  // The rename is the step that replaces the old file, so a failure here leaves settings.json as
  // it was, with the password still in plain text. The load goes on with the values it has read.
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  auto app = load();
  files.fail_rename.reset();
  EXPECT_EQ(disk(data / "settings.json"), text);
  EXPECT_EQ(app->settings.read()->lanPassword, "hunter2");
}

TEST_F(AppLoader, PinDigestsAreKeptInTheState) {
  const std::string cert(64, 'a');
  // The unknown member x and the null key are accepted, and only the cert text reaches the map.
  // The two texts are 64 and 2 characters long, so the length does not decide whether a pin is
  // kept.
  put(data / "cert-pins.json", R"({"sni@203.0.113.5:443":{"at":7,"cert":")" + cert +
                                   R"(","x":1},"b@203.0.113.6:443":{"cert":"bb","key":null,"at":1}})");
  auto app = load();
  EXPECT_EQ(*app->cert_pins.read(), (certpin::PinMap{{"sni@203.0.113.5:443", cert}, {"b@203.0.113.6:443", "bb"}}));
  EXPECT_EQ(errors.str(), "");
}

TEST_F(AppLoader, UnreadablePinsAreSetAsideAndNoneKept) {
  struct Case {
    // Each text fails at a different level: syntax, a required member, a member given twice, and
    // the type of the root.
    std::string name, text;
  } cases[] = {
      {"not json", "{"},
      {"missing at", R"({"k":{"cert":"aa"}})"},
      {"repeated member", R"({"k":{"cert":"aa","cert":"bb","at":1}})"},
      {"not an object", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors.str("");
    // The case before left cert-pins.broken.json behind, which would satisfy the exists check
    // without a new move.
    for (const auto& e : std::filesystem::directory_iterator(data)) std::filesystem::remove(e.path());
    put(data / "cert-pins.json", c.text);
    auto app = load();
    EXPECT_TRUE(app->cert_pins.read()->empty());
    EXPECT_TRUE(std::filesystem::exists(data / "cert-pins.broken.json"));
    EXPECT_FALSE(std::filesystem::exists(data / "cert-pins.json"));
    const std::string prefix = "[tarvel] " + (data / "cert-pins.json").string() + ": ";
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the prefix. That is why errors is emptied for each case.
    EXPECT_EQ(errors.str().rfind(prefix, 0), 0u) << errors.str();
    EXPECT_NE(errors.str().find("; используются значения по умолчанию\n"), std::string::npos);
  }
}

TEST_F(AppLoader, SetUpMakesTheDataFolderOpensTheLogAndLoads) {
  // Two levels are missing here, so the parent folder has to be created as well.
  const auto fresh = dir / "new" / "com.q58game.vpn";
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, and the remaining 123 ms become
  // the fraction in the expected line.
  auto clock = std::make_shared<platform::ManualClock>(1700000000123);
  // The fixture owns files, so the shared pointer gets a deleter that does nothing.
  auto app = program::init_app_state(store, std::shared_ptr<platform::FileOps>(&files, [](auto*) {}), clock, fresh,
                                     dir / "cores");
  const std::string line = std::string("2023-11-14 22:13:20.123Z [app] ") + app_info::start_line() + "\n";
  EXPECT_EQ(disk(fresh / "logs" / "q58.log"), line);
  ASSERT_EQ(app->runtime->log_ring.lock()->size(), 1u);
  EXPECT_EQ(app->runtime->log_ring.lock()->front().text, app_info::start_line());
  EXPECT_EQ(app->data_dir, fresh);
  EXPECT_EQ(*app->settings.read(), settings::default_settings());
  EXPECT_EQ(errors.str(), "");
}

TEST_F(AppLoader, SetUpGoesOnWithoutADataFolder) {
  // A folder that cannot be created costs one error line, after which the state is still built
  // with default settings.
  files.fail_create_directories = std::make_error_code(std::errc::permission_denied);
  auto app = program::init_app_state(store, std::shared_ptr<platform::FileOps>(&files, [](auto*) {}),
                                     std::make_shared<platform::ManualClock>(), dir / "denied", dir / "cores");
  files.fail_create_directories.reset();
  EXPECT_EQ(errors.str().rfind("[tarvel] " + (dir / "denied").string() + ": ", 0), 0u) << errors.str();
  EXPECT_EQ(app->runtime->log_ring.lock()->size(), 1u);  // the ring still carries the start line
  EXPECT_EQ(*app->settings.read(), settings::default_settings());
}

TEST(CoresFolder, VerbatimPrefixIsRemoved) {
  struct Case {
    std::string name, text, cores;
  } cases[] = {
      {"drive path", R"(\\?\C:\Q58\cores)", R"(C:\Q58\cores)"},
      {"share", R"(\\?\UNC\srv\share\cores)", R"(\\srv\share\cores)"},
      {"share, lower case", R"(\\?\unc\srv\share\cores)", R"(\\srv\share\cores)"},
      {"plain drive path", R"(C:\Q58\cores)", R"(C:\Q58\cores)"},
      {"plain share", R"(\\srv\share\cores)", R"(\\srv\share\cores)"},
      {"device path is not verbatim", R"(\\.\C:\cores)", R"(\\.\C:\cores)"},
      {"UNC without its backslash", R"(\\?\UNCsrv\cores)", R"(UNCsrv\cores)"},
      {"prefix alone", R"(\\?\)", ""},
      {"posix path", "/opt/q58/cores", "/opt/q58/cores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program::strip_verbatim_prefix(c.text), c.cores);
  }
}

TEST(CoresFolder, ResourceFolderThenExecutableFolderThenRelative) {
  // The resource folder wins even though the executable folder is known too.
  EXPECT_EQ(program::cores_folder_text(std::filesystem::path("/opt/q58"), std::filesystem::path("/usr/bin")),
            "/opt/q58/cores");
  EXPECT_EQ(program::cores_folder_text(std::nullopt, std::filesystem::path("/usr/bin")), "/usr/bin/cores");
  EXPECT_EQ(program::cores_folder_text(std::nullopt, std::nullopt), "cores");
}

TEST_F(AppLoader, InitialisationMarksFirstSetUpAndReclaimsOnceAfterTheFilesLoad) {
  const std::string text = R"({"lanPassword":"hunter2"})";
  put(data / "settings.json", text);
  bool first_setup = false;
  std::vector<std::pair<std::filesystem::path, bool>> reclaims;
  std::string settings_at_reclaim;
  auto app = program::init_app_state(store, std::shared_ptr<platform::FileOps>(&files, [](auto*) {}),
                                     std::make_shared<platform::ManualClock>(), data, dir / "cores", &first_setup,
                                     [&](const std::filesystem::path& run, bool force) {
                                       reclaims.emplace_back(run, force);
                                       settings_at_reclaim = disk(data / "settings.json");
                                     });
  // The flag is set although settings.json was already there, so it does not stand for an empty
  // data folder.
  EXPECT_TRUE(first_setup);
  // One unforced call for the run folder. The snapshot taken inside the callback shows what was on
  // disk at that moment.
  EXPECT_EQ(reclaims, (std::vector<std::pair<std::filesystem::path, bool>>{{data / "run", false}}));
  // The load had already rewritten the plain secret sealed.
  EXPECT_EQ(settings_at_reclaim.find("hunter2"), std::string::npos);
  EXPECT_NE(settings_at_reclaim.find("lanPasswordSealed"), std::string::npos);
}
