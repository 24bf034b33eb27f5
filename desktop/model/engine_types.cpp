/*
 * Copies connect requests and lists a start's local ports.
 */
#include "desktop/model/engine_types.hpp"

namespace engine_types {

ConnectRequest clone_connect_request(const ConnectRequest& request) {
  ConnectRequest copy = request;
  copy.settings = settings::clone_settings(request.settings);
  return copy;
}

std::vector<std::uint16_t> ports_to_wait(const LocalPorts& ports, bool with_games) {
  std::vector<std::uint16_t> out{ports.socks, ports.http, ports.probe};
  // Asked for but unset, the games port adds nothing: the list has three or four entries.
  if (with_games && ports.games) out.push_back(*ports.games);
  return out;
}

}  // namespace engine_types
