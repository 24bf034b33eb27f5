/*
 * Drives the command dispatcher from the name lookup through the decoding of arguments and the
 * body to the answer. Tests pass it an invocation whose responder puts answers into a shared,
 * locked list, and they wait on that list because async bodies finish on the runtime. Bodies are
 * given as a list in the order of the command table, so a test can replace single entries or
 * record what reaches them. Several tests join the runtime first, so that the answers or calls
 * they then count are final.
 */
#include "desktop/commands/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <source_location>
#include <stdexcept>

#include "core/base/json/reader.hpp"
#include "desktop/model/command_error.hpp"
#include "support/gate.hpp"
#include "support/real_limit.hpp"
#include "support/stop_unless.hpp"

namespace {

using commands::Args;
using commands::Kind;
using invoke::Answer;

// Takes the parsed value without checking for failure, so the text must be valid JSON.
json::Value j(std::string_view text) { return json::parse_value(text).value(); }

// The rejection the interface receives for an argument failure: the text as a JSON string.
Answer rejected_with(std::string_view text) {
  // The writer adds the quotes and escapes those inside, which the cases with a quoted value in
  // their message depend on: string "5" becomes string \"5\" within the outer quotes.
  json::Writer w;
  w.string(text);
  return std::unexpected(w.take());
}

// Every answer given to one invoke, in arrival order.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  // Guarded by the mutex, since answers may come from runtime threads while the test thread reads.
  std::vector<Answer> given;

  void add(Answer a) {
    {
      std::lock_guard lock(mutex);
      given.push_back(std::move(a));
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the mutex
    // again.
    arrived.notify_all();
  }
  // The first answer; waits for it.
  Answer first(std::source_location where = std::source_location::current()) {
    // The condition is tested before sleeping, so an answer given before this call is not missed.
    // The time limit turns a lost answer into a stop instead of a hang, and the default argument
    // makes the report point at the caller's line.
    std::unique_lock lock(mutex);
    test_support::stop_unless(arrived.wait_for(lock, test_support::kRealLimit, [this] { return !given.empty(); }),
                              "the first answer", where);
    // The copy is made while the lock is still held.
    return given.front();
  }
  // Does not wait, so the number is final only once the runtime has been joined.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return given.size();
  }
};

// Holds a body until the test opens it.
struct Gate {
  // Must stay above the future, whose initialiser reads this member; members are initialised in
  // the order of declaration.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// The parameters are taken by value because a coroutine keeps them in its own frame: references
// could dangle once the caller has returned. The gate is waited on inside run_blocking, so the
// coroutine is suspended meanwhile, and the answer is returned only after the gate opens.
runtime::Task<Answer> wait_at(state::Context ctx, std::shared_ptr<Gate> gate, std::string answer) {
  auto waiting = runtime::run_blocking(*ctx.runtime, [gate] {
    test_support::pass_gate(gate->opened);
    return true;
  });
  (void)co_await std::move(waiting);
  co_return answer;
}

// A body for every row that keeps what it was given and answers null.
struct Received {
  // Guards the calls, as bodies of async rows may record from runtime threads.
  std::mutex mutex;
  std::vector<std::pair<std::string, Args>> calls;
  void add(std::string_view name, Args args) {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::string(name), std::move(args));
  }
};

// Records first and answers afterwards, so a test that has seen the answer can rely on the call
// being in the list.
runtime::Task<Answer> record_async(std::shared_ptr<Received> into, std::string name, Args args) {
  into->add(name, std::move(args));
  co_return "null";
}

// Gives one body per row in table order, the order row_index counts in. The kind of each body must
// follow its row, because a body of the other kind is not run and the call is answered with an
// error.
std::vector<commands::Body> recording_bodies(const std::shared_ptr<Received>& into) {
  std::vector<commands::Body> bodies;
  for (const commands::Command& row : commands::command_table()) {
    std::string name(row.name);
    if (row.kind == Kind::sync) {
      bodies.emplace_back(commands::SyncBody([into, name](const state::Context&, Args args) -> Answer {
        into->add(name, std::move(args));
        return "null";
      }));
    } else {
      // This lambda is not a coroutine itself. It hands copies of its captures to record_async, so
      // the task does not depend on the lambda staying alive.
      bodies.emplace_back(commands::AsyncBody(
          [into, name](state::Context, Args args) { return record_async(into, name, std::move(args)); }));
    }
  }
  return bodies;
}

