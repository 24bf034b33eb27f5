/*
 * Reads JSON answers of the service into a verdict, a greeting and status flags, and checks that
 * an answer of the wrong shape yields defaults, not a failure. Each test walks a table: the text
 * is parsed, given to the function under test, and the result compared with the row. The rows go
 * from well-formed answers to missing, null and mistyped members, and on to answers that are not
 * objects at all.
 */
#include "desktop/service_client/service_answers.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using command_error::Code;

// The rows hold valid JSON only; what they vary is the shape of the answer, not its syntax.
json::Value parsed(std::string_view text) { return json::parse_value(text).value(); }

// What the answer's verdict is: accepted, or the refusal it makes.
TEST(ServiceAnswers, OkOnlyWhenTrueElseTheRefusalAsSent) {
  struct Case {
    std::string_view name;
    std::string_view answer;
    bool ok;
    Code code;  // of the refusal, also for an accepted answer
    std::string message;
  };
  // Code and message are read independently of each other. {"ok":null,"code":"io"} keeps its code
  // and gets an empty message, while {"ok":1,"message":"m"} keeps its message and gets
  // service_error. A code has to match a known word exactly, so "IO" falls back to service_error
  // too.
  const Case cases[] = {
      {"ok", R"({"ok":true})", true, Code::service_error, ""},
      {"ok with others", R"({"ok":true,"running":true,"extra":[1,{"a":null}]})", true, Code::service_error, ""},
      {"refusal", R"({"ok":false,"code":"invalid_options","message":"m"})", false, Code::invalid_options, "m"},
      {"refusal with others", R"({"code":"io","message":"later","ok":false,"since":5})", false, Code::io, "later"},
      {"no ok", R"({"code":"io","message":"m"})", false, Code::io, "m"},
      {"ok null", R"({"ok":null,"code":"io"})", false, Code::io, ""},
      {"ok as text", R"({"ok":"true"})", false, Code::service_error, ""},
      {"ok as number", R"({"ok":1,"message":"m"})", false, Code::service_error, "m"},
      {"no code", R"({"ok":false})", false, Code::service_error, ""},
      {"code null", R"({"ok":false,"code":null,"message":"m"})", false, Code::service_error, "m"},
      {"code not text", R"({"ok":false,"code":5,"message":null})", false, Code::service_error, ""},
      {"code as list", R"({"ok":false,"code":["io"],"message":"m"})", false, Code::service_error, "m"},
      // A service of another version may send a code this program does not know.
      {"unknown code", R"({"ok":false,"code":"busy","message":"later"})", false, Code::service_error, "later"},
      {"code of another case", R"({"ok":false,"code":"IO","message":"m"})", false, Code::service_error, "m"},
      {"numbered code", R"({"ok":false,"code":"http_404","message":"m"})", false, Code::service_error, "m"},
      {"message not text", R"({"ok":false,"code":"io","message":{"text":"m"}})", false, Code::io, ""},
      {"message kept as sent", R"({"ok":false,"code":"io","message":"  a\nb \u00e9 "})", false, Code::io,
       "  a\nb \u00e9 "},
      {"array", "[1]", false, Code::service_error, ""},
      {"array of members", R"(["ok",true])", false, Code::service_error, ""},
      {"null", "null", false, Code::service_error, ""},
      {"true", "true", false, Code::service_error, ""},
      {"text", R"("ok")", false, Code::service_error, ""},
      {"empty object", "{}", false, Code::service_error, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value answer = parsed(c.answer);
    EXPECT_EQ(service_client::answer_ok(answer), c.ok);
    // Asked for accepted answers as well: the refusal does not depend on ok, and {"ok":true} gives
    // service_error with an empty message. A caller therefore has to ask answer_ok first.
    EXPECT_EQ(service_client::answer_refusal(answer), command_error::error_with_message(c.code, c.message));
  }
}

TEST(ServiceAnswers, HelloKeepsTextFeaturesAndATextVersion) {
  struct Case {
    std::string_view name;
    std::string_view answer;
    std::vector<std::string> features;
    std::string version;
  };
  // Elements are judged one by one: of "lan_vpn", 5, null, "games", ["x"], {"y":1} and true, the
  // two texts stay, in their order. Nothing is merged or dropped for being empty, so "a", "", "a"
  // stays three entries. The greeting is read without regard to ok, which some rows leave out.
  const Case cases[] = {
      {"both", R"({"ok":true,"features":["lan_vpn","games"],"version":"0.3.10"})", {"lan_vpn", "games"}, "0.3.10"},
      {"other elements left out", R"({"ok":true,"features":["lan_vpn",5,null,"games",["x"],{"y":1},true]})",
       {"lan_vpn", "games"}, ""},
      {"repeated and empty words kept", R"({"features":["a","","a"]})", {"a", "", "a"}, ""},
      {"features not a list", R"({"features":"lan_vpn","version":3})", {}, ""},
      {"features null", R"({"features":null,"version":null})", {}, ""},
      {"features an object", R"({"features":{"lan_vpn":true},"version":["1"]})", {}, ""},
      {"nothing", R"({"ok":true})", {}, ""},
      {"unknown members", R"({"ok":true,"build":"x","version":"1","featuresList":["a"]})", {}, "1"},
      {"not an object", R"(["features",["a"]])", {}, ""},
      {"null answer", "null", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const protocol::HelloAnswer hello = service_client::hello_answer(parsed(c.answer));
    EXPECT_EQ(hello.features, c.features);
    // A version that is missing, null or not text reads as empty, so the caller cannot tell these
    // apart.
    EXPECT_EQ(hello.version, c.version);
  }
}

// A flag is known only when sent as a boolean; everything else of the answer is passed over.
TEST(ServiceAnswers, StatusFlagsAreKnownOnlyAsBooleans) {
  using Flags = service_client::StatusFlags;
  struct Case {
    std::string_view name;
    std::string_view answer;
    // Filled in the order running, killSwitch, adapterRefused; {} leaves the three of them
    // unknown.
    Flags flags;
  };
  // Unknown is kept apart from false: "running":0 or "running":"false" gives nullopt, and nothing
  // is converted. Each flag stands alone, so in the row with one of each the mistyped killSwitch
  // is unknown while its neighbours keep false and true. Names match by exact case, so "Running"
  // does not count, and a pid of -1 does not spoil the flags beside it.
  const Case cases[] = {
      {"all true", R"({"ok":true,"running":true,"killSwitch":true,"adapterRefused":true})", {true, true, true}},
      {"all false", R"({"ok":true,"running":false,"killSwitch":false,"adapterRefused":false})",
       {false, false, false}},
      {"as the service writes it",
       R"({"adapterRefused":false,"exitCode":null,"killSwitch":true,"ok":true,"pid":4321,"running":true,"strict":false})",
       {true, true, false}},
      {"with an exit", R"({"exitCode":-1,"killSwitch":false,"ok":true,"pid":null,"running":false})",
       {false, false, std::nullopt}},
      {"missing", R"({"ok":true})", {}},
      {"null", R"({"running":null,"killSwitch":null,"adapterRefused":null})", {}},
      {"texts", R"({"running":"false","killSwitch":"true","adapterRefused":"true"})", {}},
      {"numbers", R"({"running":0,"killSwitch":1,"adapterRefused":1.0})", {}},
      {"containers", R"({"running":[false],"killSwitch":{},"adapterRefused":[]})", {}},
      {"one of each", R"({"running":false,"killSwitch":"false","adapterRefused":true})", {false, std::nullopt, true}},
      // Members of the record sent otherwise leave the flags alone.
      {"other members odd", R"({"running":true,"pid":"x","exitCode":1.5,"strict":null,"ok":"yes"})",
       {true, std::nullopt, std::nullopt}},
      {"pid out of range", R"({"running":true,"pid":-1,"killSwitch":false})", {true, false, std::nullopt}},
      {"unknown members", R"({"Running":false,"kill_switch":true,"adapter":true,"killSwitch":true})",
       {std::nullopt, true, std::nullopt}},
      {"not an object", R"([true,true,true])", {}},
      {"null answer", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the three flags at once, so a flag that is false where the row expects unknown
    // fails the case.
    EXPECT_EQ(service_client::status_flags(parsed(c.answer)), c.flags);
  }
}

}  // namespace
