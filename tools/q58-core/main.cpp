// q58-core VERB: a command-line door to the core library. Input on stdin, answer on stdout.
#include <iostream>
#include <span>
#include <string_view>

#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {
namespace {

// Declared ahead because kVerbs points to it while its body walks kVerbs.
int verb_help(std::istream&, std::ostream& out);

// Any second word other than --rule, or none at all, runs the plain site check.
int verb_site_or_rule(std::string_view word, std::istream& in, std::ostream& out) {
  return word == "--rule" ? verb_site_rule(in, out) : verb_site(in, out);
}

// Both the dispatch in main and the help text come from this table, so a new verb needs only its
// handler and a row here. A row holds the name, the description of the input and the handler. A
// verb that takes a second word has nullptr as its plain handler and names a fourth member
// instead; rows without that member leave it null. Help prints the rows in this order.
constexpr Verb kVerbs[] = {
    {"help", "nothing", verb_help},
    {"version", "nothing", verb_version},
    {"dns", "one DNS server text", verb_dns},
    {"rule", "one routing rule text", verb_rule},
    {"link", "one share link", verb_link},
    {"links", "pasted text of share links (one answer line per link line)", verb_links},
    {"wireguard", "one WireGuard .conf", verb_wireguard},
    {"subscription", "a subscription body (links, base64 links or xray JSON)", verb_subscription},
    {"settings", "a settings.json text", verb_settings},
    {"profile", "a plain profile.json text", verb_profile},
    {"xray",
     "{\"node\":{\"address\",\"outbound\",\"extraOutbounds\",\"balancer\",\"panel\"},\"options\":{...}}; options, each optional:\n"
     "\t\tlisten (\"127.0.0.1\"), socksPort (10808), httpPort (10809), probePort (10810),\n"
     "\t\tmetricsPort (10811), dnsPort (none), gamesPort (none), logLevel (\"warning\"),\n"
     "\t\tremoteDns (\"https://1.1.1.1/dns-query\"), directDns (\"77.88.8.8\"), ipMode (\"ipv4\"),\n"
     "\t\troute (the RouteOptions pipe form; mode \"panel\"), inboundAuth, probeAuth ({\"user\",\"pass\"}),\n"
     "\t\tfragment ({\"domains\",\"packets\",\"length\",\"interval\"}), pins ({pin key: certificate digest}; none);\n"
     "\t\tanswers the document or {\"refusal\":{\"message\"}}",
     verb_xray},
    {"tun", "TunOptions in their pipe JSON form", verb_tun},
    {"singbox",
     "{\"node\":{\"address\",\"outbound\",\"extraOutbounds\",\"balancer\"},\"options\":<SingboxOptions pipe JSON>}",
     verb_singbox},
    {"redact", "any text; answers it with secrets hidden, as plain text", verb_redact},
    {"qr",
     "a stored subscription link (one closing line break is dropped); answers the QR code's SVG text\n"
     "\t\tas plain text, or {\"code\":\"internal\",\"message\":\"qr\"} when it is too long",
     verb_qr},
    {"tester",
     "{\"nodes\":[node as for xray…],\"ports\":[entrance port of node i; default 20000+i],\n"
     "\t\t\"dns\":\"one DNS server text\" (\"77.88.8.8\"),\"auth\":{\"user\",\"pass\"},\n"
     "\t\t\"pins\":{pin key: certificate digest}}; answers the tester document",
     verb_tester},
    {"mihomo",
     "{\"node\":{\"address\",\"outbound\",\"extraOutbounds\",\"balancer\"},\"options\":{...}}; options, each optional:\n"
     "\t\tlisten (\"127.0.0.1\"), socksPort (10808), httpPort (10809), probePort (10810),\n"
     "\t\tgamesPort (none), dnsPort (none), clashApiPort (9090), clashSecret (\"\": no controller),\n"
     "\t\tlogLevel (\"warning\"), ipMode (\"ipv4\"), route (the RouteOptions pipe form; mode \"panel\"),\n"
     "\t\tremoteDns (\"https://1.1.1.1/dns-query\"), directDns (\"77.88.8.8\"), inboundAuth, probeAuth\n"
     "\t\t({\"user\",\"pass\"}); answers the configuration text as it is, or {\"refusal\":{\"message\"}}",
     verb_mihomo},
    {"site",
     "what the user types into the site check (one closing line break is dropped); answers\n"
     "\t\t{\"host\",\"isIp\"} or {\"code\":\"site_invalid\",\"message\":\"\"}; `site --rule`: a host for a quick\n"
     "\t\troute rule, answering {\"rule\"} or {\"code\":\"invalid_rule\",\"message\":<the reduced host>}",
     nullptr, verb_site_or_rule},
    {"request",
     "one service-pipe request line (the first line of the input); answers the request as the service\n"
     "\t\treads it (\"cmd\" and every member, defaults filled) or the service's bad_request answer line",
     verb_request},
    {"speed-verdict",
     "one speed diagnosis's measurements as the diagnosis writes them (every key, null for none);\n"
     "\t\tanswers {\"primary\",\"notes\",\"actions\"}, or {\"error\":<the reader's message>} with exit status 1",
     verb_speed_verdict},
    {"stats-reply",
     "(stats-reply xray|clash) xray's /debug/vars body or a controller's /connections body; answers\n"
     "\t\tthe record read, every member written, or {\"error\":\"<the reader's message>\"}",
     nullptr, verb_stats_reply},
};

// A tab separates the name from the description. Longer descriptions carry their own line breaks
// followed by two tabs, which keeps the continued lines indented under the verb; a new long row
// has to do the same.
int verb_help(std::istream&, std::ostream& out) {
  out << "usage: q58-core VERB < input\n\nverbs:\n";
  for (const Verb& v : kVerbs) out << "  " << v.name << "\t" << v.input << "\n";
  return 0;
}

}  // namespace

// The input is left unread, so the verb answers at once even when started from a terminal.
int verb_version(std::istream&, std::ostream& out) {
  out << Q58_VERSION << "\n";
  return 0;
}

}  // namespace q58_core_tool

// The exit status is whatever the chosen handler returns, or 2 when no row has the given name.
int main(int argc, char** argv) {
  using namespace q58_core_tool;
  // This has to come before any stream is used. From here on the C++ streams and C stdio buffer
  // separately, so a printf added to a verb could come out in the wrong order.
  std::ios::sync_with_stdio(false);
  // No argument at all means help, which ends with 0; an empty argument is looked up like any
  // other word and ends as an unknown verb.
  const std::string_view verb = argc > 1 ? argv[1] : "help";
  for (const Verb& v : kVerbs) {
    if (v.name != verb) continue;
    // Tested first because these rows have a null run, which must not be called. A missing second
    // word arrives as an empty text, so a bare site reaches verb_site.
    if (v.run_with_word) return v.run_with_word(argc > 2 ? argv[2] : "", std::cin, std::cout);
    return v.run(std::cin, std::cout);
  }
  // The message goes to standard error, so standard output stays empty for a caller that reads
  // answers from it.
  std::cerr << "q58-core: unknown verb \"" << verb << "\"; try q58-core help\n";
  return 2;
}
