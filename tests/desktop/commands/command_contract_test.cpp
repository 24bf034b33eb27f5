/*
 * Holds the contract of commands, events and records against the tables, writers and fixtures it
 * has to agree with. The tests share one contract. The first ones check it against itself, the
 * command table and the event list, and the later ones parse JSON text and check it against a type
 * named in the contract. That text comes from the program's own writers or from the interface's
 * scripted answers on disk, so a member changed on one side only is reported as a mismatch.
 */
#include "desktop/commands/command_contract.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/base/json/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/snapshot.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/state_contract.hpp"
#include "support/paths.hpp"

namespace {

// Built on the first call and kept until the process ends, so pointers into it, such as the
// command found for a fixture below, stay valid.
const contract::Contract& program() {
  static const contract::Contract c = commands::program_contract();
  return c;
}

void expect_value_fits(const json::Value& value, std::string_view type) {
  // The type is looked up by name in the shared contract. The error is read only when the check
  // fails, and the failure is not fatal, so a caller goes on to its next value.
  const auto done = contract::check(value, type, program());
  EXPECT_TRUE(done) << done.error();
}

void expect_fits(const std::string& text, std::string_view type) {
  SCOPED_TRACE(text);
  expect_value_fits(json::Value::parse(text), type);
}

json::Value default_settings_value() {
  // Goes through the real writer and back through the parser, so the value has the members the
  // writer gives it and needs no upkeep here when settings change.
  std::string text;
  settings::write_settings_json(settings::default_settings(), text);
  return json::Value::parse(text);
}

TEST(CommandContract, HoldsTogether) {
  const auto verified = contract::verify(program());
  EXPECT_TRUE(verified) << verified.error();
}

// A record taken from a field table names every member's type, those its writers write included.
TEST(CommandContract, EveryRecordMemberHasAType) {
  for (const contract::Record& record : program().records)
    for (const contract::Member& member : record.members) EXPECT_NE(member.type, "unknown") << record.name;
}

TEST(CommandContract, EveryRowAndEveryEventOnce) {
  const auto table = commands::command_table();
  // Fatal, because the loop uses one index for both lists. Commands must stand in the contract in
  // the order of the table, and the same holds for the arguments of each command.
  ASSERT_EQ(program().commands.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    const contract::Command& c = program().commands[i];
    EXPECT_EQ(c.name, table[i].name);
    EXPECT_EQ(c.answer, table[i].answer);
    ASSERT_EQ(c.args.size(), table[i].arguments().size());
    for (std::size_t k = 0; k < c.args.size(); ++k) EXPECT_EQ(c.args[k].name, table[i].arguments()[k].key);
  }
  std::set<std::string> events;
  for (const contract::Event& e : program().events) {
    EXPECT_FALSE(e.payload.empty()) << e.name;
    events.insert(e.name);
  }
  // Compared as sets, so the order in which the contract lists its events does not matter.
  EXPECT_EQ(events, std::set<std::string>(events::kAll.begin(), events::kAll.end()));
}

TEST(CommandContract, ArgumentTypesAreWhatTheDecoderReads) {
  struct Case {
    commands::ArgType type;
    contract::Member member;
  };
  // Optional kinds differ twice from the plain ones: the type text gains "| null" and the member
  // is marked optional. Both 32-bit integer kinds become the same "number".
  const Case cases[] = {
      {commands::ArgType::text, {"k", "string", false}},
      {commands::ArgType::optional_text, {"k", "string | null", true}},
      {commands::ArgType::boolean, {"k", "boolean", false}},
      {commands::ArgType::u32, {"k", "number", false}},
      {commands::ArgType::i32, {"k", "number", false}},
      {commands::ArgType::optional_u64, {"k", "number | null", true}},
      {commands::ArgType::text_list, {"k", "string[]", false}},
      {commands::ArgType::u32_list, {"k", "number[]", false}},
      {commands::ArgType::settings, {"k", "Settings", false}},
  };
  // Ties the number of cases to the number of alternatives an argument can hold: a new alternative
  // stops the build until a case is added here.
  static_assert(std::variant_size_v<commands::Arg> == std::size(cases));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.member.type);
    EXPECT_EQ(commands::argument_member({"k", k.type}), k.member);
  }
}

