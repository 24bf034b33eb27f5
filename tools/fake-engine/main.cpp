// Stands in for xray, sing-box and mihomo in tests: the engine is the one its file name names
// (copies as xray, sing-box, mihomo, with or without ".exe"). It reads its document the way that engine is
// started, opens the document's inbounds as working proxies that go direct (loopback only), and
// behaves as the knobs in "<name>.knobs.json" beside it say. Knobs sit in a file, not in the
// environment, because the spawner strips engine variables.
//
// Knobs (every one optional):
//   open_delay_ms       wait before the inbounds open
//   never_open          true: never open them
//   lines               [{"after_ms":N,"stream":"out"|"err","text":"…"}]: printed at that time
//   exit_after_ms, exit_code   end with that code after that time
//   crash_after_ms      die by SIGSEGV after that time
//   crash_when_file     a path: once the timeline is done, die by SIGSEGV as soon as that file
//                       exists, first printing the `crash_lines` (as `lines`, without times)
//   exit_when_file      a path: once the timeline is done, end with `exit_code` as soon as that
//                       file exists
//   close_input_unread  true: close standard input without reading it
//   record              a file to write {"args","cwd","env" (names),"config"} into
//   debug_vars          the JSON answered at xray's /debug/vars; an array: the answers in turn,
//                       one a request, the last repeated
//   connections         the JSON answered at the controller's /connections; an array as above
//   stats_delay_ms      wait before each answer of those two
//   targets             {"host:port":"127.0.0.1:port"}: destinations mapped onto loopback
//   refuse_server       {"address":A,"exit_code":N,"line":T}: an xray document with an outbound
//                       naming server A is rejected: T on standard error, exit with N at once
//   refuse_connect_server  an address: CONNECTs arriving on the xray inbounds that the document's
//                       routing rules send to an outbound naming that server get SOCKS reply 5
//                       (HTTP 502)
//   first_starts        {"count":N,"knobs":{…}}: those knobs are laid over the others for the
//                       first N starts of this engine name in the folder only (the count is kept
//                       in "<name>.starts" beside the knobs)
//   refuse_udp          true: UDP ASSOCIATE on the SOCKS inbounds answers reply 7
//   udp_relay_unspecified  true: the ASSOCIATE answer names 0.0.0.0 for its relay
//   stop_forwarding_when_file  a path: once that file exists, connections to the inbounds are
//                       accepted and closed unanswered (a dead tunnel, a live process)
//   a line's "no_newline": true prints it without a line feed (a last line cut short)
// For a sing-box document with a TUN inbound, its adapter under the platform root:
//   adapter_after_ms    the inbound's interface row appears after that time (default at once)
//   adapter_never       true: the row never appears
//   device_left         "phantom" (default): the Wintun device is present while we run and
//                       phantom after; "present": it stays present after we end
// The row goes when we end by an exit or crash knob; a kill leaves it, as a crashed driver would.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "platform/system/devices.hpp"
#include "platform/system/interface_table.hpp"
#include "platform/system/sealer.hpp"
#include "tools/fake-engine/proxy.hpp"

extern char** environ;