// The position is the distance between two pointers, which has a meaning only when the row found
// lies in the table, so the name must be one of its commands.
std::size_t row_index(std::string_view name) {
  const commands::Command* row = commands::find_command(name);
  EXPECT_NE(row, nullptr) << name;
  return static_cast<std::size_t>(row - commands::command_table().data());
}

class Dispatch : public ::testing::Test {
 protected:
  // No framework: the bodies that need one find the cell empty.
  lib::AppHandleCell handles;
  // Declared after the handles and therefore destroyed before them. The context holds plain
  // pointers to both and owns neither.
  runtime::Runtime rt{2, 4};
  state::Context ctx;

  Dispatch() {
    ctx.runtime = &rt;
    ctx.handles = &handles;
  }

  struct Call {
    bool handled = false;
    // Whether the responder had been used by the time dispatch returned. For an async body on the
    // runtime either value is possible, so tests assert it only where that timing is certain.
    bool answered_on_return = false;
    std::shared_ptr<Answers> answers;
  };

  Call invoke(std::string name, json::Value args, std::span<const commands::Body> bodies = commands::command_bodies()) {
    // Shared between the responder's callback and the returned call, so an answer that arrives
    // late still has a list to go to.
    auto answers = std::make_shared<Answers>();
    invoke::Responder responder([answers](Answer a) { answers->add(std::move(a)); });
    // Copied before the original is moved into dispatch. Copies share their answered state, so
    // this one can still be asked afterwards.
    invoke::Responder kept = responder;
    Call call;
    call.handled = commands::dispatch(ctx, {std::move(name), std::move(args), std::move(responder)}, bodies);
    call.answered_on_return = kept.answered();
    call.answers = answers;
    return call;
  }
  // The answer of a command of the table.
  Answer answer(std::string name, std::string_view args,
                std::span<const commands::Body> bodies = commands::command_bodies()) {
    Call call = invoke(std::move(name), j(args), bodies);
    EXPECT_TRUE(call.handled);
    // Waits for the answer, so it serves sync and async commands alike.
    return call.answers->first();
  }
};

}  // namespace

TEST_F(Dispatch, NamesOutsideTheTableAreLeftToTheFrameworkUnanswered) {
  // Near misses of real names: other case, added spaces, one letter more or less. The entry with a
  // null byte needs its explicit length of 8, seven letters and the null, because a plain literal
  // would end at the null and be the valid name connect.
  const std::string_view names[] = {"Ping_node",
                                    "ping_node ",
                                    "ping_nodes",
                                    " ping_node",
                                    "PING_NODE",
                                    "ping_nod",
                                    "",
                                    "connect\n",
                                    "phone_open_private_dns_",
                                    std::string_view("connect\0", 8),
                                    "get-snapshot"};
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    Call call = invoke(std::string(name), json::Value::object());
    EXPECT_FALSE(call.handled);
    // An answer given here would use up the responder before the framework had its turn.
    EXPECT_FALSE(call.answered_on_return);
    EXPECT_EQ(commands::find_command(name), nullptr);
  }
  rt.join();
  EXPECT_EQ(commands::not_found_text("Ping_node"), "Command Ping_node not found");
  // The name is quoted as received, so its trailing space shows as a double space in the text.
  EXPECT_EQ(commands::not_found_text("ping_node "), "Command ping_node  not found");
}

