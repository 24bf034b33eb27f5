#pragma once
// "local.json": the user's own WireGuard configurations, sealed whole for the current user.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/base/json/reader.hpp"
#include "core/model/node.hpp"
#include "core/model/profile.hpp"
#include "desktop/storage/store.hpp"

namespace storage {

// An object whose "nodes" holds the node list (absent: none), or the bare node list.
json::Result<LocalFile> read_local_file(json::Reader in);

// What the loader found: `usable` is false for a file that exists but could not be used (set
// aside or unreadable), so callers can refuse to overwrite it, unlike a valid file with no nodes.
// `dropped` counts the nodes of a readable file that were not kept (not local, or not WireGuard):
// a file whose every node was dropped is not an empty one.
struct LocalLoad {
  std::vector<Node> nodes;
  bool usable = true;
  std::size_t dropped = 0;
};

// The kept nodes of "local.json" in `data_dir`: marked local and of protocol "wireguard".
LocalLoad load_local_file(storage::Store& store, const std::filesystem::path& data_dir);
// The plain file at `path`; a refused one is set aside with a line.
LocalLoad read_local_file_text(storage::Store& store, const std::filesystem::path& path);

// Writes the list sealed. When sealing fails nothing is written: the nodes hold private keys.
std::expected<void, SaveError> save_local_file(storage::Store& store, const std::filesystem::path& path,
                                               const std::vector<Node>& nodes);

// Drops every node marked local, keeping the order of the rest.
void remove_local_nodes(std::vector<Node>& nodes);
// Appends a deep copy of each node of `run`, in order.
void extend_with_cloned_nodes(std::vector<Node>& nodes, std::span<const Node> run);

}  // namespace storage
