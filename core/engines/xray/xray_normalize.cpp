/*
 * Edits one outbound in place before it joins a configuration: takes out file options and reverse
 * settings, adds keep-alive defaults, converts fragment and xdns settings to another layout, and
 * applies certificate pins. normalize_xray_outbound runs these steps in a fixed order; the
 * functions that set a domain strategy are meant to follow it, since they need a sockopt of the
 * right type. The downloadSettings inside xhttpSettings describe a second connection with its own
 * address, TLS and sockopt, so they get the pins, the TLS cleanup and the strategy too. A member
 * of an unexpected type is passed over or removed, and no error is returned.
 */
#include "core/engines/xray/xray_normalize.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/base/ascii.hpp"
#include "core/base/ip.hpp"
#include "core/base/json/access.hpp"
#include "core/base/json/tree.hpp"
#include "core/base/lists.hpp"
#include "core/base/text.hpp"
#include "core/engines/common/certpin.hpp"
#include "core/model/outbound.hpp"

namespace xray {
namespace {

using namespace std::string_view_literals;

// The member as an object, inserted empty when absent; null when the parent is not an object or
// the member is something else.
json::Value* created(json::Value& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  // Looked up first: an empty object made for an emplace that finds the key is an allocation wasted.
  auto it = parent.find(key);
  if (it == parent.end()) it = parent.emplace(std::string(key), json::Value::object()).first;
  return it->is_object() ? &*it : nullptr;
}

// An explicit null is treated like a missing member.
bool absent_or_null(const json::Value* v) { return v == nullptr || v->is_null(); }

// streamSettings/xhttpSettings/downloadSettings, then streamSettings/xhttpSettings/extra/downloadSettings.
std::array<json::Value*, 2> download_settings(json::Value& stream) {
  // Both slots start as null and either may stay so, which makes a null check necessary in the
  // callers. If both places are filled, both are handled.
  std::array<json::Value*, 2> found{};
  json::Value* xhttp = json::member(stream, "xhttpSettings");
  if (xhttp == nullptr) return found;
  found[0] = json::member(*xhttp, "downloadSettings");
  if (json::Value* extra = json::member(*xhttp, "extra")) found[1] = json::member(*extra, "downloadSettings");
  return found;
}

// Tests on a key's case-folded form: the engine matches its JSON keys ignoring case by Unicode
// folding, so "\u017F" (long s) reads as "s" there and must here too, which lower-casing alone
// misses. Nearly every key is ASCII, and there comparing the bytes ignoring ASCII case is the same
// test without building the folded copy. Folding maps an ASCII character to its ASCII lower case
// whatever surrounds it, so a key that ends in one has a folded form ending in that.
bool ends_unlike(std::string_view key, char lowered_last) {
  // True means a match is ruled out; false means undecided, as for an empty key or one ending in a
  // non-ASCII character. Against 'e', "port" gives true.
  return !key.empty() && ascii::is_ascii(key.back()) && ascii::lower(key.back()) != lowered_last;
}

// `lowered` must be non-empty and already in lower case. Against "reverse", the key "Reverse"
// matches at once and "port" is rejected by its last letter, while a key spelled with a long s
// still ends in "e" and is settled by folding.
bool key_is(std::string_view key, std::string_view lowered) {
  if (ascii::equals_lowered(key, lowered)) return true;
  if (ends_unlike(key, lowered.back())) return false;
  return !ascii::all_ascii(key) && json::fold_key(key) == lowered;
}

// "keyfile" and "certificatefile" match. "profile" also ends in "file" but refers to no file,
// hence the exception.
bool is_file_option(std::string_view lowered) {
  return lowered == "masterkeylog" || (lowered.ends_with("file") && !lowered.ends_with("profile"));
}

// The letters are the last ones of "file" and "masterkeylog". A new option name with another
// ending would need its letter here, and the ASCII test below must keep agreeing with
// is_file_option.
bool is_file_option_key(std::string_view key) {
  if (ends_unlike(key, 'e') && ends_unlike(key, 'g')) return false;
  if (!ascii::all_ascii(key)) return is_file_option(json::fold_key(key));
  return ascii::equals_lowered(key, "masterkeylog") ||
         (ascii::ends_with_lowered(key, "file") && !ascii::ends_with_lowered(key, "profile"));
}

// The numbers are the DNS record type codes of these words. An unknown word gives no value, and
// rewrite_xdns then skips that resolver.
std::optional<int> xdns_record_type(std::string_view word) {
  const std::string w = text::ascii_lower(word);
  if (w == "a") return 1;
  if (w == "txt") return 16;
  if (w == "aaaa") return 28;
  if (w == "cname") return 5;
  return std::nullopt;
}

template <class T>
void push_unique(std::vector<T>& list, T value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

// A resolver "a.test:txt+X" becomes the name "a.test", the type 16 and the address X. The
// rewritten list holds an object instead of strings, so running this again changes nothing.
void rewrite_xdns(json::Value& element) {
  if (!element.is_object()) return;
  const std::string* type = json::string_member(element, "type");
  if (type == nullptr || *type != "xdns") return;
  json::Value* settings = json::member(element, "settings");
  if (settings == nullptr || !settings->is_object()) return;
  const json::Value* resolvers = json::member(*settings, "resolvers");
  if (resolvers == nullptr || !resolvers->is_array() || resolvers->empty()) return;
  // One element that is not a string leaves the whole list as it is, which covers lists already in
  // the object form.
  if (!std::ranges::all_of(*resolvers, [](const json::Value& r) { return r.is_string(); })) return;

  // The lists are filled independently: two resolvers that differ just in their address give one
  // name, one type and two addresses.
  std::vector<std::string> names;
  std::vector<int> types;
  std::vector<std::string> addresses;
  for (const json::Value& r : *resolvers) {
    const std::string_view resolver = r.get_ref<const std::string&>();
    // Splits at the first colon and then at the first plus after it, so the address may itself
    // contain colons.
    const auto colon = resolver.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view rest = resolver.substr(colon + 1);
    const auto plus = rest.find('+');
    if (plus == std::string_view::npos) continue;
    const auto record = xdns_record_type(rest.substr(0, plus));
    if (!record) continue;
    push_unique(names, std::string(resolver.substr(0, colon)));
    push_unique(types, *record);
    push_unique(addresses, std::string(rest.substr(plus + 1)));
  }
  // When no resolver could be read, the settings stay untouched instead of being replaced by empty
  // lists.
  if (names.empty() || addresses.empty()) return;
  (*settings)["domains"] = json::Value::array({{{"names", names}, {"types", types}}});
  (*settings)["resolvers"] = json::Value::array({{{"addrs", addresses}}});
}

void add_keep_alive(json::Value& outbound) {
  const std::string* protocol = json::string_member(outbound, "protocol");
  // WireGuard and Hysteria run over UDP, where TCP keep-alive has no meaning.
  if (protocol == nullptr || *protocol == "wireguard" || *protocol == "hysteria" ||
      !lists::contains(lists::PROXY_PROTOCOLS, *protocol))
    return;
  // The transport counts as TCP when the outbound names none.
  std::string_view network = "tcp";
  if (const json::Value* stream = json::member(outbound, "streamSettings"))
    if (const std::string* n = json::string_member(*stream, "network")) network = *n;
  // These transports are carried over UDP as well.
  if (network == "hysteria" || network == "mkcp" || network == "quic" || network == "kcp") return;
  json::Value* stream = created(outbound, "streamSettings");
  json::Value* sockopt = stream == nullptr ? nullptr : created(*stream, "sockopt");
  // Either key being present means the node has its own timing, and then neither value is added,
  // so the pair is never half replaced.
  if (sockopt == nullptr || sockopt->contains("tcpKeepAliveIdle") || sockopt->contains("tcpKeepAliveInterval")) return;
  (*sockopt)["tcpKeepAliveIdle"] = 30;
  (*sockopt)["tcpKeepAliveInterval"] = 15;
}

void add_wireguard_keep_alive(json::Value& outbound) {
  const std::string* protocol = json::string_member(outbound, "protocol");
  if (protocol == nullptr || *protocol != "wireguard") return;
  json::Value* settings = json::member(outbound, "settings");
  json::Value* peers = settings == nullptr ? nullptr : json::member(*settings, "peers");
  if (peers == nullptr || !peers->is_array()) return;
  // A peer with its own keepAlive keeps it, even a zero, because the test is for presence.
  for (json::Value& peer : *peers)
    if (peer.is_object() && !peer.contains("keepAlive")) peer["keepAlive"] = 25;
}

void rewrite_legacy_fragment(json::Value& outbound) {
  const std::string* protocol = json::string_member(outbound, "protocol");
  if (protocol == nullptr || *protocol != "freedom") return;
  // An existing finalmask.tcp takes precedence; the return comes before the erase, so settings
  // stay unchanged in that case.
  if (const json::Value* stream = json::member(outbound, "streamSettings"))
    if (const json::Value* mask = json::member(*stream, "finalmask");
        mask != nullptr && json::member(*mask, "tcp") != nullptr)
      return;
  json::Value* settings = json::member(outbound, "settings");
  if (settings == nullptr || !settings->is_object() || !settings->contains("fragment")) return;
  // Taken out and erased before its type is checked, so a fragment that is not an object
  // disappears as well.
  json::Value old = std::move((*settings)["fragment"]);
  settings->erase("fragment");
  if (!old.is_object()) return;
  json::Value fresh = json::Value::object();
  // "interval" is the one name that changes: length "100-200" with interval "10" becomes length
  // "100-200" with delay "10". Missing and null members are left out.
  for (auto [from, to] : {std::pair{"packets"sv, "packets"sv},
                          {"length"sv, "length"sv},
                          {"interval"sv, "delay"sv},
                          {"maxSplit"sv, "maxSplit"sv}})
    if (const json::Value* v = json::member(old, from); v != nullptr && !v->is_null()) fresh[std::string(to)] = *v;
  json::Value* stream = created(outbound, "streamSettings");
  json::Value* mask = stream == nullptr ? nullptr : created(*stream, "finalmask");
  if (mask == nullptr) return;
  (*mask)["tcp"] = json::Value::array({{{"type", "fragment"}, {"settings", std::move(fresh)}}});
}

void inject_pins(json::Value& outbound, const options::PinMap& pins) {
  if (pins.empty()) return;  // nothing to inject; the usual case
  const auto endpoint = certpin::outbound_server_endpoint(outbound);
  json::Value* stream = json::member(outbound, "streamSettings");
  if (!endpoint || stream == nullptr) return;
  certpin::inject_pinned_cert(*stream, endpoint->first, endpoint->second, pins);
  for (json::Value* download : download_settings(*stream)) {
    if (download == nullptr || !download->is_object()) continue;
    // A download without its own address or port uses the main server's. With a main port of 443
    // and a download giving just port 8443, the pin is looked up for the main address and 8443.
    std::string address = endpoint->first;
    if (const std::string* own = json::string_member(*download, "address"); own != nullptr && !own->empty())
      address = *own;
    const std::uint16_t port = outbound::json_port(json::member(*download, "port")).value_or(endpoint->second);
    certpin::inject_pinned_cert(*download, address, port, pins);
  }
}

// outbound::outbound_server_address gives a name, not an IP literal. Read in place: only a
// WireGuard outbound can take its address from elsewhere (its first peer).
bool server_address_is_name(const json::Value& outbound, const std::string& protocol) {
  if (protocol == "wireguard") {
    const auto address = outbound::outbound_server_address(outbound);
    return address && !ip::is_literal(*address);
  }
  const json::Value* server = json::outbound_server_entry(outbound);
  const std::string* address = server == nullptr ? nullptr : json::string_member(*server, "address");
  // An empty address is not a name, so no strategy is set for it.
  return address != nullptr && !address->empty() && !ip::is_literal(*address);
}

}  // namespace

// An entry that carries its certificate inline stays. One that pointed to files would be left
// without a certificate once its file options are gone, so it is dropped. "certificateFile" does
// not match here, as the whole key is compared.
bool keeps_certificate_entry(const json::Value& entry) {
  if (!entry.is_object()) return true;
  for (const auto& [key, value] : entry.items())
    if (key_is(key, "certificate")) return true;
  return false;
}

// Walks the value to any depth. erase returns the next position, so the iterator is advanced just
// when the member stays.
void strip_file_options(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& element : value) strip_file_options(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    const std::string& key = it.key();
    if (is_file_option_key(key)) {
      it = value.erase(it);
      continue;
    }
    // Filtered before the recursion below, while entries still have their members; an entry with
    // file paths alone is removed whole and leaves no empty object in the list.
    if (it->is_array() && key_is(key, "certificates")) {
      json::Value kept = json::Value::array();
      for (json::Value& entry : *it)
        if (keeps_certificate_entry(entry)) kept.push_back(std::move(entry));
      *it = std::move(kept);
    }
    if (it->is_structured()) strip_file_options(*it);
    ++it;
  }
}

// Removes the key at any depth of the value it is given. normalize_xray_outbound passes just the
// "settings" member, so a "reverse" key elsewhere in the outbound is not touched.
void strip_reverse(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& element : value) strip_reverse(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (key_is(it.key(), "reverse")) {
      it = value.erase(it);
      continue;
    }
    if (it->is_structured()) strip_reverse(*it);
    ++it;
  }
}

