/*
 * Loads, tidies and saves the list of stored subscription keys. read_registry_file opens the file,
 * sealed or plain, and reports its state next to the entries; settle_registry uses that state to
 * decide whether the list may be normalised and written back. The state travels with the entries
 * because an empty list alone does not tell a missing file from one that must stay untouched.
 */
#include "desktop/storage/key_registry.hpp"

#include <algorithm>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/import/builtin_hosts.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "core/import/wireguard.hpp"
#include "core/model/profile_json.hpp"

namespace storage {
namespace {

constexpr std::string_view kFileName = "subscriptions.json";

json::Result<std::optional<Profile>> read_stored_profile(json::Reader in) {
  // A syntax error anywhere fails the whole file; a value of another form only loses the profile.
  if (auto any = in.skip(); !any) return std::unexpected(std::move(any).error());
  if (in.is_null()) return std::nullopt;
  auto profile = model::read_profile(in);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

json::Result<Entry> read_entry(json::Reader in) {
  Entry e;
  auto done = in.read_struct("Entry", {
                                          json::required("url", e.url),
                                          json::with_default("name", e.name),
                                          json::with_default("selected", e.selected),
                                          json::with_default("profile", e.profile, read_stored_profile),
                                      });
  return json::finish(std::move(done), std::move(e));
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

}  // namespace

HostList builtin_catalogue_hosts() {
  return HostList(builtin_hosts::SUBSCRIPTION_HOSTS.begin(), builtin_hosts::SUBSCRIPTION_HOSTS.end());
}

bool catalogue_url_allowed(std::string_view url, const HostList& hosts) {
  // The views borrow the strings in `hosts` and are used only for this one check.
  std::vector<std::string_view> views(hosts.begin(), hosts.end());
  return subscription::check_subscription_url(url, views).has_value();
}

// The id is computed from the url alone, so it needs no place in the file, and the same url gives
// the same id on each run.
std::string subscription_key_id(std::string_view url) { return wireguard::fingerprint_strings({"subscription", url}); }

json::Result<std::vector<Entry>> read_registry(json::Reader in) {
  std::vector<Entry> entries;
  auto done = in.read_struct(
      "Registry",
      {json::with_default("entries", entries, [](json::Reader list) { return list.read_list(read_entry); })});
  return json::finish(std::move(done), std::move(entries));
}

std::string write_registry_compact(const std::vector<Entry>& entries) {
  json::Writer w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const Entry& e : entries) {
    w.begin_object();
    w.key("url");
    w.string(e.url);
    w.key("name");
    write_optional_text(w, e.name);
    w.key("selected");
    write_optional_text(w, e.selected);
    w.key("profile");
    if (e.profile) {
      std::string profile;
      model::write_profile_compact(*e.profile, profile);
      // The profile is already JSON text, so it goes in raw; written as a string it would be
      // quoted and could not be read back as an object.
      w.raw(profile);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

RegistryRead read_registry_file(storage::Store& store, const std::filesystem::path& path) {
  auto bytes = store.files().read_file(path);
  if (!bytes)
    return {{}, bytes.error() == std::errc::no_such_file_or_directory ? FileRead::missing : FileRead::unusable};
  // The quarantine's result picks the state: a file that was moved away leaves the path free for a
  // new one, while a file that could not be moved counts as unusable and blocks the later save.
  auto set_aside = [&](std::string message) {
    return RegistryRead{{}, store.quarantine(path, message) ? FileRead::set_aside : FileRead::unusable};
  };
  std::optional<std::string> sealed;
  // Text that is not JSON, or JSON without an envelope, leaves `sealed` empty. It then takes the
  // plain path below, whose reader supplies the error text for the message.
  if (auto document = json::parse_value(*bytes)) sealed = storage::envelope_sealed_text(*document);
  if (sealed) {
    if (auto text = store.unseal_secret(*sealed)) {
      if (auto entries = json::read(*text, read_registry)) return {std::move(*entries), FileRead::sealed};
    }
    // Reached both when the secret does not open and when it opens to text that is not a registry.
    return set_aside(storage::unseal_failed_message(path));
  }
  auto entries = json::read(*bytes, read_registry);
  if (!entries) return set_aside(storage::refused_message(path, entries.error().text()));
  return {std::move(*entries), FileRead::plain};
}

std::vector<Entry> settle_registry(storage::Store& store, const std::filesystem::path& data_dir, RegistryRead read,
                                   const std::optional<std::string>& active_url, const HostList& hosts) {
  // A file that is still there but gave nothing must not be written over.
  if (read.state == FileRead::unusable) return {};
  const bool changed = normalize_registry(read.entries, active_url, hosts);
  // A missing file with an allowed active link is written here too, since adding that link counts
  // as a change. A plain file is saved even when normalising changed nothing, because its form on
  // disk still has to change.
  if (changed || read.state == FileRead::plain) (void)save_subscription_registry(store, data_dir, read.entries);
  return std::move(read.entries);
}

std::vector<Entry> load_subscription_registry(storage::Store& store, const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& active_url, const HostList& hosts) {
  return settle_registry(store, data_dir, read_registry_file(store, data_dir / kFileName), active_url, hosts);
}

std::expected<void, SaveError> save_subscription_registry(storage::Store& store, const std::filesystem::path& data_dir,
                                                          const std::vector<Entry>& entries) {
  const auto path = data_dir / kFileName;
  if (entries.empty()) {
    if (auto removed = store.files().remove_file(path); !removed)
      return std::unexpected(SaveError{removed.error().message()});
    return {};
  }
  // The urls carry the provider's token: the file is written sealed or not at all.
  return store.write_sealed_atomic(path, write_registry_compact(entries), "список подписок");
}

// Example with all urls allowed: [A, B, A] with B active becomes [A, B], and B loses its profile
// and selection. With C active it becomes [C, A, B], C being a new entry without either.
bool normalize_registry(std::vector<Entry>& entries, const std::optional<std::string>& active_url,
                        const HostList& hosts) {
  const std::size_t before = entries.size();
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (Entry& e : entries) {
    // Repeats are looked for in `kept`, not in `entries`: that is what lets the first one stay,
    // and the entries already passed may have been moved from.
    if (!catalogue_url_allowed(e.url, hosts) || registry_contains_url(kept, e.url)) continue;
    kept.push_back(std::move(e));
  }
  // The loop only drops entries and keeps their order, so comparing the sizes is enough to notice
  // a change.
  bool changed = kept.size() != before;
  if (active_url && catalogue_url_allowed(*active_url, hosts)) {
    auto it = std::ranges::find(kept, *active_url, &Entry::url);
    if (it == kept.end()) {
      kept.insert(kept.begin(), new_entry(*active_url));
      changed = true;
    } else {
      // This must be tested before the resets below. An active entry that is already bare reports
      // no change, which spares a needless save.
      if (it->profile || it->selected) changed = true;
      it->profile.reset();
      it->selected.reset();
    }
  }
  entries = std::move(kept);
  return changed;
}

Entry new_entry(std::string url) { return Entry{std::move(url), std::nullopt, std::nullopt, std::nullopt}; }

bool registry_contains_url(std::span<const Entry> entries, std::string_view url) {
  return std::ranges::any_of(entries, [url](const Entry& e) { return e.url == url; });
}

}  // namespace storage