TEST(CommandTable, EveryNameIsFoundWithItsOwnRow) {
  auto table = commands::command_table();
  // A fixed number, so adding or removing a command has to be repeated here.
  ASSERT_EQ(table.size(), 76u);
  for (const commands::Command& row : table) {
    // A copy in another buffer: the lookup compares bytes, not addresses.
    const std::string name(row.name);
    // Compares addresses of rows, so two rows with the same name would fail: the lookup can return
    // only one of them.
    EXPECT_EQ(commands::find_command(name), &row) << name;
  }
  // The sync rows, as the interface relies on them answering at once.
  const std::set<std::string_view> sync = {"subscription_qr",
                                           "clipboard_subscription",
                                           "clipboard_text",
                                           "subscription_in_text",
                                           "take_pending_import",
                                           "happ_routing_preview",
                                           "service_status",
                                           "dismiss_whats_new",
                                           "get_logs",
                                           "clear_logs",
                                           "ui_ready",
                                           "ui_error",
                                           "quit_app",
                                           "open_external",
                                           "open_time_settings",
                                           "set_autostart",
                                           "play_sound",
                                           "test_notification",
                                           "lan_address",
                                           "get_connections",
                                           "clear_connections",
                                           "traffic_history",
                                           "traffic_usage",
                                           "clear_traffic_usage",
                                           "reset_cert_pins",
                                           "reveal_support_report",
                                           "phone_open_private_dns"};
  // A set drops repeated names, so the size shows that none was listed twice above.
  ASSERT_EQ(sync.size(), 27u);
  for (const commands::Command& row : table) {
    // Works in both directions: a listed row that is async fails, and so does a sync row that is
    // not listed.
    EXPECT_EQ(row.kind, sync.contains(row.name) ? Kind::sync : Kind::async) << row.name;
  }
}

TEST_F(Dispatch, ArgumentsThatDoNotDecodeAreRejectedBeforeTheBody) {
  // The integers lie just outside their ranges: 4294967296 is one above the largest u32, and
  // 2147483648 and -2147483649 are one beyond either end of i32. A whole number out of range is an
  // "invalid value", while 1.5, a string or null is an "invalid type".
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view text;
  } cases[] = {
      {"ping_node", "{}", "invalid args `id` for command `ping_node`: command ping_node missing required key id"},
      {"ping_node", R"({"id":5})",
       "invalid args `id` for command `ping_node`: invalid type: integer `5`, expected a string"},
      {"ping_node", R"({"id":null})",
       "invalid args `id` for command `ping_node`: invalid type: null, expected a string"},
      // The key is matched byte for byte.
      {"ping_node", R"({"Id":"n1"})",
       "invalid args `id` for command `ping_node`: command ping_node missing required key id"},
      {"save_settings", "{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {"save_settings", R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings"},
      {"udp_check", R"({"seconds":-1})",
       "invalid args `seconds` for command `udp_check`: invalid value: integer `-1`, expected u32"},
      {"udp_check", R"({"seconds":1.5})",
       "invalid args `seconds` for command `udp_check`: invalid type: floating point `1.5`, expected u32"},
      {"udp_check", R"({"seconds":4294967296})",
       "invalid args `seconds` for command `udp_check`: invalid value: integer `4294967296`, expected u32"},
      {"udp_check", R"({"seconds":"5"})",
       "invalid args `seconds` for command `udp_check`: invalid type: string \"5\", expected u32"},
      {"resolve_conflicts", R"({"kill":[1,-1],"disableProxy":true})",
       "invalid args `kill` for command `resolve_conflicts`: invalid value: integer `-1`, expected u32"},
      {"resolve_conflicts", R"({"kill":7,"disableProxy":true})",
       "invalid args `kill` for command `resolve_conflicts`: invalid type: integer `7`, expected a sequence"},
      // Decoding order: the first argument of the row fails first.
      {"resolve_conflicts", R"({"disableProxy":"yes"})",
       "invalid args `kill` for command `resolve_conflicts`: command resolve_conflicts missing required key kill"},
      {"resolve_conflicts", R"({"kill":[]})",
       "invalid args `disableProxy` for command `resolve_conflicts`: command resolve_conflicts missing required key "
       "disableProxy"},
      {"test_dns", R"({"address":"1.1.1.1","direct":1})",
       "invalid args `direct` for command `test_dns`: invalid type: integer `1`, expected a boolean"},
      {"validate_rules", R"({"entries":["a",2]})",
       "invalid args `entries` for command `validate_rules`: invalid type: integer `2`, expected a string"},
      {"traffic_history", R"({"since":-1})",
       "invalid args `since` for command `traffic_history`: invalid value: integer `-1`, expected u64"},
      {"traffic_history", R"({"since":"1"})",
       "invalid args `since` for command `traffic_history`: invalid type: string \"1\", expected u64"},
      {"phone_step_location", R"({"step":2147483648})",
       "invalid args `step` for command `phone_step_location`: invalid value: integer `2147483648`, expected i32"},
      {"phone_step_location", R"({"step":-2147483649})",
       "invalid args `step` for command `phone_step_location`: invalid value: integer `-2147483649`, expected i32"},
      {"phone_battery", "{}",
       "invalid args `request` for command `phone_battery`: command phone_battery missing required key request"},
      {"set_system_bars", R"({"color":"#000000"})",
       "invalid args `light` for command `set_system_bars`: command set_system_bars missing required key light"},
      // Arguments that are not an object fail the row's first argument.
      {"ping_node", R"("n1")",
       "invalid args `id` for command `ping_node`: invalid type: string \"n1\", expected a map"},
      {"select_node", "null", "invalid args `id` for command `select_node`: invalid type: null, expected a map"},
      {"rename_subscription", R"(["a","b"])",
       "invalid args `id` for command `rename_subscription`: invalid type: sequence, expected a map"},
  };
  auto received = std::make_shared<Received>();
  const auto bodies = recording_bodies(received);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    // The recording bodies show below whether any body was reached.
    EXPECT_EQ(answer(std::string(c.command), c.args, bodies), rejected_with(c.text));
    // The real bodies reject alike.
    EXPECT_EQ(answer(std::string(c.command), c.args), rejected_with(c.text));
  }
  // Lets a body that was wrongly started finish and record itself, and makes it possible to read
  // the calls without the lock.
  rt.join();
  EXPECT_TRUE(received->calls.empty());
}

