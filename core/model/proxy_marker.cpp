#include "core/model/proxy_marker.hpp"

namespace model {

std::string write_proxy_marker(const ProxyMarker&) { return {}; }

std::optional<ProxyMarker> read_proxy_marker(std::string_view) { return std::nullopt; }

}  // namespace model
