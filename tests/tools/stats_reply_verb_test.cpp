// q58-core stats-reply: the readers of xray's metrics and a controller's /connections reply, as
// the traffic poller reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/run_tool.hpp"

namespace {

// Runs the `stats-reply` command over tables of raw replies and compares its printed answers to
// the letter. Each table goes through `check_all`, which hands the inputs to the tool together and
// then pairs the runs with the cases by index. A malformed reply is still an answer: the tool
// prints an `error` object and exits with 0. Only a missing or unknown kind makes it fail. Because
// the error texts carry line and column, changing even a space in an input moves the expected
// numbers.
struct Case {
  std::string input;
  std::string answer;  // without the closing line break
};

void check_all(const std::string& kind, const std::vector<Case>& cases) {
  std::vector<std::string> inputs;
  for (const Case& c : cases) inputs.push_back(c.input);
  // The runs are read by the index of their case below, so the inputs must keep the order of
  // `cases`.
  const auto runs = run_tool_each("stats-reply " + kind, inputs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the input in a failure message, since every case of a table shares the same two
    // checks.
    SCOPED_TRACE(cases[i].input);
    // Holds for the error cases too: a reply that cannot be read is reported in the output, not by
    // the exit status.
    EXPECT_EQ(runs[i].status, 0);
    EXPECT_EQ(runs[i].out, cases[i].answer + "\n");
  }
}

// The answer for a reply of one connection whose metadata holds only this port.
std::string one_port(int port) {
  // Spells out the defaults of everything the input leaves out: absent totals and process path
  // become null, absent counters 0, absent texts empty, absent chains an empty list. The port is
  // printed as a number even when it came as a string.
  return R"({"uploadTotal":null,"downloadTotal":null,"connections":[{"id":"","upload":0,"download":0,"chains":[],)"
         R"("metadata":{"network":"","host":"","destinationIP":"","destinationPort":)" +
         std::to_string(port) + R"(,"processPath":null}}]})";
}

// `port` is pasted in as raw JSON, so a string port must bring its own quotes: `443` is a number,
// `"443"` a string. The text before it is 47 characters long, which is where the columns of the
// port errors start.
std::string with_port(const std::string& port) {
  return R"({"connections":[{"metadata":{"destinationPort":)" + port + "}}]}";
}

}  // namespace

TEST(StatsReplyVerb, XrayMetrics) {
  // A wrong scalar is reported at its last character: `-1` fills columns 41 and 42, so the error
  // says 42. A wrong container is reported just before its bracket, hence 21 for an array opening
  // at 22, and 0 for one that opens the document. A repeated key is reported at its closing quote.
  // The largest u64, 18446744073709551615, passes; one more is read as a floating point number and
  // refused as a wrong type, not as a wrong value.
  check_all(
      "xray",
      {
          {R"({"stats":{}})", R"({"stats":{"outbound":{}}})"},
          {R"({})", R"({"error":"missing field `stats` at line 1 column 2"})"},
          {R"({"stats":{"outbound":{"proxy":{"uplink":5}}}})",
           R"({"stats":{"outbound":{"proxy":{"uplink":5,"downlink":0}}}})"},
      // Inbound and user counters, unknown keys and other top-level members are skipped, whatever
      // they hold.
          {R"({"cmdline":["xray"],"stats":{"inbound":{"socks":{"uplink":-1}},"user":{"u":{"downlink":1.5}},)"
           R"("outbound":{"b-1":{"uplink":1,"downlink":18446744073709551615,"extra":[null]}}},"memstats":{"Alloc":1}})",
           R"({"stats":{"outbound":{"b-1":{"uplink":1,"downlink":18446744073709551615}}}})"},
          {R"({"stats":{"outbound":{"proxy":{"uplink":-1}}}})",
           R"({"error":"invalid value: integer `-1`, expected u64 at line 1 column 42"})"},
          {R"({"stats":{"outbound":{"proxy":{"uplink":1.5}}}})",
           R"({"error":"invalid type: floating point `1.5`, expected u64 at line 1 column 43"})"},
          {R"({"stats":{"outbound":{"proxy":{"uplink":18446744073709551616}}}})",
           R"({"error":"invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 60"})"},
          {R"({"stats":{"outbound":{"proxy":{"uplink":null}}}})",
           R"({"error":"invalid type: null, expected u64 at line 1 column 44"})"},
          {R"({"stats":{"outbound":{"a":{"uplink":1},"a":{"uplink":2}}}})",
           R"({"error":"duplicate field `a` at line 1 column 42"})"},
          {R"({"stats":{"outbound":{"a":{"uplink":1,"uplink":1}}}})",
           R"({"error":"duplicate field `uplink` at line 1 column 46"})"},
          {R"({"stats":{},"stats":{}})", R"({"error":"duplicate field `stats` at line 1 column 19"})"},
          {R"({"stats":{"outbound":[]}})", R"({"error":"invalid type: sequence, expected a map at line 1 column 21"})"},
          {R"([{}])", R"({"error":"invalid type: sequence, expected struct XrayVars at line 1 column 0"})"},
          {"{\"stats\":{}} \n\t", R"({"stats":{"outbound":{}}})"},
          {R"({"stats":{}} x)", R"({"error":"trailing characters at line 1 column 14"})"},
      });
}

