// Hostile subscriptions.json payloads never crash the registry reader; whatever reads writes
// back to text that reads as the same registry, and normalising it keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/storage/key_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = json::read(text, storage::read_registry);
  if (!entries) return 0;
  const std::string compact = storage::write_registry_compact(*entries);
  auto again = json::read(compact, storage::read_registry);
  if (!again || again->size() != entries->size()) std::abort();
  // A profile that overflowed on the first write settles after one round, like the profile reader.
  const std::string compact2 = storage::write_registry_compact(*again);
  auto third = json::read(compact2, storage::read_registry);
  if (!third || storage::write_registry_compact(*third) != compact2) std::abort();

  const storage::HostList hosts = {"sub.example.com"};
  const std::optional<std::string> active = entries->empty() ? std::nullopt : std::optional(entries->front().url);
  storage::normalize_registry(*entries, active, hosts);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const storage::Entry& e = (*entries)[i];
    if (!storage::catalogue_url_allowed(e.url, hosts)) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if ((*entries)[j].url == e.url) std::abort();
    if (active && e.url == *active && (e.profile || e.selected)) std::abort();
  }
  if (storage::normalize_registry(*entries, active, hosts)) std::abort();  // settled after one pass
  return 0;
}