// Takes either the main stream or a download's settings, as both can hold a TLS section and a
// finalmask.
void strip_insecure_tls(json::Value& stream) {
  // The engine reads keys ignoring case, so "AllowInsecure" (or a "TLSSettings" section) would
  // turn certificate checks off past the pin that replaces the exact spelling.
  if (stream.is_object())
    for (auto it = stream.begin(); it != stream.end(); ++it)
      if (it->is_object() && key_is(it.key(), "tlssettings")) json::remove_keys_ignoring_case(*it, "allowinsecure");
  json::Value* mask = json::member(stream, "finalmask");
  json::Value* udp = mask == nullptr ? nullptr : json::member(*mask, "udp");
  if (udp == nullptr || !udp->is_array()) return;
  for (json::Value& element : *udp) rewrite_xdns(element);
}

void normalize_xray_outbound(json::Value& outbound, const options::PinMap& pins) {
  if (!outbound.is_object()) return;
  // A boolean, number, string or array here would make created() return null, and the keep-alive
  // and domain strategy would then be skipped; with it erased, created() can insert an object.
  if (json::Value* stream = json::member(outbound, "streamSettings"); stream != nullptr && stream->is_object())
    if (const json::Value* sockopt = json::member(*stream, "sockopt");
        sockopt != nullptr &&
        (sockopt->is_boolean() || sockopt->is_number() || sockopt->is_string() || sockopt->is_array()))
      stream->erase("sockopt");
  // Stripping goes first, so the steps after it add their members to an already reduced outbound.
  strip_file_options(outbound);
  if (json::Value* settings = json::member(outbound, "settings")) strip_reverse(*settings);
  add_keep_alive(outbound);
  add_wireguard_keep_alive(outbound);
  rewrite_legacy_fragment(outbound);
  inject_pins(outbound, pins);
  // Comes after inject_pins, so whatever that call wrote into the TLS settings is covered by the
  // cleanup too.
  if (json::Value* stream = json::member(outbound, "streamSettings")) {
    strip_insecure_tls(*stream);
    for (json::Value* download : download_settings(*stream))
      if (download != nullptr && download->is_object()) strip_insecure_tls(*download);
  }
}

