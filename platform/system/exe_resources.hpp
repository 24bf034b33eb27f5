#pragma once
// What an executable file carries besides its code: the version-information block with its
// texts, and its icon as bitmaps. Windows reads them with GetFileVersionInfoW/VerQueryValueW and
// SHDefExtractIconW/GetIconInfo/GetDIBits; Linux executables carry neither, so the system
// implementation here answers none for every file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The icon size the application list asks for.
inline constexpr std::int32_t kAppIconSize = 48;

// What VerQueryValueW answers for a sub-block: a pointer into the block and a length (bytes for
// the translation table, UTF-16 units for a text). The pointer may be null.
struct VersionValue {
  const std::byte* data = nullptr;
  std::uint32_t length = 0;
};

// One extracted icon: its colour bitmap's size and reads of its colour and mask bitmaps.
class IconBitmaps {
 public:
  virtual ~IconBitmaps() = default;
  // False for a monochrome icon (no colour bitmap).
  virtual bool has_colour() const = 0;
  // The colour bitmap's size as GetObjectW gives it; none when that call fails.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> colour_size() const = 0;
  // GetDIBits: `height` rows of `width` 32-bit pixels, top row first, into `pixels` (width ×
  // height × 4 bytes); answers the rows read (0 on failure). `mask` reads the mask bitmap.
  virtual int read_rows(bool mask, std::int32_t width, std::int32_t height, std::span<std::byte> pixels) const = 0;
};

class ExeResources {
 public:
  virtual ~ExeResources() = default;
  // The whole version-information block; none when the file has none or it cannot be read.
  virtual std::optional<std::vector<std::byte>> version_info(std::string_view path) const = 0;
  // VerQueryValueW over a block version_info answered; none when the call fails.
  virtual std::optional<VersionValue> query_version(std::span<const std::byte> block,
                                                    std::string_view sub_block) const = 0;
  // The icon of the given size; null when the file has none or it cannot be extracted.
  virtual std::unique_ptr<IconBitmaps> icon(std::string_view path, std::int32_t size) const = 0;
};

// The system's: none for every file here.
class SystemExeResources final : public ExeResources {
 public:
  std::optional<std::vector<std::byte>> version_info(std::string_view path) const override;
  std::optional<VersionValue> query_version(std::span<const std::byte> block,
                                            std::string_view sub_block) const override;
  std::unique_ptr<IconBitmaps> icon(std::string_view path, std::int32_t size) const override;
};

}  // namespace platform
