#pragma once
// The order of the automatic location choice's candidates: the cached download-probe verdicts and
// the ping map it reads, the order that puts verified candidates first, and the front insertion.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/node.hpp"

namespace measurements {

// A location's cached download-probe verdict.
enum class ProbeVerdict : std::uint8_t { ok, failed };
// The verdict for a location id: none when there is none or it is older than 300,000 ms.
using ProbeVerdictLookup = std::function<std::optional<ProbeVerdict>(std::string_view id)>;

}  // namespace measurements

namespace measurements {

// Inserts `node` at the front; the others move back by one.
void prepend_node(std::vector<Node>& nodes, Node node);

// The ping map of the automatic choice: location id to its smoothed delay in milliseconds, none
// when it did not answer.
using PingMap = std::map<std::string, std::optional<std::uint32_t>, std::less<>>;

// True when `a` must come before `b`: answered pings first, and among them the ones whose
// download probe passed. Meant for a stable sort, which keeps every other order.
bool auto_select_order(const PingMap& pings, const Node& a, const Node& b,
                       const measurements::ProbeVerdictLookup& verdict);

}  // namespace measurements
