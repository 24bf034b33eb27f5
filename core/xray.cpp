// Interim copy until the share-link branch lands; that branch's file replaces this one.
#include "core/xray.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "core/text.hpp"

namespace xray {
namespace {

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json::Value* first_of(const json::Value* list) {
  return list && list->is_array() && !list->empty() ? &(*list)[0] : nullptr;
}

bool local_v4(const unsigned char* b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

bool is_local_address(std::string_view text) {
  if (text.starts_with('[') && text.ends_with(']') && text.size() >= 2) text = text.substr(1, text.size() - 2);
  const std::string a(text::trim(text));
  unsigned char buf[16];
  if (inet_pton(AF_INET, a.c_str(), buf) == 1) return local_v4(buf);
  if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kLoop, 16) == 0) return true;
    if ((buf[0] & 0xFE) == 0xFC) return true;
    if (buf[0] == 0xFE && (buf[1] & 0xC0) == 0x80) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && local_v4(buf + 12);
  }
  std::string name = text::ascii_lower(a);
  if (name.ends_with('.')) name.pop_back();
  static constexpr std::array kSuffixes = {"lan", "localdomain", "example", "invalid", "localhost",
                                           "test", "local", "home.arpa", "internal"};
  for (const char* s : kSuffixes)
    if (name == s || name.ends_with(std::string(".") + s)) return true;
  if (name.empty() || name.size() > 63 || name[0] < 'a' || name[0] > 'z') return false;
  const char last = name.back();
  if (!((last >= 'a' && last <= 'z') || (last >= '0' && last <= '9'))) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

bool outbound_plaintext_to_public(const json::Value& outbound) {
  const json::Value* protocol = member(outbound, "protocol");
  if (!protocol || !protocol->is_string()) return false;
  const std::string& p = protocol->get_ref<const std::string&>();
  if (p != "vless" && p != "trojan") return false;
  if (const json::Value* stream = member(outbound, "streamSettings")) {
    const json::Value* security = member(*stream, "security");
    if (security && security->is_string()) {
      const std::string& s = security->get_ref<const std::string&>();
      if (!s.empty() && !text::iequals_ascii(s, "none")) return false;
    }
  }
  const json::Value* settings = member(outbound, "settings");
  const json::Value empty;
  const json::Value& st = settings ? *settings : empty;
  const json::Value* vnext = member(st, "vnext");
  if (p == "vless") {
    const json::Value* enc = nullptr;
    if (vnext && vnext->is_array()) {
      const json::Value* server = first_of(vnext);
      const json::Value* user = server ? first_of(member(*server, "users")) : nullptr;
      if (user) enc = member(*user, "encryption");
    } else {
      enc = member(st, "encryption");
    }
    if (enc && enc->is_string() && !enc->get_ref<const std::string&>().empty() && enc->get_ref<const std::string&>() != "none")
      return false;
  }
  const json::Value* server = &st;
  if (vnext && vnext->is_array()) server = first_of(vnext);
  else if (const json::Value* servers = member(st, "servers"); servers && servers->is_array()) server = first_of(servers);
  const json::Value* address = server ? member(*server, "address") : nullptr;
  if (!address || !address->is_string()) return true;
  return !is_local_address(address->get_ref<const std::string&>());
}

}  // namespace xray
