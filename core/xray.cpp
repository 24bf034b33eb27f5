#include "core/xray.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace xray {
namespace {

// Local name suffixes: names under them never leave the local network.
constexpr std::array<std::string_view, 9> LAN_SUFFIXES = {"lan",  "localdomain", "example",   "invalid", "localhost",
                                                          "test", "local",       "home.arpa", "internal"};

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json::Value* first_element(const json::Value* v) {
  return v != nullptr && v->is_array() && !v->empty() ? &v->front() : nullptr;
}

bool is_local_ipv4(const std::uint8_t* b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

bool is_local_name(std::string name) {
  name = text::to_lower(name);
  if (name.ends_with('.')) name.pop_back();
  for (std::string_view suffix : LAN_SUFFIXES) {
    if (name == suffix) return true;
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.')
      return true;
  }
  // A single label such as "router" or "nas-1" resolves on the local network only.
  if (name.empty() || name.size() > 63) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  const char last = name.back();
  if (!((last >= 'a' && last <= 'z') || (last >= '0' && last <= '9'))) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_local_address(std::string_view address) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  const std::string s(text::trim(a));
  std::uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return is_local_ipv4(b);
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, kLoopback)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;      // fe80::/10
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(b, b + 12, kMapped) && is_local_ipv4(b + 12);
  }
  return is_local_name(s);
}

}  // namespace

bool outbound_plaintext_to_public(const json::Value& outbound) {
  const json::Value* protocol = member(outbound, "protocol");
  if (protocol == nullptr || !protocol->is_string()) return false;
  const std::string& proto = protocol->get_ref<const std::string&>();
  if (proto != "vless" && proto != "trojan") return false;

  if (const json::Value* stream = member(outbound, "streamSettings"))
    if (const json::Value* security = member(*stream, "security"); security && security->is_string()) {
      const std::string& s = security->get_ref<const std::string&>();
      if (!s.empty() && !text::iequals_ascii(s, "none")) return false;
    }

  static const json::Value kNull;
  const json::Value* settings = member(outbound, "settings");
  if (settings == nullptr) settings = &kNull;
  const json::Value* vnext = member(*settings, "vnext");
  const bool has_vnext = vnext != nullptr && vnext->is_array();

  if (proto == "vless") {
    const json::Value* encryption = nullptr;
    if (has_vnext) {
      if (const json::Value* server = first_element(vnext))
        if (const json::Value* user = first_element(member(*server, "users"))) encryption = member(*user, "encryption");
    } else {
      encryption = member(*settings, "encryption");
    }
    if (encryption && encryption->is_string()) {
      const std::string& e = encryption->get_ref<const std::string&>();
      if (!e.empty() && e != "none") return false;  // VLESS encryption in use
    }
  }

  const json::Value* target = settings;
  if (has_vnext) {
    target = first_element(vnext);
  } else if (const json::Value* servers = member(*settings, "servers"); servers != nullptr && servers->is_array()) {
    target = first_element(servers);
  }
  const json::Value* address = target ? member(*target, "address") : nullptr;
  if (address == nullptr || !address->is_string()) return true;
  return !is_local_address(address->get_ref<const std::string&>());
}

}  // namespace xray
