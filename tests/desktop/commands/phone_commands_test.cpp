/*
 * Runs the phone commands through the dispatcher without framework handles and compares each
 * answer, success or error, as a whole. call() passes the parsed arguments on with a responder
 * that fulfils a promise, then waits a limited time for the result. One runtime serves the cases
 * of a test in turn. The bar colour is tested for its format, while the other commands are
 * expected to give fixed answers.
 */
#include "desktop/commands/phone_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/base/json/reader.hpp"
#include "desktop/commands/commands.hpp"
#include "support/stop_unless.hpp"

namespace {

using invoke::Answer;

// The answer of one command through the dispatcher.
Answer call(runtime::Runtime& rt, std::string name, std::string_view args) {
  const lib::AppHandleCell handles;  // no framework
  state::Context ctx;
  ctx.runtime = &rt;
  ctx.handles = &handles;
  // Shared ownership keeps the promise alive inside the responder for as long as the command holds
  // on to it.
  auto answer = std::make_shared<std::promise<Answer>>();
  invoke::Responder responder([answer](Answer a) { answer->set_value(std::move(a)); });
  EXPECT_TRUE(commands::invoke_handler(ctx, {std::move(name), json::parse_value(args).value(), std::move(responder)}));
  return test_support::get_within(answer->get_future());
}

const Answer kBadColor = std::unexpected(R"({"code":"internal","message":"bad color"})");

}  // namespace

TEST(PhoneCommands, SystemBarsTakeANumberSignAndSixHexDigits) {
  struct Case {
    std::string_view color;
    Answer expected;
  } cases[] = {
      {"#a1B2c3", "null"},     {"#000000", "null"},
      {"#FFFFFF", "null"},     {"#a1b2c", kBadColor},    // five digits
      {"#a1b2c3d", kBadColor},  // seven digits
      {"a1b2c3#", kBadColor},   // sign at the end
      {"#a1b2g3", kBadColor},   // a letter beyond F
      {"", kBadColor},         {"#", kBadColor},
      {"#a1b2c ", kBadColor},  {"#a1b2c3 ", kBadColor},
      {"##a1b2c", kBadColor},  {"#\xd0\xb0\xd0\xb1\xd0\xb2", kBadColor},  // seven bytes, not digits
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color);
    // Built with the JSON writer so that empty, spaced and non-ASCII colours reach the command as
    // valid strings.
    json::Writer w;
    w.begin_object();
    w.key("color");
    w.string(c.color);
    w.key("light");
    w.boolean(true);
    w.end_object();
    EXPECT_EQ(call(rt, "set_system_bars", w.text()), c.expected);
  }
}

TEST(PhoneCommands, TheOthersGiveTheirFixedAnswers) {
  // The two step cases, -1 and 2147483647, the largest signed 32-bit value, get the same null.
  struct Case {
    std::string_view command;
    std::string_view args;
    Answer expected;
  } cases[] = {
      {"phone_add_tile", "{}", R"("unsupported")"},      {"network_status", "{}", "null"},
      {"phone_battery", R"({"request":true})", "null"},  {"phone_always_on", R"({"open":false})", "null"},
      {"phone_autostart", R"({"open":true})", "null"},   {"phone_private_dns", "{}", "null"},
      {"phone_step_location", R"({"step":-1})", "null"}, {"phone_step_location", R"({"step":2147483647})", "null"},
      {"phone_open_private_dns", "{}", "null"},
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(rt, std::string(c.command), c.args), c.expected);
  }
}