TEST_F(Dispatch, BodiesReceiveTheDecodedArgumentsInTheRowsOrder) {
  using Text = std::optional<std::string>;
  using Since = std::optional<std::uint64_t>;
  struct Case {
    std::string_view command;
    std::string_view args;
    // Listed in the row's order, not that of the JSON: the rename case passes name before id and
    // expects id first. The type of each value counts too, so an optional text without a value
    // differs from an empty string. The largest u64, 18446744073709551615, would not survive a
    // detour through a double.
    Args expected;
  } cases[] = {
      {"select_node", R"({"id":null})", {Text()}},
      {"select_node", "{}", {Text()}},
      {"select_node", R"({"id":"n1"})", {Text("n1")}},
      {"remove_subscription", R"({"id":null})", {Text()}},
      {"traffic_history", "{}", {Since()}},
      {"traffic_history", R"({"since":null})", {Since()}},
      {"traffic_history", R"({"since":18446744073709551615})", {Since(18446744073709551615u)}},
      {"udp_check", R"({"seconds":4294967295})", {std::uint32_t{4294967295u}}},
      {"udp_check", R"({"seconds":0})", {std::uint32_t{0}}},
      {"phone_step_location", R"({"step":-2147483648})", {std::int32_t{-2147483647 - 1}}},
      {"resolve_conflicts",
       R"({"disableProxy":false,"kill":[0,4294967295]})",
       {std::vector<std::uint32_t>{0, 4294967295u}, false}},
      {"rename_subscription", R"({"name":"Дом","id":"s1"})", {std::string("s1"), std::string("Дом")}},
      {"import_local_configs", R"({"text":"[Interface]"})", {std::string("[Interface]"), Text()}},
      {"validate_rules", R"({"entries":[]})", {std::vector<std::string>{}}},
      // Members the command does not know are ignored, whatever they hold.
      {"ping_node", R"({"id":"n1","Id":5,"extra":{"deep":[null]}})", {std::string("n1")}},
      {"get_snapshot", R"({"anything":true})", {}},
      // Commands without arguments do not look at them.
      {"ping_all", "[1,2]", {}},
      {"save_settings", R"({"settings":{}})", {settings::default_settings()}},
  };
  auto received = std::make_shared<Received>();
  const auto bodies = recording_bodies(received);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    {
      // One recorder serves all cases, so it is emptied before each to let the count of one below
      // refer to this case alone.
      std::lock_guard lock(received->mutex);
      received->calls.clear();
    }
    // Waiting for the answer is enough here without a join, because the bodies record before they
    // answer.
    EXPECT_EQ(answer(std::string(c.command), c.args, bodies), Answer("null"));
    std::lock_guard lock(received->mutex);
    ASSERT_EQ(received->calls.size(), 1u);
    EXPECT_EQ(received->calls[0].first, c.command);
    EXPECT_EQ(received->calls[0].second, c.expected);
  }
}

