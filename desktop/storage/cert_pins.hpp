#pragma once
// "cert-pins.json": the certificates pinned on first use, by pin key, and the digest map the
// application state keeps for the configuration builds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/base/json/reader.hpp"
#include "core/engines/common/certpin.hpp"
#include "desktop/storage/store.hpp"

namespace storage {

struct Pin {
  std::string cert;               // SHA-256 of the certificate, 64 lower-case hex digits
  std::optional<std::string> key;  // SHA-256 of its public key, same form
  std::uint64_t at = 0;           // Unix milliseconds when it was pinned
};

using PinFile = std::map<std::string, Pin>;

// An object of pin key to pin; members of a pin in any order, unknown ones skipped.
json::Result<PinFile> read_pin_file(json::Reader in);

// The pins of "cert-pins.json" in `data_dir`. Never fails: a missing file gives no pins quietly,
// a file that does not read is set aside with a line and gives no pins.
PinFile load_pins(storage::Store& store, const std::filesystem::path& data_dir);

// The file's text: pretty, two spaces per level, members of a pin in the order cert, key (null
// when absent), at.
std::string write_pin_file(const PinFile& pins);

// Writes `pins` to `path` through its temporary file, so the file is either the old or the new
// content; the error is the failing step's text. Callers hold the pin-file lock.
std::expected<void, SaveError> save_pins(storage::Store& store, const std::filesystem::path& path, const PinFile& pins);

// Pin key to certificate digest of `pins`: what engine control hands to each build.
certpin::PinMap clone_pin_map(const PinFile& pins);

}  // namespace storage
