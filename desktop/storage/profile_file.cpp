/*
 * Loads the profile from a sealed or a plain file and saves it sealed. At start a sealed envelope
 * is opened and its text read, while a plain document goes through the plain reader and is written
 * back sealed. A failure on the way ends in an empty profile, and refused content is handed to the
 * store's quarantine.
 */
#include "desktop/storage/profile_file.hpp"

#include <utility>

#include "core/base/json/reader.hpp"
#include "core/model/profile_json.hpp"

namespace storage {
namespace {

struct PlainRead {
  Profile profile;
  bool settled = true;  // read well, absent, or moved aside; false when a refused file stayed
};

PlainRead read_plain(storage::Store& store, const std::filesystem::path& path) {
  auto bytes = store.files().read_file(path);
  if (!bytes) return {};
  auto profile = json::read(*bytes, model::read_profile);
  if (profile) return {std::move(*profile), true};
  // The result of the move goes out with the empty profile: the start-up read saves over the path
  // only if the move worked.
  const bool moved = store.quarantine(path, refused_message(path, profile.error().text()));
  return {Profile{}, moved};
}

}  // namespace

Profile load_profile_file(storage::Store& store, const std::filesystem::path& path) {
  return read_plain(store, path).profile;
}

Profile read_profile_at_start(storage::Store& store, const std::filesystem::path& path) {
  auto bytes = store.files().read_file(path);
  if (!bytes) return {};
  auto document = json::parse_value(*bytes);
  // Not JSON at all: the plain reader refuses it again and sets it aside, and nothing is written
  // back.
  if (!document) return load_profile_file(store, path);
  if (auto sealed = envelope_sealed_text(*document)) {
    auto text = store.unseal_secret(*sealed);
    if (text) {
      // Text that opens but is not a profile falls through to the same quarantine as text that
      // does not open.
      if (auto profile = json::read(*text, model::read_profile)) return std::move(*profile);
    }
    store.quarantine(path, unseal_failed_message(path));
    return {};
  }
  auto plain = read_plain(store, path);
  // A refused file that could not be moved aside is not replaced by an empty profile.
  if (plain.settled) (void)save_profile_file(store, path, plain.profile);
  return std::move(plain.profile);
}

std::expected<void, SaveError> save_profile_file(storage::Store& store, const std::filesystem::path& path,
                                                 const Profile& profile) {
  std::string compact;
  model::write_profile_compact(profile, compact);
  return store.write_sealed_atomic(path, compact, "профиль");
}

}  // namespace storage
