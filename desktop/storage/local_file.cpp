/*
 * Loads and saves the locally added nodes, and offers two helpers for merging node lists. Loading
 * looks for a sealed envelope first and otherwise reads the file as plain; both ways end in the
 * same filter. The result says whether the file was usable, so that no nodes because of a missing
 * file differs from no nodes because of a failure.
 */
#include "desktop/storage/local_file.hpp"

#include <algorithm>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/model/node_json.hpp"

namespace storage {
namespace {

LocalLoad kept(std::vector<Node> nodes) {
  // The count is taken before the list is moved into the result. Of a local wireguard node, a
  // local node of another protocol and a wireguard node that is not local, only the first stays
  // and the count is 2.
  const std::size_t dropped = std::erase_if(nodes, [](const Node& n) { return !n.local || n.protocol != "wireguard"; });
  return {std::move(nodes), true, dropped};
}

}  // namespace

json::Result<LocalFile> read_local_file(json::Reader in) {
  LocalFile file;
  // The file may be a bare array of nodes as well as an object with "nodes"; save_local_file
  // writes the object form.
  if (in.kind() == json::Kind::array) {
    auto nodes = model::read_node_list(in);
    if (!nodes) return std::unexpected(std::move(nodes).error());
    file.nodes = std::move(*nodes);
    return file;
  }
  auto done = in.read_struct("LocalFile", {json::with_default("nodes", file.nodes, model::read_node_list)});
  return json::finish(std::move(done), std::move(file));
}

LocalLoad read_local_file_text(storage::Store& store, const std::filesystem::path& path) {
  auto bytes = store.files().read_file(path);
  if (!bytes) return {{}, false};  // gone between the two reads, or unreadable
  auto file = json::read(*bytes, read_local_file);
  if (file) return {std::move(file->nodes), true};
  store.quarantine(path, refused_message(path, file.error().text()));
  return {{}, false};
}

LocalLoad load_local_file(storage::Store& store, const std::filesystem::path& data_dir) {
  const auto path = data_dir / "local.json";
  auto bytes = store.files().read_file(path);
  if (!bytes) {
    // A missing file counts as usable and empty; any other read error does not.
    const bool absent = bytes.error() == std::errc::no_such_file_or_directory;
    return {{}, absent};
  }
  auto document = json::parse_value(*bytes);
  std::optional<std::string> sealed;
  if (document) sealed = envelope_sealed_text(*document);
  if (!sealed) {
    auto plain = read_local_file_text(store, path);
    if (!plain.usable) return plain;
    return kept(std::move(plain.nodes));
  }
  if (auto text = store.unseal_secret(*sealed)) {
    if (auto file = json::read(*text, read_local_file)) return kept(std::move(file->nodes));
  }
  store.quarantine(path, unseal_failed_message(path));
  return {{}, false};
}

std::expected<void, SaveError> save_local_file(storage::Store& store, const std::filesystem::path& path,
                                               const std::vector<Node>& nodes) {
  json::Writer out;
  out.begin_object();
  model::write_nodes_field(out, nodes);
  out.end_object();
  return store.write_sealed_atomic(path, out.text(), "локальные конфигурации");
}

void remove_local_nodes(std::vector<Node>& nodes) {
  std::erase_if(nodes, [](const Node& n) { return n.local; });
}

// `run` must not view `nodes` itself, because the reserve may move the storage and leave the span
// dangling.
void extend_with_cloned_nodes(std::vector<Node>& nodes, std::span<const Node> run) {
  nodes.reserve(nodes.size() + run.size());
  for (const Node& n : run) nodes.push_back(model::clone_node(n));
}

}  // namespace storage
