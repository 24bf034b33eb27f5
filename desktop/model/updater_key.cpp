/*
 * Returns the build-time key as a view, without copying it.
 */
#include "desktop/model/updater_key.hpp"

namespace updater_key {

std::string_view embedded_public_key() { return Q58_UPDATER_PUBKEY; }

}  // namespace updater_key
