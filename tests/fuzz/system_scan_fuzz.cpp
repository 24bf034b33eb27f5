// Feeds arbitrary bytes to every reader of the system check's files: the hosts file, a profile's
// preference pair, a manifest and its messages file, Firefox's extensions.json and prefs.js, and
// service names. Never a crash; never more than 10 hosts items of at most 80 characters, never
// more than 20 browser entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "core/checks/browser_proxy.hpp"
#include "core/checks/system_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto hosts = system_scan::read_hosts(bytes, system_scan::watch_list("sub.example.com"));
  if (hosts.items.size() > system_scan::kHostsItems || hosts.count < hosts.items.size()) std::abort();
  for (const auto& item : hosts.items)
    if (text::char_count(item) > system_scan::kHostsItemChars || !text::is_valid_utf8(item)) std::abort();

  // The first half as "Preferences", the rest as "Secure Preferences".
  const std::vector<std::string> pair = {std::string(bytes.substr(0, size / 2)), std::string(bytes.substr(size / 2))};
  std::vector<std::string> entries;
  for (const auto& extension : browser_proxy::enabled_extensions(browser_proxy::merge_extension_settings(pair))) {
    const auto manifest = extension.manifest ? extension.manifest : browser_proxy::read_manifest(bytes);
    if (!manifest) continue;
    if (auto name = browser_proxy::proxy_extension_name(*manifest)) entries.push_back(name->name);
  }
  if (const auto manifest = browser_proxy::read_manifest(bytes))
    if (auto name = browser_proxy::proxy_extension_name(*manifest); name && name->message_key)
      (void)browser_proxy::localized_message(bytes, *name->message_key);
  (void)browser_proxy::localized_message(bytes, "appName");
  for (auto& name : browser_proxy::firefox_addon_names(bytes)) entries.push_back(std::move(name));
  if (browser_proxy::sets_proxy_type(bytes)) entries.emplace_back("network.proxy.type");
  if (browser_proxy::finish_entries(browser_proxy::browser_entries("Chrome", entries)).size() >
      browser_proxy::kMaxEntries)
    std::abort();

  std::vector<std::string> services;
  for (std::size_t pos = 0; pos <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', pos), bytes.size());
    services.emplace_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  for (const auto& finding : system_scan::security_findings(services))
    if (finding.items.size() != 1 || finding.count != 1) std::abort();
  return 0;
}
