/*
 * Converts between the settings record and its JSON file, in which the subscription link and the
 * LAN password are kept sealed. Loading migrates the notification switches, opens the sealed
 * secrets into their plain keys in memory and only then builds the record. Saving goes the other
 * way and stops before the write if a secret cannot be sealed. A sealed link that does not open is
 * carried in the load result, and a save given it writes it back.
 */
#include "desktop/storage/settings_file.hpp"

#include <utility>

#include "core/base/json/reader.hpp"

namespace storage {
namespace {

// An existing "notifications" member of whatever type ends the migration. Otherwise
// {"notifyDisconnect": false, "subscription": {"notify": true}} gives {"dropped": false,
// "subscription": true}. Values that are not booleans are left out, so the new object may be
// empty.
void migrate_notifications(json::Value& doc) {
  if (doc.contains("notifications")) return;
  json::Value notifications = json::Value::object();
  if (auto it = doc.find("notifyDisconnect"); it != doc.end() && it->is_boolean()) notifications["dropped"] = *it;
  if (auto sub = doc.find("subscription"); sub != doc.end() && sub->is_object()) {
    if (auto it = sub->find("notify"); it != sub->end() && it->is_boolean()) notifications["subscription"] = *it;
  }
  doc["notifications"] = std::move(notifications);
}

bool holds_string(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string();
}

}  // namespace

SettingsLoad load_settings_file(storage::Store& store, const std::filesystem::path& path) {
  SettingsLoad result{settings::default_settings(), std::nullopt, false};
  auto bytes = store.files().read_file(path);
  if (!bytes) return result;
  auto parsed = json::parse_value(*bytes);
  if (!parsed) {
    store.quarantine(path, storage::refused_message(path, parsed.error().text()));
    return result;
  }
  json::Value doc = std::move(*parsed);
  // A file holding just null gives the defaults and is not set aside.
  if (doc.is_null()) return result;
  bool plain_secret = false;
  std::optional<std::string> pending;
  if (doc.is_object()) {
    migrate_notifications(doc);
    // Must come before the sealed secrets are opened below: they are put under these same keys and
    // would make a sealed file look like a plain one.
    plain_secret = holds_string(doc, "subscriptionUrl") || holds_string(doc, "lanPassword");
    if (holds_string(doc, "lanPasswordSealed")) {
      if (auto open = store.unseal_secret(doc["lanPasswordSealed"].get<std::string>())) {
        doc["lanPassword"] = std::move(*open);
      } else {
        store.print_line(
            "settings.json: пароль доступа из локальной сети не расшифровать — доступ из сети выключен, включите его "
            "и задайте пароль заново");
        // The password is lost, so access from the network must not stay on without it.
        doc["allowLan"] = false;
      }
    }
    if (holds_string(doc, "subscriptionUrlSealed")) {
      const std::string sealed = doc["subscriptionUrlSealed"].get<std::string>();
      if (auto open = store.unseal_secret(sealed)) {
        doc["subscriptionUrl"] = std::move(*open);
      } else {
        store.print_line("settings.json: ссылку подписки не расшифровать — импортируйте её заново");
        pending = sealed;
      }
    }
  }
  auto record = settings::settings_from_json_value(std::move(doc));
  if (!record) {
    store.quarantine(path, "settings.json: " + record.error().text() + "; используются значения по умолчанию");
    return result;
  }
  result.settings = std::move(*record);
  result.pending_sealed_url = std::move(pending);
  // Rewrite only when sealing works, or the rewrite would fail anyway.
  result.rewrite = plain_secret && store.seal_secret("probe").has_value();
  return result;
}

std::expected<void, SaveError> save_settings_file(storage::Store& store, const std::filesystem::path& path,
                                                  const settings::Settings& record,
                                                  const std::optional<std::string>& pending_sealed_url) {
  json::Value doc = settings::settings_to_json_value(record);
  const auto seal_into = [&](const char* plain_key, const char* sealed_key,
                             const std::optional<std::string>& secret) -> std::expected<void, SaveError> {
    if (!secret) return {};
    auto sealed = store.seal_secret(*secret);
    if (!sealed) return std::unexpected(store.seal_failed(path, plain_key));
    // Whatever the conversion put under the plain key is cleared before the document is written.
    doc[plain_key] = nullptr;
    doc[sealed_key] = std::move(*sealed);
    return {};
  };
  if (auto done = seal_into("subscriptionUrl", "subscriptionUrlSealed", record.subscriptionUrl); !done) return done;
  // A new link replaces the pending one; without a link the old sealed text is written back
  // unchanged.
  if (!record.subscriptionUrl && pending_sealed_url) doc["subscriptionUrlSealed"] = *pending_sealed_url;
  if (auto done = seal_into("lanPassword", "lanPasswordSealed", record.lanPassword); !done) return done;
  return store.write_json_atomic(path, doc);
}

}  // namespace storage
