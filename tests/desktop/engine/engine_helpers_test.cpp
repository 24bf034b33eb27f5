/*
 * Checks the helpers used around an engine start: generated credentials, the account for sharing,
 * sorting of start errors, error text, configuration text, notices and the ports to wait for. The
 * plain functions are compared by value. Two tests build an AppState and watch a helper through
 * it: the error text comes from the log ring, and the notice helper remembers what it has shown,
 * so the order of its calls matters.
 */
#include "desktop/engine/engine_helpers.hpp"

#include <gtest/gtest.h>

#include "desktop/model/engine_types.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "fakes/recording_app_handle.hpp"
#include "platform/base/clock.hpp"
#include "support/poison.hpp"

namespace {

// Searches for a character outside the set, so an empty string passes too; callers check the
// length separately.
bool lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

TEST(EngineHelpers, RandomHexIsTwoLowerCaseDigitsPerByte) {
  const std::string a = engine::random_hex(8);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(lower_hex(a)) << a;
  // With 64 random bits a chance repeat is practically impossible, so equality would mean a fixed
  // sequence.
  EXPECT_NE(a, engine::random_hex(8));
  EXPECT_EQ(engine::random_hex(0), "");
}

TEST(EngineHelpers, LocalCredentialsOnlyWhenWanted) {
  const auto made = engine::local_credentials(true);
  ASSERT_TRUE(made);
  // At two digits per byte, 16 and 32 digits are 8 and 16 random bytes.
  EXPECT_EQ(made->user.size(), 16u);
  EXPECT_EQ(made->pass.size(), 32u);
  EXPECT_TRUE(lower_hex(made->user) && lower_hex(made->pass));
  EXPECT_EQ(engine::local_credentials(false), std::nullopt);
}

TEST(EngineHelpers, TheLanAccountNeedsSharingAndAPassword) {
  struct Case {
    std::string_view name;
    bool allow_lan;
    // Unset and empty are separate values, and both must lead to no account.
    std::optional<std::string> password;
    std::optional<options::LocalAuth> expected;
  };
  const Case cases[] = {
      {"shared with a password", true, "pw", options::LocalAuth{"q58", "pw"}},
      {"empty password", true, "", std::nullopt},
      {"no password", true, std::nullopt, std::nullopt},
      {"not shared", false, "pw", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings::default_settings();
    s.allowLan = c.allow_lan;
    s.lanPassword = c.password;
    EXPECT_EQ(engine::lan_inbound_auth(s), c.expected);
  }
}

TEST(EngineHelpers, StartErrorsOnTheConfigurationAreToldFromBusyPorts) {
  struct Case {
    std::string_view text;
    bool configuration;
  };
  // Matching ignores case, as "INVALID" shows. Text that fits no rule, even empty text, is not
  // blamed on the configuration.
  const Case cases[] = {
      {"Failed to build outbound", true},
      {"main: failed to load config files: [stdin:] > infra/conf: unknown field", true},
      {"INVALID address", true},
      // A busy port wins over any configuration word.
      {"listen tcp 127.0.0.1:10808: bind: address already in use; invalid", false},
      {"Only one usage of each socket address is normally permitted", false},
      {"failed to listen on 127.0.0.1:1080 (failed to parse)", false},
      {"", false},
      {"xray exited", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(engine::classify_xray_start_error(c.text), c.configuration);
  }
}

TEST(EngineHelpers, AnEmptyMessageTakesTheEnginesRecentLines) {
  auto app = std::make_shared<state::AppState>(program::system_app_parts());
  app->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
  // The only line in the ring, so the filled-in message can come from nowhere else.
  state::push_log_entry(*app->runtime->log_ring.lock(), state::LogEntry{1, "xray", "failed to build"});
  // Code and hint must survive; only the empty text is replaced.
  const command_error::CommandError empty{command_error::Code::core_failed, "", command_error::Hint::clock};
  EXPECT_EQ(
      engine::with_engine_message(*app, empty),
      (command_error::CommandError{command_error::Code::core_failed, "failed to build", command_error::Hint::clock}));
  // The ring still holds its line here, yet a message with text of its own stays unchanged.
  const command_error::CommandError kept{command_error::Code::core_failed, "own", std::nullopt};
  EXPECT_EQ(engine::with_engine_message(*app, kept), kept);
}

TEST(EngineHelpers, ConfigurationTextIsCompact) {
  // The keys go in as b, a and come out as a, b, so insertion order does not change the text.
  EXPECT_EQ(engine::config_text(json::Value{{"b", 1}, {"a", {1, 2}}}), R"({"a":[1,2],"b":1})");
}

TEST(EngineHelpers, AFallbackNoticeIsShownOncePerKeyAndDetail) {
  auto app = std::make_shared<state::AppState>(program::system_app_parts());
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell cell;
  cell.set(handle);
  engine::fallback_notice_once(*app, "engine.fallback", "vless", "sing-box", cell);
  engine::fallback_notice_once(*app, "engine.fallback", "vless", "sing-box", cell);
  engine::fallback_notice_once(*app, "engine.fallback", "trojan", "sing-box", cell);
  // Three calls give two events: the second repeats "vless", while "trojan" is a new detail. The
  // payload carries the key and the engine, not the detail.
  ASSERT_EQ(handle->events().size(), 2u);
  EXPECT_EQ(handle->events()[0].name, "toast-key");
  EXPECT_EQ(handle->events()[0].payload, R"(["engine.fallback","sing-box"])");
  // A poisoned set cannot remember: the notice shows every time.
  test_support::fail_while_holding(app->shown_fallback_notices);
  engine::fallback_notice_once(*app, "engine.fallback", "vless", "sing-box", cell);
  EXPECT_EQ(handle->events().size(), 3u);
}

TEST(EngineHelpers, PortsToWaitAddTheGamesPortOnlyWhenAsked) {
  const engine_types::LocalPorts ports{std::nullopt, std::nullopt, 1, 2, 3, 4};
  EXPECT_EQ(engine_types::ports_to_wait(ports, true), (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(engine_types::ports_to_wait(ports, false), (std::vector<std::uint16_t>{1, 2, 3}));
  // Asked for but unset, the games port is left out instead of being waited for as 0.
  EXPECT_EQ(
      engine_types::ports_to_wait(engine_types::LocalPorts{std::nullopt, std::nullopt, 1, 2, 3, std::nullopt}, true),
      (std::vector<std::uint16_t>{1, 2, 3}));
}
