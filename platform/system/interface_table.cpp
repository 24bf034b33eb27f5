/*
 * Builds one interface list from two sources: the machine's own interfaces, asked of the system on
 * each call, and rows kept as JSON files in a folder under the root. Nothing is cached, so a row
 * added or removed by another process shows up in the next call of rows(). The LUID lookup
 * searches that same list, and both calls first consult the options, which can make them fail with
 * a chosen Windows code.
 */
#include "platform/system/interface_table.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "platform/base/keyed_files.hpp"
#include "platform/system/sealer.hpp"

namespace platform {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& root) { return root / "interfaces"; }

// One file per alias.
std::filesystem::path file_of(const std::filesystem::path& root, std::string_view alias) {
  return keyed_file(folder_of(root), alias);
}

// One row's file.
constexpr auto kRowFields =
    fields::table("InterfaceRow", fields::member<&InterfaceRow::alias>("alias", json::Presence::required),
                  fields::member<&InterfaceRow::description>("description", json::Presence::required),
                  fields::member<&InterfaceRow::luid>("luid", json::Presence::required),
                  fields::member<&InterfaceRow::index>("index", json::Presence::required),
                  fields::member<&InterfaceRow::type>("type", json::Presence::required),
                  fields::member<&InterfaceRow::filter_interface>("filter", json::Presence::required));

std::string write_row(const InterfaceRow& row) {
  json::Writer w;
  fields::write(w, kRowFields, row);
  return w.take();
}

// Parses with the same field table that write_row uses; a file lacking one of the required fields
// gives an error, and simulated_interfaces then drops that row.
json::Result<InterfaceRow> read_row(json::Reader in) { return fields::read(in, kRowFields); }

// Derives the interface type from sysfs; an unreadable type file or a link type not listed gives
// 1.
std::uint32_t if_type_of(const std::string& name) {
  const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
  std::error_code ec;
  // Asked first because a Wi-Fi interface usually reports the Ethernet link type too and would end
  // as kIfTypeEthernet below.
  if (std::filesystem::exists(sys / "wireless", ec)) return kIfTypeIeee80211;
  std::ifstream in(sys / "type");
  unsigned arp = 0;
  if (!(in >> arp)) return 1;  // IF_TYPE_OTHER
  switch (arp) {
    case ARPHRD_ETHER: return kIfTypeEthernet;
    case ARPHRD_LOOPBACK: return kIfTypeSoftwareLoopback;
    case ARPHRD_NONE: return kIfTypePropVirtual;  // tun devices, as a TUN adapter is on Windows
    default: return 1;
  }
}

std::expected<std::vector<InterfaceRow>, SysError> system_rows() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(platform::errno_error(errno));
  std::vector<std::string> names;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs gives an entry per address, so one interface can appear several times; each name
    // is copied once, before the list is freed.
    if (a->ifa_name != nullptr && std::ranges::find(names, a->ifa_name) == names.end()) names.emplace_back(a->ifa_name);
  }
  ::freeifaddrs(list);
  std::vector<InterfaceRow> rows;
  for (const std::string& name : names) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) continue;  // gone meanwhile
    InterfaceRow row;
    row.alias = name;
    row.description = name;
    row.index = index;
    row.type = if_type_of(name);
    // Type 6 with index 2 gives 0x0006000002000000.
    row.luid = make_luid(row.type, index);
    rows.push_back(std::move(row));
  }
  std::ranges::sort(rows, {}, &InterfaceRow::index);
  return rows;
}

}  // namespace

SystemInterfaceTable::SystemInterfaceTable(std::filesystem::path root, InterfaceTableOptions options)
    : root_(std::move(root)), options_(options) {}

SystemInterfaceTable SystemInterfaceTable::for_platform_root() { return SystemInterfaceTable(platform_root()); }

std::expected<std::vector<InterfaceRow>, SysError> SystemInterfaceTable::rows() {
  if (options_.fail_rows_with != 0) return std::unexpected(windows_error(options_.fail_rows_with));
  std::vector<InterfaceRow> rows;
  if (options_.include_system) {
    auto system = system_rows();
    if (!system) return std::unexpected(std::move(system).error());
    rows = std::move(*system);
  }
  // Each part is sorted by index but the two are not merged, so simulated rows stay behind the
  // real ones whatever their index.
  for (InterfaceRow& row : simulated_interfaces(root_)) rows.push_back(std::move(row));
  return rows;
}

std::expected<std::uint32_t, SysError> SystemInterfaceTable::luid_to_index(std::uint64_t luid) {
  if (options_.fail_luid_lookup_with != 0)
    return std::unexpected(windows_error(options_.fail_luid_lookup_with));
  auto all = rows();
  if (!all) return std::unexpected(std::move(all).error());
  // The first match wins, so a real interface is found before a simulated row with the same LUID.
  auto it = std::ranges::find(*all, luid, &InterfaceRow::luid);
  if (it == all->end()) return std::unexpected(SysError{kErrorFileNotFound, "no interface with this LUID"});
  return it->index;
}

std::expected<void, SysError> add_simulated_interface(const std::filesystem::path& root, const InterfaceRow& row) {
  // A failure in the write step is reported as a full disk, whatever its cause; one in another
  // step as access denied, with its message.
  auto written = replace_small_file(file_of(root, row.alias), write_row(row));
  if (!written && written.error().step == ReplaceStep::write)
    return std::unexpected(SysError{kErrorDiskFull, "cannot write interface row"});
  if (!written) return std::unexpected(SysError{kErrorAccessDenied, written.error().message});
  return {};
}

std::expected<void, SysError> remove_simulated_interface(const std::filesystem::path& root, std::string_view alias) {
  std::error_code ec;
  // For a missing file remove returns false and leaves ec clear, so it does not count as a
  // failure.
  std::filesystem::remove(file_of(root, alias), ec);
  if (ec) return std::unexpected(SysError{kErrorAccessDenied, ec.message()});
  return {};
}

std::vector<InterfaceRow> simulated_interfaces(const std::filesystem::path& root) {
  std::vector<InterfaceRow> rows;
  std::error_code ec;
  // A missing folder sets ec at once and yields an empty list. increment writes ec anew, so an
  // entry whose check failed is skipped without ending the loop.
  for (std::filesystem::directory_iterator it(folder_of(root), ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (!entry.is_regular_file(ec) || entry.path().extension() == ".tmp") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto row = json::read(bytes.str(), read_row);
    if (row) rows.push_back(std::move(*row));
  }
  // Directory order is arbitrary; the alias settles equal indexes, so (3, b) comes before (3, c),
  // and both before (7, a).
  std::ranges::sort(rows, [](const InterfaceRow& a, const InterfaceRow& b) {
    return std::tie(a.index, a.alias) < std::tie(b.index, b.alias);
  });
  return rows;
}

}  // namespace platform
