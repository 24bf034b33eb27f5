// Subscription bodies parsed per second: a 10,000-line base64 link list and a 2 MiB body of
// complete xray configurations, each beside the floor that bounds it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/import/links.hpp"
#include "core/import/subscription/subscription.hpp"

namespace {

// Builds subscription bodies in memory and times their import beside plain JSON parsing of as many
// bytes. For the link list, link_list makes the text, base64 wraps it, and link_records is given
// the wrapped length to pad its JSON to. For the configurations, config_body strings config
// results into one array that both the import and the floor read. The bodies are made before the
// timed loops and depend only on an index, so a rerun gets the same input. The loops that parse a
// whole body also check the result and mark the benchmark as failed when it is wrong.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three, four characters each: 4 bytes make 2 groups and 8
  // characters, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for a body of 0 or 1 bytes, the type
  // being unsigned.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would be sign-extended and its
    // ones would spoil the bits above it. "Man" becomes 0x4D616E, whose 6-bit parts 19, 22, 5 and
    // 46 give "TWFu".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left over gives two characters and two padding signs ("M" becomes "TQ=="), two bytes
  // give three and one ("Ma" becomes "TWE="). When the length divides by three, neither branch
  // runs.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
    out += '=';
  }
  return out;
}

// Even indexes give a vless link and odd ones a trojan link. Each line, the last included, ends in
// "\r\n", which the splitting in BM_Base64Body10kLinkParse relies on.
std::string link_list(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    // Keeps the last octet within 1 to 250 and moves the third on every 250 lines, so hosts do not
    // repeat: i = 9999 gives 198.51.39.250.
    const std::string host = fmt::format("198.51.{}.{}", i / 250, i % 250 + 1);
    if (i % 2 == 0)
      text += fmt::format(
          "vless://8f0c5e8e-3b7a-4c1e-9d2a-{:012d}@{}:443?security=reality&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"
          "&sni=www.example.com&fp=chrome&type=tcp&flow=xtls-rprx-vision#%F0%9F%87%A9%F0%9F%87%AA%20Germany%20{}\r\n",
          i, host, i);
    else
      text += fmt::format("trojan://secret{}@{}:443?type=ws&path=%2Fws&host=cdn.example.com#Node%20{}%20%7C%20x1.5\r\n",
                          i, host, i);
  }
  return text;
}

// The floor of the link list: the same 10,000 servers as flat JSON records carrying the fields
// the links carry, padded (in a "pad" member of each record) to the size of the base64 body, so
// nlohmann reads as many bytes as the import does and builds one small object a server.
std::string link_records(int lines, std::size_t total_bytes) {
  // Records are stored unfinished, with the "pad" string still open, because the padding can be
  // shared out only once the size of them all is known. The second loop fills and closes them.
  std::vector<std::string> records;
  std::size_t size = 2;  // the brackets
  for (int i = 0; i < lines; ++i) {
    const std::string host = fmt::format("198.51.{}.{}", i / 250, i % 250 + 1);
    if (i % 2 == 0)
      records.push_back(fmt::format(
          R"({{"protocol":"vless","id":"8f0c5e8e-3b7a-4c1e-9d2a-{:012d}","address":"{}","port":443,)"
          R"("security":"reality","pbk":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","sni":"www.example.com",)"
          R"("fp":"chrome","type":"tcp","flow":"xtls-rprx-vision","name":"🇩🇪 Germany {}","pad":")",
          i, host, i));
    else
      records.push_back(fmt::format(
          R"({{"protocol":"trojan","password":"secret{}","address":"{}","port":443,"type":"ws","path":"/ws",)"
          R"("host":"cdn.example.com","name":"Node {} | x1.5","pad":")",
          i, host, i));
    size += records.back().size() + 2 + (i > 0 ? 2 : 0);  // closing quote and brace, ",\n"
  }
  // The sizes are unsigned, so the comparison guards the subtraction. Records already longer than
  // total_bytes get no padding and the body stays longer than asked.
  const std::size_t pad = total_bytes > size ? total_bytes - size : 0;
  std::string body = "[";
  for (int i = 0; i < lines; ++i) {
    if (i > 0) body += ",\n";
    body += records[static_cast<std::size_t>(i)];
    // The remainder goes one byte each to the first records, so the sum is exact: 25 bytes over 10
    // records give 3 to the first five and 2 to the rest. With lines at 0 the loop is not entered
    // and nothing is divided by zero.
    body.append(pad / static_cast<std::size_t>(lines) + (static_cast<std::size_t>(i) < pad % lines ? 1 : 0), 'x');
    body += "\"}";
  }
  body += "]";
  return body;
}