// Creates streamSettings and sockopt when they are missing, and does nothing if either exists as
// something other than an object. Without force, a strategy already present wins; tester passes
// true to override it.
void set_domain_strategy(json::Value& outbound, std::string_view strategy, bool force) {
  json::Value* stream = created(outbound, "streamSettings");
  json::Value* sockopt = stream == nullptr ? nullptr : created(*stream, "sockopt");
  if (sockopt == nullptr || (!force && sockopt->contains("domainStrategy"))) return;
  (*sockopt)["domainStrategy"] = strategy;
}

void apply_download_strategy(json::Value& outbound, std::string_view strategy) {
  json::Value* stream = json::member(outbound, "streamSettings");
  if (stream == nullptr) return;
  const json::Value* own_sockopt = json::member(*stream, "sockopt");
  // With penetrate set to true, the strategy goes into the outbound's own sockopt instead of the
  // download's.
  const json::Value* penetrate = own_sockopt == nullptr ? nullptr : json::member(*own_sockopt, "penetrate");
  const bool penetrating = penetrate != nullptr && penetrate->is_boolean() && penetrate->get<bool>();
  bool name_seen = false;
  for (json::Value* download : download_settings(*stream)) {
    if (download == nullptr || !download->is_object()) continue;
    const std::string* raw = json::string_member(*download, "address");
    if (raw == nullptr) continue;
    // Brackets are removed so that an IPv6 literal written as "[...]" is recognized as a literal.
    // Literals need no name resolution and are skipped.
    std::string_view address = text::trim(*raw);
    while (!address.empty() && (address.front() == '[' || address.front() == ']')) address.remove_prefix(1);
    while (!address.empty() && (address.back() == '[' || address.back() == ']')) address.remove_suffix(1);
    if (address.empty() || ip::is_literal(address)) continue;
    if (penetrating) {
      name_seen = true;
      continue;
    }
    // operator[] inserts null for a missing member, so a missing and a null sockopt both become an
    // empty object.
    json::Value& sockopt = (*download)["sockopt"];
    if (sockopt.is_null()) sockopt = json::Value::object();
    if (!sockopt.is_object()) continue;
    // A download that is chained through another outbound, or that has its own strategy, is left
    // alone.
    if (!absent_or_null(json::member(sockopt, "dialerProxy")) || sockopt.contains("domainStrategy")) continue;
    sockopt["domainStrategy"] = strategy;
  }
  // Done once after the loop, since both download places share this one sockopt. An outbound with
  // a dialerProxy is left as it is.
  if (name_seen && absent_or_null(own_sockopt == nullptr ? nullptr : json::member(*own_sockopt, "dialerProxy")))
    set_domain_strategy(outbound, strategy, false);
}

// The download step runs before the address check because a server given as a literal can still
// have a download address given as a name.
void apply_ip_strategy(json::Value& outbound, options::IpMode mode) {
  const std::string* protocol = json::string_member(outbound, "protocol");
  if (protocol == nullptr || !lists::contains(lists::PROXY_PROTOCOLS, *protocol)) return;
  const std::string_view strategy = options::xray_domain_strategy(mode);
  apply_download_strategy(outbound, strategy);
  if (!server_address_is_name(outbound, *protocol)) return;
  const json::Value* stream = json::member(std::as_const(outbound), "streamSettings");
  const json::Value* sockopt = stream == nullptr ? nullptr : json::member(*stream, "sockopt");
  if (!absent_or_null(sockopt == nullptr ? nullptr : json::member(*sockopt, "dialerProxy"))) return;
  // Not forced, so the node's own strategy stays, as does one that apply_download_strategy has
  // just put into the same sockopt.
  set_domain_strategy(outbound, strategy, false);
}

}  // namespace xray