TEST(StatsReplyVerb, ControllerSnapshots) {
  // Ports are lenient in value but strict in type. An integer or string outside 0 to 65535, a
  // malformed string or null gives 0, while a fraction, boolean, array or object fails the whole
  // reply: `443.0` ends at column 47 + 5 = 52. A string may have one leading plus, but no space
  // and no second sign. `connections` may be absent, which gives an empty list, but not null. A
  // reply cut off inside a key fails at its last character, 46, and yields no partial snapshot.
  check_all(
      "clash",
      {
          {R"({})", R"({"uploadTotal":null,"downloadTotal":null,"connections":[]})"},
          {R"({"uploadTotal":null,"downloadTotal":7,"connections":[]})",
           R"({"uploadTotal":null,"downloadTotal":7,"connections":[]})"},
          {R"({"connections":null})", R"({"error":"invalid type: null, expected a sequence at line 1 column 19"})"},
          {R"({"connections":{}})", R"({"error":"invalid type: map, expected a sequence at line 1 column 15"})"},
      // Every listed key, unknown ones skipped.
          {R"({"downloadTotal":20,"uploadTotal":10,"memory":5,"connections":[{"id":"a","upload":1,"download":2,)"
           R"("chains":["b-1","proxy"],"rule":"Match","start":"x","metadata":{"network":"tcp","type":"Tun",)"
           R"("host":"example.com","destinationIP":"192.0.2.1","destinationPort":"443","sourcePort":"5",)"
           R"("processPath":"C:\\Apps\\app.exe"}}]})",
           R"({"uploadTotal":10,"downloadTotal":20,"connections":[{"id":"a","upload":1,"download":2,)"
           R"("chains":["b-1","proxy"],"metadata":{"network":"tcp","host":"example.com","destinationIP":"192.0.2.1",)"
           R"("destinationPort":443,"processPath":"C:\\Apps\\app.exe"}}]})"},
          {R"({"connections":[{"metadata":{"processPath":null}}]})", one_port(0)},
          {with_port("443"), one_port(443)},
          {with_port(R"("443")"), one_port(443)},
          {with_port(R"("+443")"), one_port(443)},
          {with_port(R"("65535")"), one_port(65535)},
          {with_port(R"("-443")"), one_port(0)},
          {with_port(R"("70000")"), one_port(0)},
          {with_port(R"("")"), one_port(0)},
          {with_port(R"("+")"), one_port(0)},
          {with_port(R"("++443")"), one_port(0)},
          {with_port(R"(" 443")"), one_port(0)},
          {with_port("null"), one_port(0)},
          {with_port("70000"), one_port(0)},
          {with_port("-443"), one_port(0)},
          {with_port("443.0"),
           R"({"error":"invalid type: floating point `443.0`, expected port as a number or a string at line 1 column 52"})"},
          {with_port("true"),
           R"({"error":"invalid type: boolean `true`, expected port as a number or a string at line 1 column 51"})"},
          {with_port("[]"),
           R"({"error":"invalid type: sequence, expected port as a number or a string at line 1 column 47"})"},
          {with_port("{}"),
           R"({"error":"invalid type: map, expected port as a number or a string at line 1 column 47"})"},
          {R"({"connections":[{"upload":-1}]})",
           R"({"error":"invalid value: integer `-1`, expected u64 at line 1 column 28"})"},
          {R"({"uploadTotal":1.0})",
           R"({"error":"invalid type: floating point `1.0`, expected u64 at line 1 column 18"})"},
          {R"({"connections":[{"id":5}]})",
           R"({"error":"invalid type: integer `5`, expected a string at line 1 column 23"})"},
          {R"({"connections":[{"chains":[1]}]})",
           R"({"error":"invalid type: integer `1`, expected a string at line 1 column 28"})"},
          {R"({"connections":[{"id":"a","id":"b"}]})", R"({"error":"duplicate field `id` at line 1 column 30"})"},
          {R"({"connections":[{"metadata":{"host":"a","host":"b"}}]})",
           R"({"error":"duplicate field `host` at line 1 column 46"})"},
          {"{\"connections\":[]} \r\n", R"({"uploadTotal":null,"downloadTotal":null,"connections":[]})"},
          {R"({"connections":[]}{})", R"({"error":"trailing characters at line 1 column 19"})"},
          {R"({"uploadTotal":5,"connections":[{"id":"a","upl)",
           R"({"error":"EOF while parsing a string at line 1 column 46"})"},
      });
}

TEST(StatsReplyVerb, AKindMustBeNamed) {
  // One verb has no kind, the other a kind that is not known. The input is valid JSON, so the
  // failure can only come from the arguments.
  for (const std::string verb : {"stats-reply", "stats-reply json"}) {
    SCOPED_TRACE(verb);
    const ToolRun run = run_tool(verb, "{}");
    EXPECT_NE(run.status, 0);
    // Nothing may reach standard output, where a caller would take it for an answer.
    EXPECT_EQ(run.out, "");
  }
}

TEST(StatsReplyVerb, HelpListsIt) {
  const ToolRun run = run_tool("help", "");
  // The match includes the two leading spaces and the tab, so it pins the layout of the help line
  // as well as its words.
  EXPECT_NE(run.out.find("  stats-reply\t(stats-reply xray|clash)"), std::string::npos) << run.out;
}