// Doubled braces are fmt's escape for a literal one. Argument 0 is the index, used in the name,
// the password and, padded to 12 digits, the user id; argument 1 keeps the last octet of the three
// server addresses within 1 to 250, so i = 250 gives 1 again. Both "proxy-" tags fall under the
// selector, and proxy-b dials through "hop", so these tags have to change together.
std::string config(int i) {
  return fmt::format(
      R"({{"remarks":"🇳🇱 Amsterdam {0}","log":{{"loglevel":"warning"}},)"
      R"("dns":{{"servers":["1.1.1.1","8.8.8.8"]}},)"
      R"("inbounds":[{{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
      R"("sniffing":{{"enabled":true,"destOverride":["http","tls"]}},"settings":{{"udp":true}}}},)"
      R"({{"tag":"dns-in","port":10853,"protocol":"dokodemo-door","settings":{{"address":"1.1.1.1","port":53}}}}],)"
      R"("outbounds":[{{"tag":"proxy-a","protocol":"vless","settings":{{"vnext":[{{"address":"203.0.113.{1}","port":443,)"
      R"("users":[{{"id":"8f0c5e8e-3b7a-4c1e-9d2a-{0:012d}","encryption":"none","flow":"xtls-rprx-vision"}}]}}]}},)"
      R"("streamSettings":{{"network":"tcp","security":"reality","realitySettings":{{"serverName":"www.example.com",)"
      R"("fingerprint":"chrome","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","shortId":"6ba85179e30d4fc2"}}}}}},)"
      R"({{"tag":"proxy-b","protocol":"trojan","settings":{{"servers":[{{"address":"198.51.100.{1}","port":443,)"
      R"("password":"secret{0}"}}]}},"streamSettings":{{"network":"ws","security":"tls","wsSettings":{{"path":"/ws"}},)"
      R"("sockopt":{{"dialerProxy":"hop"}}}}}},)"
      R"({{"tag":"hop","protocol":"shadowsocks","settings":{{"servers":[{{"address":"192.0.2.{1}","port":8388,)"
      R"("method":"2022-blake3-aes-128-gcm","password":"c2VjcmV0c2VjcmV0c2VjcmV0"}}]}}}},)"
      R"({{"tag":"direct","protocol":"freedom"}},{{"tag":"block","protocol":"blackhole"}}],)"
      R"("observatory":{{"subjectSelector":["proxy-"],"probeUrl":"https://www.google.com/generate_204"}},)"
      R"("routing":{{"domainStrategy":"IPIfNonMatch","balancers":[{{"tag":"auto","selector":["proxy-"],)"
      R"("strategy":{{"type":"leastPing"}},"fallbackTag":"proxy-a"}}],"rules":[)"
      R"({{"type":"field","domain":["geosite:category-ads-all"],"outboundTag":"block"}},)"
      R"({{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}},)"
      R"({{"type":"field","network":"tcp,udp","balancerTag":"auto"}}]}}}})",
      i, i % 250 + 1);
}

std::string config_body(std::size_t min_bytes) {
  std::string body = "[";
  // The size is tested before a configuration is added, so the body ends with a whole one and
  // passes min_bytes by less than one configuration and its punctuation. A min_bytes of 0 or 1
  // gives "[]".
  for (int i = 0; body.size() < min_bytes; ++i) {
    if (i > 0) body += ",\n";
    body += config(i);
  }
  body += "]";
  return body;
}

void BM_Base64Body10kLines(benchmark::State& state) {
  const std::string body = base64(link_list(10'000));
  for (auto _ : state) {
    auto parsed = subscription::parse_subscription_body(body);
    // link_list writes one server a line, so a smaller count would mean that lines were dropped
    // and the time covers less work.
    if (parsed.nodes.size() != 10'000) state.SkipWithError("unexpected node count");
    benchmark::DoNotOptimize(parsed);
  }
  // An item here is one whole body, while BM_Base64Body10kLinkParse counts single lines; the two
  // item rates are not comparable, the times are.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Base64Body10kLines)->Unit(benchmark::kMillisecond);

// The share of BM_Base64Body10kLines that links::parse_link takes: the same 10,000 lines, split
// beforehand, each parsed on its own. The body's time less this one is what the import adds.
void BM_Base64Body10kLinkParse(benchmark::State& state) {
  const std::string text = link_list(10'000);
  // The views point into text, which must stay alive and unchanged until the loop is over.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    // find always succeeds, as each line has its "\r\n". After the last line start equals
    // text.size() and the loop ends.
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 2;
  }
  for (auto _ : state) {
    // The vector is made and destroyed within the round, so freeing the results is timed as well;
    // reserve leaves out the cost of growing.
    std::vector<links::LinkResult> parsed;
    parsed.reserve(lines.size());
    for (std::string_view line : lines) parsed.push_back(links::parse_link(line));
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_Base64Body10kLinkParse)->Unit(benchmark::kMillisecond);

// Floor of BM_Base64Body10kLines: nlohmann::json::parse of 10,000 records with the links' fields,
// as many bytes as the base64 body.
void BM_Base64Body10kFloor(benchmark::State& state) {
  // The base64 body is built only for its length and then dropped. Both line counts must match the
  // 10,000 checked below.
  const std::string records = link_records(10'000, base64(link_list(10'000)).size());
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(records);
    if (parsed.size() != 10'000) state.SkipWithError("unexpected record count");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_Base64Body10kFloor)->Unit(benchmark::kMillisecond);

void BM_ConfigBody2MiB(benchmark::State& state) {
  const std::string body = config_body(2 << 20);
  for (auto _ : state) {
    auto parsed = subscription::parse_subscription_body(body);
    // A single skipped entry also fails the run, since a partly refused body would look faster
    // than it is.
    if (parsed.nodes.empty() || !parsed.skipped.empty()) state.SkipWithError("configurations refused");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConfigBody2MiB)->Unit(benchmark::kMillisecond);

// Floor of BM_ConfigBody2MiB: nlohmann::json::parse of the same bytes.
void BM_ConfigBody2MiBFloor(benchmark::State& state) {
  // Must be the same argument as in BM_ConfigBody2MiB: config_body depends on nothing else, so
  // equal arguments give equal bytes.
  const std::string body = config_body(2 << 20);
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(body);
    if (!parsed.is_array()) state.SkipWithError("not an array");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConfigBody2MiBFloor)->Unit(benchmark::kMillisecond);

}  // namespace
