/*
 * Turns pasted or opened text into nodes for the local list. One line holding an [Interface]
 * header makes the whole text a configuration file, which is cut into blocks; otherwise the text
 * is parsed as a list of links. Both readers fill the same two lists, nodes found and entries
 * skipped, so one bad block or link does not stop the rest. The nodes found then pass a protocol
 * check, get their local id and are freed of duplicates by that id.
 */
#include "desktop/storage/local_import.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/import/links.hpp"
#include "core/import/wireguard.hpp"

namespace storage {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A name taken from a plain comment is a title, not a sentence.
constexpr std::size_t kMaxCommentName = 48;

// Repeated marks go too, so a line that starts with two of them is still recognised.
std::string_view without_bom(std::string_view line) {
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  return line;
}

// The views point into `text`, which must outlive them. A text with n line feeds gives n + 1
// lines: "a\n" gives "a" and "", and an empty text gives one empty line, so the result is never
// empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_interface_header(std::string_view line) {
  const std::string_view bare = text::trim(wireguard::strip_comment(without_bom(line)));
  return bare.size() == 11 && text::iequals_ascii(bare, "[interface]");
}

// The text after '#' of a comment line, untrimmed; none for other lines.
std::optional<std::string_view> comment_text(std::string_view line) {
  const std::string_view bare = text::trim(without_bom(line));
  if (!bare.starts_with('#')) return std::nullopt;
  return bare.substr(1);
}

// Takes the first comment whose part before the first ':' or '=' is "name" in any letter case and
// whose value is not blank. "# Name = Home: upstairs" is split at the '=' and gives "Home:
// upstairs".
std::optional<std::string> name_comment(std::span<const std::string_view> block) {
  for (std::string_view line : block) {
    auto comment = comment_text(line);
    if (!comment) continue;
    const std::size_t sep = comment->find_first_of(":=");
    if (sep == std::string_view::npos) continue;
    if (text::to_lower(text::trim(comment->substr(0, sep))) != "name") continue;
    const std::string_view value = text::trim(comment->substr(sep + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> title_comment(std::span<const std::string_view> block) {
  for (std::string_view line : block) {
    auto comment = comment_text(line);
    if (!comment) continue;
    const std::string_view value = text::trim(*comment);
    if (value.empty() || value.find('=') != std::string_view::npos) continue;
    if (text::char_count(value) <= kMaxCommentName) return std::string(value);
  }
  return std::nullopt;
}

// A name comment wins, then the file name, numbered from 1 when there are several blocks: "office"
// with two blocks gives "office 1" and "office 2". A title comment counts only for text that came
// without a file name.
std::string block_name(std::span<const std::string_view> block, std::optional<std::string_view> file_name,
                       std::size_t position, std::size_t blocks) {
  if (auto named = name_comment(block)) return std::move(*named);
  if (file_name) return blocks == 1 ? std::string(*file_name) : fmt::format("{} {}", *file_name, position);
  if (auto title = title_comment(block)) return std::move(*title);
  return "WireGuard";
}

std::expected<Node, Refusal> read_block(std::span<const std::string_view> block, const std::string& name) {
  std::string joined;
  for (std::string_view line : block) {
    joined.append(line);
    joined.push_back('\n');
  }
  auto conf = wireguard::parse_wireguard_conf(joined);
  if (!conf) return std::unexpected(std::move(conf).error());
  // A block may parse and still lack a field that a node needs; either refusal goes back to the
  // caller.
  auto checked = wireguard::check_required_wireguard_fields(std::move(*conf));
  if (!checked) return std::unexpected(std::move(checked).error());
  return wireguard::convert_wireguard_conf(*checked, name);
}

void read_conf_file(std::span<const std::string_view> lines, std::optional<std::string_view> file_name,
                    std::vector<Node>& nodes, std::vector<Skipped>& skipped) {
  // Every [Interface] after the first starts a block; what precedes the first belongs to it.
  std::vector<std::span<const std::string_view>> blocks;
  bool seen_interface = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_interface_header(lines[i])) continue;
    // The first header cuts nothing. With headers at indexes 1 and 5 of 9 lines the blocks are 0
    // to 4 and 5 to 8, so a comment just above the second header belongs to the first block.
    if (seen_interface) {
      blocks.push_back(lines.subspan(start, i - start));
      start = i;
    }
    seen_interface = true;
  }
  blocks.push_back(lines.subspan(start));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Named before it is read, so that a refused block can be reported under its name.
    std::string name = block_name(blocks[i], file_name, i + 1, blocks.size());
    auto node = read_block(blocks[i], name);
    if (node)
      nodes.push_back(std::move(*node));
    else
      skipped.push_back(links::new_skipped(std::move(name), std::move(node).error()));
  }
}

void read_links(std::string_view text, std::vector<Node>& nodes, std::vector<Skipped>& skipped) {
  auto pasted = links::parse_pasted_links(text);
  while (auto item = pasted.next()) {
    if (*item)
      nodes.push_back(std::move(**item));
    else
      skipped.push_back(links::new_link_error(std::move(*item).error()));
  }
}

}  // namespace

// The new id is derived from the old one, so the same configuration imported again gets the same
// id, which the duplicate check relies on. Apply this once per node: a second call would derive
// yet another id.
Node make_local(Node node) {
  node.id = wireguard::fingerprint_strings({std::string_view("local"), std::string_view(node.id)});
  node.section.reset();
  node.multiplier.reset();
  node.panel.reset();
  node.local = true;
  return node;
}

std::expected<ImportRead, error_codes::Code> read_import_text(std::string_view text,
                                                              std::optional<std::string_view> file_name) {
  if (text.size() > kMaxImportBytes) return std::unexpected(error_codes::Code::local_too_big);
  if (file_name) {
    *file_name = text::trim(*file_name);
    // A blank name counts as none; otherwise the blocks would be called "" or " 2".
    if (file_name->empty()) file_name.reset();
  }
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<Node> found;
  ImportRead read;
  if (std::ranges::any_of(lines, is_interface_header))
    read_conf_file(lines, file_name, found, read.skipped);
  else
    read_links(text, found, read.skipped);

  for (Node& node : found) {
    if (node.protocol != "wireguard") {
      read.skipped.push_back(
          links::new_skipped(node.name, Refusal{RefusalCode::wireguard_only, std::string(kWireguardOnlyReason)}));
      continue;
    }
    // The local id must exist before the comparison below, since `read.nodes` already holds local
    // ids.
    Node local = make_local(std::move(node));
    // A later copy of the same configuration wins and takes the last place.
    std::erase_if(read.nodes, [&local](const Node& n) { return n.id == local.id; });
    read.nodes.push_back(std::move(local));
  }
  // With refusals alone the call still succeeds and returns no nodes, so that the reasons reach
  // the caller.
  if (read.nodes.empty() && read.skipped.empty()) return std::unexpected(error_codes::Code::local_empty);
  return read;
}

}  // namespace storage