TEST_F(Dispatch, BodyFailuresReachTheInterfaceAsTheErrorObject) {
  command_error::CommandError with_hint = command_error::error_from_texts(command_error::Code::core_timeout, "no port");
  with_hint.hint = command_error::Hint::timeout;
  // A missing hint is left out of the object, while an empty message is still written.
  struct Case {
    std::string_view name;
    command_error::CommandError error;
    std::string_view expected;
  } cases[] = {
      {"no hint, empty message", command_error::error_from_texts(command_error::Code::happ_off, ""),
       R"({"code":"happ_off","message":""})"},
      {"with hint", with_hint, R"({"code":"core_timeout","message":"no port","hint":"timeout"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the real list, in which only the entry under test is replaced.
    std::vector<commands::Body> bodies(commands::command_bodies().begin(), commands::command_bodies().end());
    const std::string failure = command_error::serialize_command_error(c.error);
    bodies[row_index("happ_routing_preview")] =
        commands::SyncBody([failure](const state::Context&, Args) -> Answer { return std::unexpected(failure); });
    // The body's error text arrives unchanged as a JSON object. It is not quoted again into a JSON
    // string, as the text of an argument failure is.
    EXPECT_EQ(answer("happ_routing_preview", R"({"text":"x"})", bodies), Answer(std::unexpected(c.expected)));
  }
}

TEST_F(Dispatch, ABodyThatThrowsIsAnsweredInternalWithItsText) {
  std::vector<commands::Body> bodies(commands::command_bodies().begin(), commands::command_bodies().end());
  bodies[row_index("get_logs")] =
      commands::SyncBody([](const state::Context&, Args) -> Answer { throw std::runtime_error("ring gone"); });
  // Without a co_return or co_await this lambda is an ordinary function, so it throws while being
  // called, before any task exists. Dispatch has to catch errors from making the task as well.
  bodies[row_index("connect")] =
      commands::AsyncBody([](state::Context, Args) -> runtime::Task<Answer> { throw std::runtime_error("no engine"); });
  // A body of the other kind than its row's never runs.
  bodies[row_index("disconnect")] = commands::SyncBody([](const state::Context&, Args) -> Answer { return "1"; });

  EXPECT_EQ(answer("get_logs", "{}", bodies), Answer(std::unexpected(R"({"code":"internal","message":"ring gone"})")));
  EXPECT_EQ(answer("connect", "{}", bodies), Answer(std::unexpected(R"({"code":"internal","message":"no engine"})")));
  EXPECT_EQ(answer("disconnect", "{}", bodies), Answer(std::unexpected(R"({"code":"internal","message":"no body"})")));
}

TEST_F(Dispatch, SyncIsAnsweredAtOnceWhileAsyncRunsAndAsyncAnswerInCompletionOrder) {
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  std::vector<commands::Body> bodies(commands::command_bodies().begin(), commands::command_bodies().end());
  bodies[row_index("connect")] =
      commands::AsyncBody([first](state::Context ctx, Args) { return wait_at(std::move(ctx), first, R"("first")"); });
  bodies[row_index("disconnect")] = commands::AsyncBody(
      [second](state::Context ctx, Args) { return wait_at(std::move(ctx), second, R"("second")"); });

  // Answers land here in arrival order.
  auto order = std::make_shared<Answers>();
  auto invoke_into = [&](std::string name) {
    invoke::Responder responder([order](Answer a) { order->add(std::move(a)); });
    invoke::Responder kept = responder;
    EXPECT_TRUE(commands::dispatch(ctx, {std::move(name), json::Value::object(), std::move(responder)}, bodies));
    return kept;
  };
  invoke::Responder connect = invoke_into("connect");
  invoke::Responder disconnect = invoke_into("disconnect");
  // Certain rather than a matter of timing, as both bodies are held at closed gates.
  EXPECT_FALSE(connect.answered());
  EXPECT_FALSE(disconnect.answered());

  Call sync = invoke("phone_open_private_dns", json::Value::object(), bodies);
  EXPECT_TRUE(sync.answered_on_return);
  EXPECT_EQ(sync.answers->first(), Answer("null"));
  // The sync command was answered while both async ones were still waiting, so it did not queue
  // behind them.
  EXPECT_EQ(order->count(), 0u);

  // The later call finishes first and answers first.
  second->open.set_value();
  // Waiting here before opening the other gate fixes the order; with both gates opened at once
  // either answer could come first.
  EXPECT_EQ(order->first(), Answer(R"("second")"));
  first->open.set_value();
  rt.join();
  std::lock_guard lock(order->mutex);
  // Read directly under the lock, as the whole list is compared and not just its first entry.
  EXPECT_EQ(order->given, (std::vector<Answer>{R"("second")", R"("first")"}));
  EXPECT_EQ(sync.answers->count(), 1u);
}

TEST_F(Dispatch, ManyConcurrentCallsAreEachAnsweredOnce) {
  std::vector<Call> calls;
  for (int i = 0; i < 200; ++i) {
    // Odd numbers call phone_add_tile and even ones phone_step_location, so call 0 expects null
    // and call 1 expects "unsupported". The check below uses the same parity.
    calls.push_back(invoke(i % 2 ? "phone_add_tile" : "phone_step_location", j(R"({"step":1})")));
  }
  rt.join();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // After the join the count is final, so both a lost and a doubled answer show. It is fatal
    // because reading the first answer of an empty list would wait for the time limit.
    ASSERT_EQ(calls[i].answers->count(), 1u);
    EXPECT_EQ(calls[i].answers->first(), Answer(i % 2 ? R"("unsupported")" : "null"));
  }
}

TEST_F(Dispatch, AsyncWithoutARuntimeIsStillAnswered) {
  // With nowhere to run the task, dispatch still counts the command as handled and rejects it
  // before returning, so the interface is not left waiting.
  ctx.runtime = nullptr;
  Call call = invoke("phone_add_tile", json::Value::object());
  EXPECT_TRUE(call.handled);
  EXPECT_TRUE(call.answered_on_return);
  EXPECT_EQ(call.answers->first(), Answer(std::unexpected(R"({"code":"internal","message":"no runtime"})")));
}

TEST(Responder, TakesOneAnswerAndDropsTheRest) {
  int calls = 0;
  Answer last;
  invoke::Responder responder([&](Answer a) {
    ++calls;
    last = std::move(a);
  });
  invoke::Responder copy = responder;
  // The copy answers first and the original is then refused, which shows that copies share one
  // state. The return value tells whether the answer was taken, and a late rejection is dropped
  // just like a late result.
  EXPECT_TRUE(copy.answer("1"));
  EXPECT_FALSE(responder.answer("2"));
  EXPECT_FALSE(copy.answer(std::unexpected("3")));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, Answer("1"));
  EXPECT_TRUE(responder.answered());
}