// The records as their writers write them, with every optional part present and absent.
TEST(CommandContract, WrittenRecordsFitTheirTypes) {
  std::string settings_text;
  settings::write_settings_json(settings::default_settings(), settings_text);
  expect_fits(settings_text, "Settings");

  // The same object is written twice: first as constructed, then with its optional parts filled
  // in, so both shapes are checked against one type.
  connection_status::ConnectionStatus status;
  expect_fits(connection_status::serialize_connection_status(status), "ConnectionStatus");
  status.status = connection_status::ConnectionState::connected;
  status.nodeId = "n1";
  status.since = 5;
  status.error = command_error::CommandError{command_error::Code::core_timeout, "text", command_error::Hint::clock};
  status.delayMs = 40;
  status.exit = connection_status::ExitAddress{"203.0.113.7", "NL"};
  status.via = "m";
  status.hint = command_error::Hint::clock;
  status.stage = connection_status::ConnectStage::dns;
  expect_fits(connection_status::serialize_connection_status(status), "ConnectionStatus");

  commands::SnapshotSources empty;
  expect_fits(commands::write_ui_snapshot(empty), "Snapshot");

  commands::SnapshotSources full;
  ProfileView view;
  view.meta.total = 10;
  view.meta.title = "t";
  view.meta.tarvel.mirrors = {"m"};
  view.meta.tarvel.newDomain = "example.com";
  view.nodes.push_back(NodeSummary{.id = "a", .name = "A", .country = "NL", .protocol = "vless", .transport = "tcp",
                                   .security = "reality", .members = 2, .multiplier = 1.5F, .panel = true,
                                   .recommended = true, .section = "s", .description = "d", .local = false});
  // Only the id is set, so the list holds a filled node and a nearly empty one.
  NodeSummary bare;
  bare.id = "b";
  view.nodes.push_back(bare);
  view.skipped.push_back(Skipped{"x", "why", "code"});
  view.notices = {"n"};
  view.lastError = "e";
  full.profile = view;
  state::SubscriptionSummary key;
  key.id = "k";
  // The list takes a copy at this point, so the first entry keeps only its id while the fields set
  // below go into the second.
  full.subscriptions.push_back(key);
  key.name = "n";
  key.title = "t";
  key.active = true;
  key.expire = 1;
  key.total = 3;
  key.lastError = "e";
  full.subscriptions.push_back(key);
  // One node with a measured delay and one without, so both forms of the value are written. The
  // history below mixes them in the same way.
  full.pings = {{"a", 30}, {"b", std::nullopt}};
  full.pinging = {"a"};
  full.whatsNew = status_feed::WhatsNew{"1.0", "notes", 7};
  full.update = updater::UpdateInfo{"2.0", "notes", std::nullopt};
  full.statusFeed.push_back(status_feed::FeedItem{"i", "warn", "text", "https://example.com"});
  full.statusFeed.push_back(status_feed::FeedItem{"j", "info", "text", std::nullopt});
  full.pingHistory["a"] = {30, std::nullopt};
  full.machine.service = {.installed = true, .running = false};
  expect_fits(commands::write_ui_snapshot(full), "Snapshot");
}

// The interface's scripted answers of the commands whose program side lands later, and of the
// speed diagnosis's events (ui/tests/fixtures/README.md): what the browser tests feed the
// interface must be what the program is to answer.
TEST(CommandContract, TheInterfacesScriptedAnswersFitTheirTypes) {
  const auto folder =
      std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" / "fixtures";
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    const std::string stem = entry.path().stem().string();
    SCOPED_TRACE(stem);
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const json::Value value = json::Value::parse(text.str());
    ++checked;

    // Such a file is named after an event and holds a list of payloads, so it is dealt with before
    // the command lookup, which would find no match and fail.
    if (stem.starts_with("speed-diag-progress-")) {
      ASSERT_TRUE(value.is_array());
      for (const json::Value& payload : value)
        expect_value_fits(payload, state_contract::payload_type(events::kSpeedDiagProgress));
      continue;
    }
    // The file name is a command's name, a dash and a free ending. The longest matching name wins:
    // with commands a and a-b, the file a-b-ok matches both and belongs to a-b.
    const contract::Command* command = nullptr;
    for (const contract::Command& c : program().commands)
      if (stem.starts_with(c.name + "-") && (!command || c.name.size() > command->name.size())) command = &c;
    ASSERT_NE(command, nullptr) << "no command of that name";
    if (stem.starts_with(command->name + "-error-")) {
      expect_value_fits(value, "CommandError");
      continue;
    }
    // Either the answer alone or {"args", "answer" | "rejection"}.
    const bool wrapped = value.is_object() && (value.contains("answer") || value.contains("rejection"));
    // The wrapped form is recognised by its keys alone, so an answer that has a member called
    // answer or rejection itself must be scripted in the wrapped form.
    if (!wrapped) {
      expect_value_fits(value, command->answer);
      continue;
    }
    if (value.contains("args")) {
      // Walks the arguments of the contract, not those of the script, so an argument the script
      // leaves out is accepted only if it is optional.
      for (const contract::Member& m : command->args) {
        SCOPED_TRACE(m.name);
        if (value["args"].contains(m.name))
          expect_value_fits(value["args"][m.name], m.type);
        else
          EXPECT_TRUE(m.optional);
      }
    }
    if (value.contains("rejection")) expect_value_fits(value["rejection"], "CommandError");
    if (!value.contains("answer")) continue;
    if (command->answer == "Settings") {
      // A script names only the members its test reads; the rest are the defaults.
      json::Value full = default_settings_value();
      // Objects are merged member by member, so a script that sets one nested member keeps the
      // defaults beside it.
      full.merge_patch(value["answer"]);
      expect_value_fits(full, "Settings");
    } else {
      expect_value_fits(value["answer"], command->answer);
    }
  }
  // A folder without JSON files would otherwise pass, as the loop would have nothing to check.
  EXPECT_GE(checked, 20u);
}

}  // namespace
