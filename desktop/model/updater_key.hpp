#pragma once
// The updater's public key, fixed when the program is built (the CMake cache variable
// Q58_UPDATER_PUBKEY: the base64 text of a minisign public key). Empty by default, and an empty
// key leaves the updater out altogether.
#include <string_view>

namespace updater_key {

std::string_view embedded_public_key();

}  // namespace updater_key
