#pragma once
// How much room the engines' geodata takes: what the statistics screen shows beside the engines.
#include <cstdint>
#include <filesystem>

namespace storage {

// The byte sizes of the files directly in `<cores>/rules` plus `geoip.dat` and `geosite.dat`;
// whatever is missing or unreadable counts 0. It walks the folder on every call: callers keep
// the first answer for the program's run.
std::uint64_t geodata_total_size(const std::filesystem::path& cores_dir);

}  // namespace storage
