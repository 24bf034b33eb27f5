/*
 * Checks the JSON text of the connection status record, whose keys and their order are part of
 * what is compared. Whole-text comparisons cover the default and the filled record, and the later
 * tests look at single keys inside the text. Optional values of the record itself are written as
 * null when absent; the hint inside a nested error is left out instead.
 */
#include "desktop/model/connection_status.hpp"

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"

using connection_status::ConnectionState;
using connection_status::ConnectionStatus;
using connection_status::ConnectStage;

// A default record still carries all its keys: absent optionals become null, and the counters and
// flags appear as 0 and false.
TEST(ConnectionStatus, DefaultRecordWritesEveryKey) {
  EXPECT_EQ(connection_status::serialize_connection_status(ConnectionStatus{}),
            R"({"status":"disconnected","nodeId":null,"mode":"system_proxy","auto":false,"since":null,)"
            R"("error":null,"delayMs":null,"probeFailed":false,"exit":null,"via":null,"recovering":false,)"
            R"("hint":null,"stage":null,"attempt":0,"attempts":0,"killSwitch":false})");
}

TEST(ConnectionStatus, FullRecordInKeyOrder) {
  ConnectionStatus s;
  s.status = ConnectionState::connected;
  s.nodeId = "n\"1";
  s.mode = settings::ConnectionMode::tun;
  s.auto_ = true;
  // The largest 64-bit value: a writer that went through a double or a signed type would change
  // its digits. The delay below does the same for 32 bits.
  s.since = 18446744073709551615u;
  s.error =
      command_error::CommandError{command_error::Code::core_timeout, "Ядро не ответило", command_error::Hint::timeout};
  s.delayMs = 4294967295u;
  s.probeFailed = true;
  s.exit = connection_status::ExitAddress{"203.0.113.7", "NL"};
  s.via = "member-2";
  s.recovering = true;
  s.hint = command_error::Hint::traffic_freeze;
  s.stage = ConnectStage::checking;
  s.attempt = 2;
  s.attempts = 3;
  s.killSwitch = true;
  EXPECT_EQ(connection_status::serialize_connection_status(s),
            R"({"status":"connected","nodeId":"n\"1","mode":"tun","auto":true,"since":18446744073709551615,)"
            R"("error":{"code":"core_timeout","message":"Ядро не ответило","hint":"timeout"},)"
            R"("delayMs":4294967295,"probeFailed":true,"exit":{"ip":"203.0.113.7","countryCode":"NL"},)"
            R"("via":"member-2","recovering":true,"hint":"traffic_freeze","stage":"checking","attempt":2,"attempts":3,)"
            R"("killSwitch":true})");
}

TEST(ConnectionStatus, NestedRecordsLeaveOutOnlyTheErrorHint) {
  struct Case {
    std::string_view name;
    std::optional<command_error::CommandError> error;
    std::optional<connection_status::ExitAddress> exit;
    std::string_view error_json;
    std::string_view exit_json;
  };
  // An absent country is written as null and an empty one as "", so the two stay apart in the
  // text.
  const Case cases[] = {
      {"error without hint, exit without country",
       command_error::CommandError{command_error::Code::happ_off, "", std::nullopt},
       connection_status::ExitAddress{"2001:db8::1", std::nullopt}, R"("error":{"code":"happ_off","message":""})",
       R"("exit":{"ip":"2001:db8::1","countryCode":null})"},
      {"hint, empty exit texts",
       command_error::CommandError{command_error::Code::io, "disk", command_error::Hint::access_denied},
       connection_status::ExitAddress{"", ""}, R"("error":{"code":"io","message":"disk","hint":"access_denied"})",
       R"("exit":{"ip":"","countryCode":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionStatus s;
    s.status = ConnectionState::error;
    s.error = c.error;
    s.exit = c.exit;
    const std::string text = connection_status::serialize_connection_status(s);
    // Searching for the record together with the key after it pins its closing brace and its place
    // in the order; a hint written as null would break the match.
    EXPECT_NE(text.find(std::string(c.error_json) + ",\"delayMs\":null"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.exit_json) + ",\"via\":null"), std::string::npos) << text;
    EXPECT_EQ(text.rfind(R"({"status":"error",)", 0), 0u) << text;
  }
}

TEST(ConnectionStatus, EnumerationsAreWrittenByName) {
  const std::pair<ConnectionState, std::string_view> states[] = {
      {ConnectionState::disconnected, "disconnected"},
      {ConnectionState::connecting, "connecting"},
      {ConnectionState::connected, "connected"},
      {ConnectionState::disconnecting, "disconnecting"},
      {ConnectionState::error, "error"},
  };
  for (const auto& [value, name] : states) {
    SCOPED_TRACE(name);
    ConnectionStatus s;
    s.status = value;
    // Status is the first key, so the text has to start with it; rfind with position 0 tests the
    // start alone.
    EXPECT_EQ(connection_status::serialize_connection_status(s).rfind(R"({"status":")" + std::string(name) + "\",", 0),
              0u);
  }
  const std::pair<ConnectStage, std::string_view> stages[] = {
      {ConnectStage::subscription, "subscription"}, {ConnectStage::pinging, "pinging"},
      {ConnectStage::verifying, "verifying"},       {ConnectStage::dns, "dns"},
      {ConnectStage::starting, "starting"},         {ConnectStage::checking, "checking"},
  };
  for (const auto& [value, name] : stages) {
    SCOPED_TRACE(name);
    ConnectionStatus s;
    s.stage = value;
    // The stage stands in the middle of the text, so it is searched for; the closing quote and
    // comma make sure that the whole name matches.
    EXPECT_NE(connection_status::serialize_connection_status(s).find(R"("stage":")" + std::string(name) + "\","),
              std::string::npos);
  }
}

// A value outside the enumeration, here 7, must still give valid text, so whatever is not tun is
// written as system_proxy.
TEST(ConnectionStatus, ModeIsTunOnlyForTun) {
  const std::pair<settings::ConnectionMode, std::string_view> cases[] = {
      {settings::ConnectionMode::tun, R"("tun")"},
      {settings::ConnectionMode::system_proxy, R"("system_proxy")"},
      {static_cast<settings::ConnectionMode>(7), R"("system_proxy")"},  // a value no name belongs to
  };
  for (const auto& [mode, text] : cases) {
    SCOPED_TRACE(text);
    // The mode is written without a surrounding record, so the text is just the quoted name.
    json::Writer out;
    connection_status::serialize_connection_mode(out, mode);
    EXPECT_EQ(out.text(), text);
  }
}
