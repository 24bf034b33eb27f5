/*
 * Turns the process table into a sorted list of distinct programs and writes it as JSON.
 * list_apps_task pulls entries one at a time from next_app_entry, sharing a cursor and a set of
 * seen names with it, then adds icon and title and sorts by a lower-cased key. Icons go from
 * bitmap rows through a channel swap and libpng to a base64 data URL, while titles come from the
 * first version-information key that yields a value. A missing icon or title leaves its field
 * empty and does not drop the entry.
 */
#include "desktop/measurements/app_list.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/base/json/json.hpp"
#include "core/base/stable_sort.hpp"
#include "core/base/text.hpp"
#include "desktop/storage/base64.hpp"
#include "platform/system/registry.hpp"

namespace measurements {
namespace {

constexpr std::int32_t kLargestIconSide = 256;

// Reads low byte first whatever the host's byte order: 09 04 gives 0x0409. The caller guarantees
// two readable bytes.
std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | std::to_integer<unsigned>(p[1]) << 8);
}

}  // namespace

bool under_windows_folder(std::string_view path) { return text::ascii_lower(path).starts_with("c:\\windows\\"); }

std::optional<AppEntry> next_app_entry(const platform::ProcessFacilities& facilities,
                                       std::span<const platform::ProcessEntry> processes, std::size_t& next,
                                       std::set<std::string>& seen) {
  while (next < processes.size()) {
    // The cursor advances before any check, so the next call does not look at a skipped process
    // again.
    const auto& process = processes[next++];
    auto path = facilities.image_path(process.pid);
    if (!path || under_windows_folder(*path)) continue;
    // The name is recorded only after the path checks, so a process without a readable path does
    // not hide a later one of the same name.
    if (!seen.insert(text::ascii_lower(process.name)).second) continue;
    return AppEntry{.name = process.name, .path = std::move(*path), .icon = std::nullopt, .title = std::nullopt};
  }
  return std::nullopt;
}

std::vector<std::string> description_keys(std::optional<platform::VersionValue> translation) {
  std::vector<std::string> keys;
  // The bytes 09 04 b0 04 give "040904b0". That key is then in the list twice, which only repeats
  // a query.
  if (translation && translation->data && translation->length >= 4)
    keys.push_back(fmt::format("{:04x}{:04x}", le16(translation->data), le16(translation->data + 2)));
  keys.emplace_back("040904b0");
  keys.emplace_back("040904e4");
  return keys;
}

std::optional<std::string> description_text(std::optional<platform::VersionValue> value) {
  if (!value || !value->data || value->length == 0) return std::nullopt;
  // For a text value the length counts UTF-16 units, so the byte count is twice that; for the
  // translation block it counts bytes.
  const std::string units(reinterpret_cast<const char*>(value->data), std::size_t{value->length} * 2);
  std::string decoded = platform::utf16le_to_utf8(units);
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  return std::string(text::trim(decoded));
}

std::optional<std::string> file_description(const platform::ExeResources& resources, std::string_view path) {
  const auto block = resources.version_info(path);
  if (!block) return std::nullopt;
  for (const auto& key : description_keys(resources.query_version(*block, "\\VarFileInfo\\Translation"))) {
    auto text =
        description_text(resources.query_version(*block, fmt::format("\\StringFileInfo\\{}\\FileDescription", key)));
    if (!text) continue;
    if (text->empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::optional<std::vector<std::byte>> read_bitmap_pixels(const platform::IconBitmaps& icon, bool mask,
                                                         std::int32_t width, std::int32_t height) {
  // Both sides must be positive, as a negative one would become a huge size. A 48 × 48 icon takes
  // 9,216 bytes.
  std::vector<std::byte> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  if (icon.read_rows(mask, width, height, pixels) != height) return std::nullopt;
  return pixels;
}

std::optional<std::string> encode_png(std::span<const std::byte> rgba, std::int32_t width, std::int32_t height) {
  // libpng receives a bare pointer and cannot tell how long the buffer is, so the exact size is
  // checked here.
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return std::nullopt;
  png_image image;
  // libpng expects the structure's opaque pointer to be null before the first call, which the
  // zeroing provides.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // The first call sizes the image, the second writes it.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

std::optional<std::string> exe_icon_png(const platform::ExeResources& resources, std::string_view path) {
  const auto icon = resources.icon(path, platform::kAppIconSize);
  if (!icon || !icon->has_colour()) return std::nullopt;
  const auto size = icon->colour_size();
  if (!size) return std::nullopt;
  const auto [width, height] = *size;
  // Limits each pixel buffer to 256 × 256 × 4 = 262,144 bytes before anything is allocated.
  if (width < 1 || width > kLargestIconSide || height < 1 || height > kLargestIconSide) return std::nullopt;
  auto pixels = read_bitmap_pixels(*icon, false, width, height);
  if (!pixels) return std::nullopt;
  // One non-zero fourth byte is enough to keep the bitmap's own alpha; the mask is then not read.
  const bool any_alpha = [&] {
    for (std::size_t i = 3; i < pixels->size(); i += 4)
      if ((*pixels)[i] != std::byte{0}) return true;
    return false;
  }();
  // An icon drawn without alpha keeps its transparency in the mask.
  const auto mask = any_alpha ? std::nullopt : read_bitmap_pixels(*icon, true, width, height);
  for (std::size_t i = 0; i < pixels->size(); i += 4) {
    // The rows hold blue first and encode_png takes red first, so bytes 0 and 2 of each pixel
    // trade places.
    std::swap((*pixels)[i], (*pixels)[i + 2]);
    if (mask) (*pixels)[i + 3] = (*mask)[i] == std::byte{0} ? std::byte{255} : std::byte{0};
  }
  const auto png = encode_png(*pixels, width, height);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + storage::base64_encode(*png);
}

std::vector<AppEntry> list_apps_task(const MachineProcesses& machine) {
  const auto processes = machine.table->list();
  std::vector<AppEntry> entries;
  std::set<std::string> seen;
  std::size_t next = 0;
  while (auto entry = next_app_entry(*machine.processes, processes, next, seen)) entries.push_back(std::move(*entry));
  std::vector<std::pair<std::string, AppEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) {
    // Icon and title are looked up after the walk, so duplicates and Windows programs cost no
    // resource reads.
    entry.icon = exe_icon_png(*machine.resources, entry.path);
    entry.title = file_description(*machine.resources, entry.path);
    // The key has to be built before the entry is moved from. Without a title, the process name
    // decides the position.
    std::string key = text::to_lower(entry.title ? *entry.title : entry.name);
    keyed.emplace_back(std::move(key), std::move(entry));
  }
  ordering::stable_sort_by(keyed, &std::pair<std::string, AppEntry>::first);
  std::vector<AppEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

void write_app_entries(json::Writer& out, std::span<const AppEntry> entries) {
  out.begin_array();
  for (const auto& entry : entries) {
    out.begin_object();
    out.key("name");
    out.string(entry.name);
    out.key("path");
    out.string(entry.path);
    if (entry.icon) {
      out.key("icon");
      out.string(*entry.icon);
    }
    if (entry.title) {
      out.key("title");
      out.string(*entry.title);
    }
    out.end_object();
  }
  out.end_array();
}

}  // namespace measurements
