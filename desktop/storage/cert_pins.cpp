/*
 * Moves the pins between their JSON file and a map, and reduces that map to digests. Loading
 * applies read_pin to each member of the file's object; saving renders the whole map to text first
 * and then hands it to the store's atomic write.
 */
#include "desktop/storage/cert_pins.hpp"

#include <utility>

#include "core/base/json/members.hpp"

namespace storage {
namespace {

json::Result<Pin> read_pin(json::Reader in) {
  Pin pin;
  auto done = in.read_struct("Pin", {
                                        json::required("cert", pin.cert),
                                        json::optional("key", pin.key),
                                        json::required("at", pin.at),
                                    });
  return json::finish(std::move(done), std::move(pin));
}

}  // namespace

json::Result<PinFile> read_pin_file(json::Reader in) { return in.read_map(read_pin); }

PinFile load_pins(storage::Store& store, const std::filesystem::path& data_dir) {
  const auto path = data_dir / "cert-pins.json";
  auto bytes = store.files().read_file(path);
  if (!bytes) return {};
  auto pins = json::read(*bytes, read_pin_file);
  if (pins) return std::move(*pins);
  // Only text that was read but refused gets here. Every read error, not just a missing file, has
  // already returned without pins and left the file where it is.
  store.quarantine(path, storage::refused_message(path, pins.error().text()));
  return {};
}

std::string write_pin_file(const PinFile& pins) {
  json::Writer out(2);
  out.begin_object();
  // A std::map iterates in key order, so equal pins give the same text whatever order they were
  // added in.
  for (const auto& [key, pin] : pins) {
    out.key(key);
    out.begin_object();
    json::json_field_str(out, "cert", pin.cert);
    json::json_field_opt_string(out, "key", pin.key);
    json::json_field_u64(out, "at", pin.at);
    out.end_object();
  }
  out.end_object();
  return out.take();
}

std::expected<void, SaveError> save_pins(storage::Store& store, const std::filesystem::path& path,
                                         const PinFile& pins) {
  return store.write_text_atomic(path, write_pin_file(pins));
}

certpin::PinMap clone_pin_map(const PinFile& pins) {
  certpin::PinMap digests;
  for (const auto& [key, pin] : pins) digests.emplace(key, pin.cert);
  return digests;
}

}  // namespace storage
