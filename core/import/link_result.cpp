/*
 * Makes the two outcomes of reading a link: a finished node, or a refusal that carries a name, a
 * message and a code. build_node derives the display name, country, multiplier, description and id
 * from what a parser has collected. The refuse overloads wrap a refusal as the error side of the
 * result, and new_link_error later turns such an error into a list entry.
 */
#include "core/import/link_result.hpp"

#include <utility>

#include "core/base/text.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/naming.hpp"
#include "core/import/wireguard.hpp"

namespace links {
namespace {

constexpr std::string_view kUnknownFormat = "неизвестный формат ссылки";

}  // namespace

Skipped new_skipped(std::string name, Refusal refusal) {
  return Skipped{.name = std::move(name),
                 .reason = std::move(refusal.message),
                 .code = std::string(refusal_code_name(refusal.code))};
}

Skipped new_link_error(LinkRefusal refusal) {
  return new_skipped(std::move(refusal.name), Refusal{refusal.code, std::move(refusal.message)});
}

LinkResult build_node(std::string_view name_text, std::string_view protocol, std::string address, std::uint16_t port,
                      std::string_view credential, json::Compact outbound, StreamSummary stream) {
  // The description is cut off before the multiplier is looked for, since a multiplier may be the
  // last word of the name: "DE x2?serverDescription=..." gives name "DE" and multiplier 2.
  naming::DescriptionSplit described = naming::split_server_description(name_text);
  naming::NameSplit named = naming::split_name_multiplier(described.name);

  LinkResult result{std::in_place};  // the node is built where it is returned
  Node& node = *result;
  node.transport = std::move(stream.network);
  node.security = std::move(stream.security);
  const std::string port_text = std::to_string(port);
  // The name takes no part in the id, so a renamed link keeps it. Changing the order or choice of
  // these fields changes the id of each node.
  node.id = wireguard::fingerprint_strings(
      {protocol, address, port_text, credential, node.transport, node.security, stream.server_name});
  // A name made only of a flag or multiplier is empty by now and falls back to "address:port".
  // This has to run before `address` is moved into the node below.
  node.name = named.name.empty() ? address + ":" + port_text : std::move(named.name);
  node.country = std::move(named.country);
  node.multiplier = named.multiplier;
  node.description = std::move(described.description);
  node.protocol = std::string(protocol);
  node.address = std::move(address);
  node.port = port;
  node.outbound = std::move(outbound);
  return result;
}

LinkRefusal new_link_refusal(std::string name, Refusal refusal) {
  return LinkRefusal{.name = std::move(name), .message = std::move(refusal.message), .code = refusal.code};
}

std::string link_display_name(std::string_view link) {
  if (const std::size_t hash = link.find('#'); hash != std::string_view::npos) {
    std::string decoded = text::percent_decode(link.substr(hash + 1));
    // A blank fragment would show as nothing, so it falls through to scheme and host.
    if (!text::is_blank(decoded)) return decoded;
  }
  const std::string_view t = text::trim(link);
  const std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return "?";
  const std::string scheme(text::take_chars(t.substr(0, sep), 16));
  const std::string host = authority_host(t.substr(sep + 3));
  return host.empty() ? scheme + "://\u2026" : scheme + "://" + host;
}

LinkResult refuse(std::string name, Refusal refusal) {
  return std::unexpected(new_link_refusal(std::move(name), std::move(refusal)));
}

LinkResult refuse(std::string name, RefusalCode code, std::string message) {
  return refuse(std::move(name), Refusal{code, std::move(message)});
}

Refusal unknown_format() { return Refusal{RefusalCode::unknown_format, std::string(kUnknownFormat)}; }

}  // namespace links
