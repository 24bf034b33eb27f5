#pragma once
// The running programs for the split-tunnelling picker: each executable once, with its path, the
// file description of its version information as a title and its icon as a PNG data URL. Programs
// under the Windows folder are left out. Linux executables carry no version information and no
// icons, so here the list has names and paths only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/measurements/conflict_scan.hpp"
#include "platform/system/exe_resources.hpp"
#include "platform/system/process_table.hpp"

namespace json {
class Writer;
}

namespace measurements {

struct AppEntry {
  std::string name;
  std::string path;
  std::optional<std::string> icon;   // "data:image/png;base64,…"
  std::optional<std::string> title;  // the file description
  bool operator==(const AppEntry&) const = default;
};

// The path begins with "c:\windows\" after ASCII lower-casing (another drive, or a folder that
// only begins with "windows", does not).
bool under_windows_folder(std::string_view path);

// The next process of `processes` from `next` on whose path can be read, that is not under the
// Windows folder and whose ASCII-lower-cased name is not in `seen` yet (it is added): the entry
// without icon and title. None at the end.
std::optional<AppEntry> next_app_entry(const platform::ProcessFacilities& facilities,
                                       std::span<const platform::ProcessEntry> processes, std::size_t& next,
                                       std::set<std::string>& seen);

// The translation keys to look up a description under: the block's first translation (language
// and code page as eight lower-case hexadecimal digits) when its value holds at least 4 bytes,
// then "040904b0", then "040904e4".
std::vector<std::string> description_keys(std::optional<platform::VersionValue> translation);

// What one description query yields: none when it gives nothing to read (failed, null, length 0),
// so the next key is tried; otherwise the text (UTF-16 units decoded, trailing NULs dropped,
// white space trimmed), empty when blank.
std::optional<std::string> description_text(std::optional<platform::VersionValue> value);

// The file description of the executable; none without version information or when the first
// key with a value holds a blank text.
std::optional<std::string> file_description(const platform::ExeResources& resources, std::string_view path);

// Reads `height` rows of 32-bit pixels (top row first) of the icon's colour or mask bitmap; none
// unless every row was read.
std::optional<std::vector<std::byte>> read_bitmap_pixels(const platform::IconBitmaps& icon, bool mask,
                                                         std::int32_t width, std::int32_t height);

// An 8-bit RGBA PNG, not interlaced, of `rgba` (width × height × 4 bytes); none when it cannot be
// encoded.
std::optional<std::string> encode_png(std::span<const std::byte> rgba, std::int32_t width, std::int32_t height);

// The executable's 48-pixel icon as "data:image/png;base64,…"; none for no icon, a monochrome one,
// a size outside 1..256 or a short pixel read. Pixels without any alpha take it from the mask:
// opaque where the mask is black.
std::optional<std::string> exe_icon_png(const platform::ExeResources& resources, std::string_view path);

// Blocking: the programs running now, sorted by title (else name) after full Unicode
// lower-casing, byte order, stable.
std::vector<AppEntry> list_apps_task(const MachineProcesses& machine);

// [{"name":…,"path":…,"icon":…,"title":…}], icon and title left out when absent.
void write_app_entries(json::Writer& out, std::span<const AppEntry> entries);

}  // namespace measurements
