#pragma once
// "profile.json": the active subscription's content, sealed whole for the current user.
#include <expected>
#include <filesystem>
#include <string>

#include "core/model/profile.hpp"
#include "desktop/storage/store.hpp"

namespace storage {

// Reads a plain profile file. A missing or unreadable file gives the empty profile silently;
// a file the reader refuses is set aside with a line and gives the empty profile.
Profile load_profile_file(storage::Store& store, const std::filesystem::path& path);

// The start-up read: a sealed file is opened, a plain one read and rewritten sealed. Never fails.
Profile read_profile_at_start(storage::Store& store, const std::filesystem::path& path);

// Writes the profile sealed. When sealing fails nothing is written: a profile holds the
// subscription link and server credentials, which never go to disk in the clear.
std::expected<void, SaveError> save_profile_file(storage::Store& store, const std::filesystem::path& path,
                                                 const Profile& profile);

}  // namespace storage
