// Hostile profile and node files never crash the readers; whatever reads writes back, compact and
// pretty alike, to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/model/node_json.hpp"
#include "core/model/profile_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto nodes = json::read(text, model::read_node_list)) {
    json::Writer w;
    w.begin_object();
    model::write_nodes_field(w, *nodes);
    w.end_object();
    auto again = json::read(w.text(), [](json::Reader in) -> json::Result<std::vector<Node>> {
      std::vector<Node> out;
      auto done = in.read_struct("LocalFile", {json::required("nodes", out, model::read_node_list)});
      if (!done) return std::unexpected(done.error());
      return out;
    });
    if (!again || again->size() != nodes->size()) std::abort();
  }

  auto profile = json::read(text, model::read_profile);
  if (!profile) return 0;
  std::string compact, pretty;
  model::write_profile_compact(*profile, compact);
  model::write_profile_pretty(*profile, pretty, 2);
  auto back = json::read(compact, model::read_profile);
  auto back_pretty = json::read(pretty, model::read_profile);
  if (!back || !back_pretty) std::abort();
  // One save may drop a multiplier that overflowed to infinity; after that the form is stable.
  std::string compact2, compact3, compact4;
  model::write_profile_compact(*back, compact2);
  model::write_profile_compact(*back_pretty, compact3);
  if (compact2 != compact3) std::abort();
  auto stable = json::read(compact2, model::read_profile);
  if (!stable) std::abort();
  model::write_profile_compact(*stable, compact4);
  if (compact4 != compact2) std::abort();
  return 0;
}
