#pragma once
// The crash line and the program's panic hook. Both work without the shared state: they run
// before it exists and while it may be broken.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "desktop/engine/proxy_reclaim.hpp"
#include "desktop/runtime/panic.hpp"

namespace program {

// Appends "<timestamp> [app] Клиент упал: <text>" as one line to q58.log in `logs`, the text's
// line breaks turned into blanks and its secrets redacted. Writes nothing when the folder is
// missing or the file cannot be opened; never creates the folder; a file it creates is the
// owner's only. Its own handle: no log sink lock, no rotation.
void crash_log_write(const std::filesystem::path& logs, std::string_view text, std::int64_t now_ms);
// The same at the current time.
void crash_log_write(const std::filesystem::path& logs, std::string_view text);

using DataDirLookup = std::function<std::optional<std::filesystem::path>()>;

// The program's panic hook: with a data folder, the crash line in its "logs" and the forced
// reclaim on its "run"; then `previous`, always.
panic::Hook panic_hook(DataDirLookup data_dir, engine::ReclaimSystemProxy reclaim, panic::Hook previous);

}  // namespace program
