/*
 * Picks the running processes whose executable name is on a fixed list, looks for a switched-on
 * system proxy that is not the program's own, ends or switches off what the caller asks for, and
 * writes both outcomes as JSON. A scan runs the process table through the id, name and folder
 * filters and sorts what is left. A resolution starts with a scan of its own and acts only on what
 * that one finds. Nothing is kept between calls: processes, registry and context all come in as
 * arguments.
 */
#include "desktop/measurements/conflict_scan.hpp"

#include <algorithm>

#include "core/base/json/json.hpp"
#include "core/base/stable_sort.hpp"
#include "core/base/text.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/wininet.hpp"

namespace measurements {

MachineProcesses system_machine_processes(bool elevated_start) {
  return {.table = std::make_shared<platform::SystemProcessTable>(),
          .processes = std::make_shared<platform::SystemProcesses>(elevated_start),
          .resources = std::make_shared<platform::SystemExeResources>()};
}

bool is_conflicting_client(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return std::ranges::find(kConflictingClients, std::string_view(lower)) != kConflictingClients.end();
}

bool inside_folder(std::string_view path, std::string_view folder) {
  // Every path starts with an empty text, so an unset folder would claim all processes as ours;
  // back() below also needs at least one character.
  if (folder.empty()) return false;
  const std::string lower_path = text::ascii_lower(path);
  const std::string lower_folder = text::ascii_lower(folder);
  if (!lower_path.starts_with(lower_folder)) return false;
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (separator(lower_folder.back())) return true;
  // The size test guards the index, so a path equal to the folder's text is not inside. For
  // "c:\app\cores", "c:\app\cores\xray.exe" has a separator right after the prefix and passes,
  // while "c:\app\cores-old\xray.exe" has "-" there and fails.
  return lower_path.size() > lower_folder.size() && separator(lower_path[lower_folder.size()]);
}

std::vector<platform::ProcessEntry> detect_proxy_clients(const MachineProcesses& machine,
                                                         std::span<const std::uint32_t> ignored,
                                                         std::string_view cores_folder) {
  const std::uint32_t own = machine.table->own_pid();
  std::vector<std::pair<std::string, platform::ProcessEntry>> found;
  for (auto& entry : machine.table->list()) {
    if (entry.pid == own || std::ranges::find(ignored, entry.pid) != ignored.end()) continue;
    if (!is_conflicting_client(entry.name)) continue;
    const auto path = machine.processes->image_path(entry.pid);
    // Only a path that was read and lies in the cores folder clears the process; an unreadable one
    // falls through and is reported.
    if (path && inside_folder(*path, cores_folder)) continue;
    found.emplace_back(text::ascii_lower(entry.name), std::move(entry));
  }
  // "Xray.exe" and "xray.exe" share one key, and stability keeps such entries in the order the
  // table listed them.
  ordering::stable_sort_by(found, &std::pair<std::string, platform::ProcessEntry>::first);
  std::vector<platform::ProcessEntry> out;
  out.reserve(found.size());
  for (auto& [key, entry] : found) out.push_back(std::move(entry));
  return out;
}

ConflictScan scan_conflicts(const MachineProcesses& machine, const platform::Registry& registry,
                            const ConflictContext& context, std::string_view cores_folder) {
  ConflictScan scan{.processes = detect_proxy_clients(machine, context.ignored_pids, cores_folder),
                    .foreign_proxy = platform::read_system_proxy_server(registry)};
  // The texts must match exactly, so the program's own address with another port counts as
  // foreign, and so does any proxy when the context has no own one.
  if (scan.foreign_proxy && context.own_proxy && *scan.foreign_proxy == *context.own_proxy) scan.foreign_proxy.reset();
  return scan;
}

ConflictResolution resolve_conflicts(const MachineProcesses& machine, platform::Wininet& wininet,
                                     const ConflictContext& context, std::string_view cores_folder,
                                     std::span<const std::uint32_t> kill, bool disable_proxy) {
  const ConflictScan scan = scan_conflicts(machine, wininet.registry(), context, cores_folder);
  ConflictResolution resolution;
  // Walking the scan instead of `kill` means an id given twice is ended once, and an id that no
  // longer belongs to a detected process is left alone.
  for (const auto& entry : scan.processes) {
    if (std::ranges::find(kill, entry.pid) == kill.end()) continue;
    // A refusal is recorded with its text and the loop goes on to the next process.
    if (auto ended = machine.processes->terminate(entry.pid); ended)
      resolution.killed.push_back(entry.name);
    else
      resolution.failed.emplace_back(entry.name, platform::error_text(ended.error()));
  }
  // The proxy was read before any process was ended, so this decision does not see what an ended
  // client changed on its way out.
  if (disable_proxy && scan.foreign_proxy) {
    const platform::PerConnOption direct{.option = platform::kPerConnFlags, .value = platform::kProxyTypeDirect};
    resolution.proxy_disabled = platform::apply_wininet_proxy_options(wininet, std::span(&direct, 1)).has_value();
  }
  return resolution;
}

void write_conflict_report(json::Writer& out, const ConflictScan& scan) {
  out.begin_object();
  out.key("processes");
  out.begin_array();
  for (const auto& entry : scan.processes) {
    out.begin_object();
    out.key("pid");
    out.unsigned_integer(entry.pid);
    out.key("name");
    out.string(entry.name);
    out.end_object();
  }
  out.end_array();
  out.key("foreignProxy");
  if (scan.foreign_proxy)
    out.string(*scan.foreign_proxy);
  else
    out.null();
  out.end_object();
}

void write_conflict_resolution(json::Writer& out, const ConflictResolution& resolution) {
  out.begin_object();
  out.key("killed");
  out.begin_array();
  for (const auto& name : resolution.killed) out.string(name);
  out.end_array();
  out.key("failed");
  out.begin_array();
  for (const auto& [name, error] : resolution.failed) {
    // Each failure is a two-element array, name first, not an object with keys.
    out.begin_array();
    out.string(name);
    out.string(error);
    out.end_array();
  }
  out.end_array();
  out.key("proxyDisabled");
  out.boolean(resolution.proxy_disabled);
  out.end_object();
}

}  // namespace measurements
