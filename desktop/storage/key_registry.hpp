#pragma once
// The subscription keys the user has added besides the active one, and their file
// "subscriptions.json" (sealed; a plain file is still read and rewritten sealed).
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.hpp"
#include "core/model/profile.hpp"
#include "desktop/storage/store.hpp"

namespace storage {

// One stored key; the url is its identity.
struct Entry {
  std::string url;
  std::optional<std::string> name;
  std::optional<std::string> selected;  // its location choice while it is not the active key
  std::optional<Profile> profile;       // its last content while it is not the active key
};

// The hosts a stored key may point at. The program uses the built-in list; tests pass their own.
using HostList = std::vector<std::string>;
HostList builtin_catalogue_hosts();
// check_subscription_url against `hosts`.
bool catalogue_url_allowed(std::string_view url, const HostList& hosts);

// The key identifier the interface names a key by: 16 lower-case hex digits.
std::string subscription_key_id(std::string_view url);

// The file's registry record {"entries":[…]}: an entry without "url" fails the whole read, a
// "profile" that is JSON but not a profile leaves the entry without one.
json::Result<std::vector<Entry>> read_registry(json::Reader in);
// The compact registry record, members in the order url, name, selected, profile.
std::string write_registry_compact(const std::vector<Entry>& entries);

// What reading "subscriptions.json" found.
enum class FileRead {
  missing,    // no file: nothing to protect
  sealed,     // a sealed file that opened and read
  plain,      // a plain file that read; it is to be rewritten sealed
  set_aside,  // broken and moved aside: nothing left to protect
  unusable,   // unreadable, or broken and still in place: it must stay untouched
};
struct RegistryRead {
  std::vector<Entry> entries;
  FileRead state = FileRead::missing;
};
RegistryRead read_registry_file(storage::Store& store, const std::filesystem::path& path);

// The loader's last steps on what was read: an unusable file gives an empty list at once;
// otherwise the list is normalised and saved when that changed it or the file was plain (the
// save's outcome is ignored).
std::vector<Entry> settle_registry(storage::Store& store, const std::filesystem::path& data_dir, RegistryRead read,
                                   const std::optional<std::string>& active_url, const HostList& hosts);

// The registry at start, for the active link (none when absent). Never fails: a missing or
// unusable file gives an empty list; a broken one is moved aside with a line on the error
// stream. Normalises the list and saves it when that changed it or the file was plain.
std::vector<Entry> load_subscription_registry(storage::Store& store, const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& active_url,
                                              const HostList& hosts = builtin_catalogue_hosts());

// Writes the sealed file, or deletes it for an empty list. A failed seal writes nothing and
// answers its error; otherwise the failed step's text.
std::expected<void, SaveError> save_subscription_registry(storage::Store& store, const std::filesystem::path& data_dir,
                                                          const std::vector<Entry>& entries);

// Drops entries off the host list and repeated urls (the first stays); the active key (when on
// the list) loses its profile and selection, or is added at the front. True when anything changed.
bool normalize_registry(std::vector<Entry>& entries, const std::optional<std::string>& active_url,
                        const HostList& hosts);

Entry new_entry(std::string url);
bool registry_contains_url(std::span<const Entry> entries, std::string_view url);

}  // namespace storage
