/*
 * Finds no deep links in the arguments and ignores arguments passed on.
 */
#include "desktop/deep_link.hpp"

namespace lib {

std::vector<std::string> deep_link_urls_in_args(std::span<const std::string>) { return {}; }
void deep_link_plugin_receive_args(AppHandle&, std::span<const std::string>) {}

}  // namespace lib
