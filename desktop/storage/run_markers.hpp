#pragma once
// Marker files, relative to the data folder: what one run leaves for the next (an interrupted
// graphics start, a start that has not settled yet, the version last started).
#include <string_view>

namespace storage {

inline constexpr std::string_view kRunFolder = "run";
inline constexpr std::string_view kGraphicsPending = "graphics-pending";  // in run
inline constexpr std::string_view kBootPending = "boot-pending";          // in run
inline constexpr std::string_view kLastVersion = "last-version";

}  // namespace storage