namespace {

using Json = json::Value;
using namespace fake_engine;

std::string engine_name(const std::string& argv0) {
  std::string name = std::filesystem::path(argv0).filename().string();
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

Json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return Json::object();
  auto parsed = json::parse_value(std::string(std::istreambuf_iterator<char>(in), {}));
  return parsed ? std::move(*parsed) : Json::object();
}

std::string read_all(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

// Where the document comes from: "-c stdin:" / "-c stdin" / "-f -" read standard input, else
// the named file.
std::optional<std::string> config_source(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c" || args[i] == "-f" || args[i] == "-config") return args[i + 1];
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> accounts_of(const Json& list, const char* user, const char* pass) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list.is_array()) return out;
  for (const auto& a : list)
    if (a.is_object() && a.value(user, Json()).is_string() && a.value(pass, Json()).is_string())
      out.emplace_back(a[user].get<std::string>(), a[pass].get<std::string>());
  return out;
}

std::uint16_t port_of(const Json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535 ? static_cast<std::uint16_t>(v.get<std::uint64_t>())
                                                                    : 0;
}

std::uint16_t port_after_colon(const Json& v) {
  if (!v.is_string()) return 0;
  const std::string s = v.get<std::string>();
  const auto colon = s.rfind(':');
  try {
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
}

// Whether any "address" string inside the outbound is `address`.
bool names_server(const Json& v, const std::string& address) {
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      if (k == "address" && item.is_string() && item.get<std::string>() == address) return true;
      if (names_server(item, address)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (names_server(item, address)) return true;
  }
  return false;
}

std::vector<std::string> outbound_tags_naming(const Json& doc, const std::string& address) {
  std::vector<std::string> tags;
  for (const auto& out : doc.value("outbounds", Json::array()))
    if (out.is_object() && names_server(out, address)) tags.push_back(out.value("tag", std::string()));
  return tags;
}

// The inbound tags that the routing rules send to one of `outbounds`.
std::vector<std::string> inbounds_routed_to(const Json& doc, const std::vector<std::string>& outbounds) {
  std::vector<std::string> tags;
  const Json routing = doc.value("routing", Json::object());
  if (!routing.is_object()) return tags;
  for (const auto& rule : routing.value("rules", Json::array())) {
    if (!rule.is_object()) continue;
    const Json out = rule.value("outboundTag", Json());
    if (!out.is_string() || std::find(outbounds.begin(), outbounds.end(), out.get<std::string>()) == outbounds.end())
      continue;
    for (const auto& in : rule.value("inboundTag", Json::array()))
      if (in.is_string()) tags.push_back(in.get<std::string>());
  }
  return tags;
}

// This start's number in the folder (0 for the first), counted under a file lock so that starts
// running side by side each get their own.
std::int64_t next_start_number(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  const auto n = ::pread(fd, buf, sizeof buf - 1, 0);
  const std::int64_t count = n > 0 ? std::atoll(buf) : 0;
  const std::string next = std::to_string(count + 1);
  (void)::ftruncate(fd, 0);
  (void)::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return count;
}

InboundKind kind_of(const std::string& type) {
  if (type == "socks") return InboundKind::socks;
  if (type == "http") return InboundKind::http;
  if (type == "mixed") return InboundKind::mixed;
  return InboundKind::plain;
}

// A statistics knob's answers: an array gives them in turn, anything else is the one answer.
std::vector<std::string> stats_bodies(const Json& knob) {
  std::vector<std::string> bodies;
  if (knob.is_array()) {
    for (const auto& body : knob) bodies.push_back(json::write_compact(body));
  } else {
    bodies.push_back(json::write_compact(knob));
  }
  return bodies;
}

struct Plan {
  std::vector<Inbound> inbounds;
  std::vector<StatsEndpoint> stats;
};

Plan plan_xray(const Json& doc, const Json& knobs) {
  Plan plan;
  std::vector<std::string> refused;
  if (const auto server = knobs.value("refuse_connect_server", Json()); server.is_string())
    refused = inbounds_routed_to(doc, outbound_tags_naming(doc, server.get<std::string>()));
  for (const auto& in : doc.value("inbounds", Json::array())) {
    if (!in.is_object()) continue;
    Inbound inbound{port_of(in.value("port", Json())), kind_of(in.value("protocol", std::string())), {}};
    const Json tag = in.value("tag", Json());
    inbound.refuse_connect =
        tag.is_string() && std::find(refused.begin(), refused.end(), tag.get<std::string>()) != refused.end();
    const Json settings = in.value("settings", Json::object());
    if (settings.is_object()) inbound.accounts = accounts_of(settings.value("accounts", Json()), "user", "pass");
    if (inbound.port) plan.inbounds.push_back(std::move(inbound));
  }
  if (const auto metrics = doc.value("metrics", Json::object()); metrics.is_object())
    if (const auto port = port_after_colon(metrics.value("listen", Json())))
      plan.stats.push_back({port, "/debug/vars", stats_bodies(knobs.value("debug_vars", Json::object())), std::nullopt,
                            knobs.value("stats_delay_ms", std::int64_t{0})});
  return plan;
}

void add_controller(Plan& plan, const Json& address, const Json& secret, const Json& knobs) {
  if (const auto port = port_after_colon(address))
    plan.stats.push_back({port, "/connections",
                          stats_bodies(knobs.value("connections", Json{{"connections", Json::array()}})),
                          secret.is_string() ? std::optional(secret.get<std::string>()) : std::nullopt,
                          knobs.value("stats_delay_ms", std::int64_t{0})});
}

Plan plan_sing_box(const Json& doc, const Json& knobs) {
  Plan plan;
  for (const auto& in : doc.value("inbounds", Json::array())) {
    if (!in.is_object()) continue;
    const std::string type = in.value("type", std::string());
    if (type == "tun") continue;  // the adapter is simulated: nothing to open
    Inbound inbound{port_of(in.value("listen_port", Json())), kind_of(type),
                    accounts_of(in.value("users", Json()), "username", "password")};
    if (inbound.port) plan.inbounds.push_back(std::move(inbound));
  }
  const Json api = doc.value("experimental", Json::object()).value("clash_api", Json::object());
  if (api.is_object())
    add_controller(plan, api.value("external_controller", Json()), api.value("secret", Json()), knobs);
  return plan;
}

Plan plan_mihomo(const Json& doc, const Json& knobs) {
  Plan plan;
  std::vector<std::pair<std::string, std::string>> accounts;
  for (const auto& a : doc.value("authentication", Json::array()))
    if (a.is_string()) {
      const std::string s = a.get<std::string>();
      const auto colon = s.find(':');
      if (colon != std::string::npos) accounts.emplace_back(s.substr(0, colon), s.substr(colon + 1));
    }
  const std::pair<const char*, InboundKind> ports[] = {
      {"mixed-port", InboundKind::mixed}, {"socks-port", InboundKind::socks}, {"port", InboundKind::http}};
  for (const auto& [key, kind] : ports)
    if (const auto port = port_of(doc.value(key, Json()))) plan.inbounds.push_back({port, kind, accounts});
  for (const auto& l : doc.value("listeners", Json::array())) {
    if (!l.is_object()) continue;
    Inbound inbound{port_of(l.value("port", Json())), kind_of(l.value("type", std::string())),
                    accounts_of(l.value("users", Json()), "username", "password")};
    if (inbound.port) plan.inbounds.push_back(std::move(inbound));
  }
  add_controller(plan, doc.value("external-controller", Json()), doc.value("secret", Json()), knobs);
  return plan;
}

struct Timed {
  std::int64_t at_ms = 0;
  int action = 0;  // 0 line, 1 exit, 2 crash, 3 open, 4 adapter row
  bool to_err = false;
  std::string text;
  int code = 0;
  bool newline = true;
};

// The interface name of the document's TUN inbound; none without one.
std::optional<std::string> tun_interface(const Json& doc) {
  for (const auto& in : doc.value("inbounds", Json::array()))
    if (in.is_object() && in.value("type", std::string()) == "tun") return in.value("interface_name", std::string("tun0"));
  return std::nullopt;
}

std::optional<std::string> g_adapter;  // the row to take away when we end

void drop_adapter_row() {
  if (g_adapter) (void)platform::remove_simulated_interface(platform::platform_root(), *g_adapter);
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const std::string self = argc > 0 ? argv[0] : "xray";
  const std::string name = engine_name(self);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto folder = std::filesystem::path(self).parent_path();
  Json knobs = read_json_file(folder / (name + ".knobs.json"));
  if (const auto first = knobs.value("first_starts", Json()); first.is_object()) {
    const auto limit = first.value("count", std::int64_t{0});
    if (next_start_number(folder / (name + ".starts")) < limit)
      if (const auto extra = first.value("knobs", Json()); extra.is_object())
        for (const auto& [k, v] : extra.items()) knobs[k] = v;
  }

  std::string config;
  const auto source = config_source(args);
  if (knobs.value("close_input_unread", false)) {
    ::close(0);
  } else if (!source || *source == "stdin:" || *source == "stdin" || *source == "-") {
    config = read_all(std::cin);
  } else {
    std::ifstream in(*source);
    config = read_all(in);
  }

  if (const auto record = knobs.value("record", std::string()); !record.empty()) {
    Json env = Json::array();
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      env.push_back(entry.substr(0, entry.find('=')));
    }
    std::error_code ec;
    const Json out = {
        {"args", args}, {"cwd", std::filesystem::current_path(ec).string()}, {"env", env}, {"config", config}};
    std::ofstream(record) << json::write_compact(out);
  }

  const Json doc = [&] {
    auto parsed = json::parse_value(config);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  }();
  if (const auto refuse = knobs.value("refuse_server", Json()); refuse.is_object() && name == "xray") {
    const auto address = refuse.value("address", std::string());
    if (!outbound_tags_naming(doc, address).empty()) {
      std::fputs((refuse.value("line", std::string()) + "\n").c_str(), stderr);
      std::fflush(nullptr);
      std::_Exit(refuse.value("exit_code", 1));
    }
  }
  const Plan plan = name == "sing-box" ? plan_sing_box(doc, knobs)
                    : name == "mihomo" ? plan_mihomo(doc, knobs)
                                       : plan_xray(doc, knobs);
  fake_engine::stop_forwarding_when_file(knobs.value("stop_forwarding_when_file", std::string()));
  TargetMap targets;
  if (const auto t = knobs.value("targets", Json::object()); t.is_object())
    for (const auto& [k, v] : t.items())
      if (v.is_string()) targets[k] = v.get<std::string>();

  std::vector<Timed> timeline;
  for (const auto& l : knobs.value("lines", Json::array()))
    if (l.is_object())
      timeline.push_back({l.value("after_ms", std::int64_t{0}), 0, l.value("stream", std::string()) == "err",
                          l.value("text", std::string()), 0, !l.value("no_newline", false)});
  if (knobs.contains("exit_after_ms"))
    timeline.push_back({knobs.value("exit_after_ms", std::int64_t{0}), 1, false, {}, knobs.value("exit_code", 0)});
  if (knobs.contains("crash_after_ms")) timeline.push_back({knobs.value("crash_after_ms", std::int64_t{0}), 2, false, {}, 0});
  const std::int64_t open_at = knobs.value("open_delay_ms", std::int64_t{0});
  if (!knobs.value("never_open", false)) timeline.push_back({open_at, 3, false, {}, 0});
  const auto tun = name == "sing-box" ? tun_interface(doc) : std::nullopt;
  if (tun) {
    // The driver makes the device at once; the interface may come later.
    const bool left_present = knobs.value("device_left", std::string()) == "present";
    platform::add_device(platform::platform_root(),
                         {platform::wintun_instance_id(*tun), true,
                          left_present ? std::nullopt : std::optional<std::uint32_t>(::getpid())});
    if (!knobs.value("adapter_never", false))
      timeline.push_back({knobs.value("adapter_after_ms", std::int64_t{0}), 4, false, *tun, 0});
  }
  // Stable by hand: the knobs' order decides between events of the same time.
  for (std::size_t i = 1; i < timeline.size(); ++i)
    for (std::size_t j = i; j > 0 && timeline[j].at_ms < timeline[j - 1].at_ms; --j) std::swap(timeline[j], timeline[j - 1]);

  for (const Timed& t : timeline) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(t.at_ms));
    switch (t.action) {
      case 0: {
        FILE* stream = t.to_err ? stderr : stdout;
        std::fputs((t.newline ? t.text + "\n" : t.text).c_str(), stream);
        std::fflush(stream);
        break;
      }
      case 1:
        drop_adapter_row();
        std::fflush(nullptr);
        std::_Exit(t.code);
      case 2:
        drop_adapter_row();
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
        break;
      case 4:
        g_adapter = t.text;
        (void)platform::add_simulated_interface(
            platform::platform_root(),
            {t.text, t.text + " Tunnel", platform::make_luid(platform::kIfTypePropVirtual, 40), 40,
             platform::kIfTypePropVirtual, false});
        break;
      default:
        for (Inbound in : plan.inbounds) {
          in.refuse_udp = knobs.value("refuse_udp", false);
          in.unspecified_udp_relay = knobs.value("udp_relay_unspecified", false);
          if (!serve_inbound(in, targets)) std::fprintf(stderr, "failed to listen on 127.0.0.1:%u\n", in.port);
        }
        for (const auto& s : plan.stats) serve_stats(s);
        std::fprintf(stdout, "%s started\n", name.c_str());
        std::fflush(stdout);
        break;
    }
  }
  const auto wait_for_file = [](const std::string& trigger) {
    while (!std::filesystem::exists(trigger)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  if (const auto trigger = knobs.value("exit_when_file", std::string()); !trigger.empty()) {
    wait_for_file(trigger);
    drop_adapter_row();
    std::fflush(nullptr);
    std::_Exit(knobs.value("exit_code", 0));
  }
  if (const auto trigger = knobs.value("crash_when_file", std::string()); !trigger.empty()) {
    wait_for_file(trigger);
    for (const auto& l : knobs.value("crash_lines", Json::array())) {
      if (!l.is_object()) continue;
      FILE* stream = l.value("stream", std::string()) == "err" ? stderr : stdout;
      std::fputs((l.value("text", std::string()) + "\n").c_str(), stream);
      std::fflush(stream);
    }
    drop_adapter_row();
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  for (;;) ::pause();
}
