#pragma once
// The core of q58-embed-files: a folder's files as a C++ source that defines the interface's
// file table (window::ui_files), each file Brotli-compressed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace embed {

// The source text for every file under `folder`, sorted by path; dot-files and dot-folders are
// left out. An error text when a file cannot be read or compressed, or a link leaves the folder.
std::expected<std::string, std::string> write_table(const std::filesystem::path& folder);

// Writes `text` to `path` unless the file already holds exactly that, so the build does not
// recompile an unchanged table. An error text when writing fails.
std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view text);

}  // namespace embed
