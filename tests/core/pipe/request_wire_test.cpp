// The wire form of the requests without option records: what the desktop program puts on the
// pipe for each, and that the service's reader takes it back as the same record.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/pipe/protocol.hpp"

namespace {

// Runs each request through the writer and back through the reader. The expected lines list their
// keys alphabetically, so cmd comes after adopt, allowDns and clientExe, and a writer that kept
// declaration order would fail.
TEST(RequestWire, LinesAndReadBack) {
  struct Case {
    std::string_view name;
    protocol::Request request;
    std::string_view line;
  };
  const Case cases[] = {
      {"hello leaves adopt out unless asked", protocol::Hello{}, R"({"cmd":"hello"})"},
      {"hello adopting", protocol::Hello{.adopt = true}, R"({"adopt":true,"cmd":"hello"})"},
      {"status", protocol::Status{}, R"({"cmd":"status"})"},
      {"stop", protocol::Stop{}, R"({"cmd":"stop"})"},
      {"logs", protocol::Logs{}, R"({"cmd":"logs"})"},
      {"tcp tuning", protocol::TcpTuning{}, R"({"cmd":"tcp_tuning"})"},
      {"repair", protocol::Repair{.fix = "dns\n"}, R"({"cmd":"repair","fix":"dns\n"})"},
      {"kill switch off: every member still written", protocol::KillSwitch{.clientExe = ""},
       R"({"allowDns":[],"allowLan":false,"clientExe":"","cmd":"kill_switch","enabled":false,"lanVpns":[],)"
       R"("strict":false,"tunnel":false})"},
      {"kill switch on",
       protocol::KillSwitch{.enabled = true,
                            .allowLan = true,
                            .clientExe = R"(C:\Q58\tarvel_vpn.exe)",
                            .allowDns = {"1.1.1.1", "::1"},
                            .strict = true,
                            .tunnel = true,
                            .lanVpns = {"radmin", "zerotier"}},
       R"({"allowDns":["1.1.1.1","::1"],"allowLan":true,"clientExe":"C:\\Q58\\tarvel_vpn.exe","cmd":"kill_switch",)"
       R"("enabled":true,"lanVpns":["radmin","zerotier"],"strict":true,"tunnel":true})"},
      {"an absent client executable is null", protocol::KillSwitch{.enabled = true},
       R"({"allowDns":[],"allowLan":false,"clientExe":null,"cmd":"kill_switch","enabled":true,"lanVpns":[],)"
       R"("strict":false,"tunnel":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = protocol::request_line(protocol::request_value(c.request));
    // The table leaves out the newline that ends a line on the pipe. The repair row carries one
    // inside its value, which has to be written as a backslash and n; raw, it would end the line
    // in the middle of the request.
    EXPECT_EQ(line, std::string(c.line) + "\n");
    // Here the line goes through line_text before parsing, while the table test below hands
    // parse_request the whole line with its newline; both have to be read.
    const auto read = protocol::parse_request(protocol::line_text(line));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->index(), c.request.index());
    // Equal indexes prove the same kind of request, and the JSON then covers its members. An
    // absent clientExe must come back absent: it is written as null, an empty one as empty text,
    // and the two may not merge.
    EXPECT_EQ(protocol::request_json(*read), protocol::request_json(c.request));
  }
}

// The reader and the writer share each table, so every key the writer puts out is one the
// reader knows: a line with a key renamed on one side only would fail here.
TEST(RequestWire, TablesNameTheKeysTheWriterWrites) {
  // Flags are true and lists filled, unlike in a default record, so a member the reader failed to
  // set would show in the final comparison.
  const protocol::KillSwitch every{.enabled = true,
                                   .allowLan = true,
                                   .clientExe = "x",
                                   .allowDns = {"1.1.1.1"},
                                   .strict = true,
                                   .tunnel = true,
                                   .lanVpns = {"radmin"}};
  const json::Value tree = protocol::request_value(every);
  // Seven table fields and cmd make the eight keys of the kill switch lines above. With the count
  // equal and each table key found in the loop, no key outside the table can hide in the tree.
  ASSERT_EQ(tree.size(), protocol::kKillSwitchFields.fields.size() + 1);  // and "cmd"
  for (const auto& field : protocol::kKillSwitchFields.fields) {
    SCOPED_TRACE(field.key);
    EXPECT_TRUE(tree.contains(std::string(field.key)));
  }
  const auto read = protocol::parse_request(protocol::request_line(tree));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::get<protocol::KillSwitch>(*read), every);
}

}  // namespace

namespace {

// Answers are checked in the writing direction. The ok member appears in each line though no row
// sets it, and a pid or exitCode without a value is written as null, so the key stays present.
TEST(AnswerWire, EveryAnswerAsItsLine) {
  struct Case {
    std::string_view name;
    // Holds the finished JSON, since answer_value takes a different record per row and
    // error_response already returns a value.
    json::Value answer;
    std::string_view line;
  };
  const Case cases[] = {
      {"ok", protocol::answer_value(protocol::OkAnswer{}), R"({"ok":true})"},
      {"hello", protocol::answer_value(protocol::HelloAnswer{.features = {"a", "b"}, .version = "1.2"}),
       R"({"features":["a","b"],"ok":true,"version":"1.2"})"},
      {"start", protocol::answer_value(protocol::StartAnswer{.pid = 4242}), R"({"ok":true,"pid":4242})"},
      {"status of an engine that runs",
       protocol::answer_value(protocol::StatusAnswer{.killSwitch = true, .pid = 7, .running = true, .strict = true}),
       R"({"adapterRefused":false,"exitCode":null,"killSwitch":true,"ok":true,"pid":7,"running":true,"strict":true})"},
      {"status after an exit",
       protocol::answer_value(protocol::StatusAnswer{.adapterRefused = true, .exitCode = -1073741819}),
       R"({"adapterRefused":true,"exitCode":-1073741819,"killSwitch":false,"ok":true,"pid":null,"running":false,)"
       R"("strict":false})"},
      {"logs", protocol::answer_value(protocol::LogsAnswer{.events = {}, .lines = {"x\ty"}}),
       R"({"events":[],"lines":["x\ty"],"ok":true})"},
      {"kill switch", protocol::answer_value(protocol::KillSwitchAnswer{.killSwitch = true}),
       R"({"killSwitch":true,"ok":true})"},
      {"failure", protocol::error_response(error_codes::Code::bad_request, "missing field `cmd`"),
       R"({"code":"bad_request","message":"missing field `cmd`","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol::answer_line(c.answer), std::string(c.line) + "\n");
  }
}

}  // namespace
