#include "desktop/model/updater_key.hpp"

namespace updater {

std::string_view embedded_public_key() { return Q58_UPDATER_PUBKEY; }

}  // namespace updater
