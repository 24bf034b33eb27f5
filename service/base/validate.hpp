#pragma once
// The checks the service makes on untrusted request fields before anything changes, and the path
// and SID rules the pipe server, the host and the verbs share. Everything on the pipe comes from
// a normal user while the service runs as LocalSystem. Each check returns the cleaned value or a
// failure {message, code}; texts are measured in UTF-8 bytes unless characters are said.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/base/ip.hpp"
#include "core/model/options.hpp"
#include "core/pipe/repair_fix.hpp"

namespace validate {

inline constexpr std::size_t kMaxAllowDns = 4;
inline constexpr std::size_t kMaxListEntries = 1024;  // bypassIps and proxyCidrs as sent
inline constexpr std::size_t kMaxKeptAddresses = 64;  // bypassIps and proxyCidrs kept
inline constexpr std::size_t kMaxApps = 200;
inline constexpr std::size_t kMaxAppNameChars = 260;
inline constexpr std::uint32_t kMinMtu = 1280;
inline constexpr std::uint32_t kMaxMtu = 9000;
inline constexpr std::string_view kTunnelAlias = "Q58";

struct Failure {
  std::string message;
  error_codes::Code code = error_codes::Code::invalid_options;
  bool operator==(const Failure&) const = default;
};

template <class T>
using Checked = std::expected<T, Failure>;

// "{field}: port 0" for 0.
Checked<void> check_port_nonzero(std::string_view field, std::uint16_t port);

// Absent passes; present needs user and pass of 8 to 64 hexadecimal digits each, else
// "{field}: bad credentials".
Checked<void> check_local_auth(std::string_view field, const std::optional<options::LocalAuth>& auth);

// Every rule text passes unless it is an "ext:" rule or a geosite:/geoip: rule whose code is empty
// or holds a byte outside a-z 0-9 - _ ! @ (compared trimmed and ASCII lower-cased; texts of three
// bytes or fewer always pass). The failure has the code invalid_rule and the text as sent.
Checked<void> check_rule_value(std::span<const std::string> rules);

// At most 4 IP addresses (trimmed), none unspecified or loopback; duplicates dropped.
Checked<std::vector<ip::Address>> check_allow_dns(std::span<const std::string> entries);

// At most 1024 single addresses (trimmed), written in standard form; the first 64 distinct kept.
Checked<std::vector<std::string>> check_bypass_ips(std::span<const std::string> entries);

// At most 1024 networks in "address/prefix" form (a bare address gets the full prefix); the first
// 64 distinct kept.
Checked<std::vector<std::string>> check_proxy_cidrs(std::span<const std::string> entries);

// The file names of the entries (after the last "\" or "/", trimmed); an entry naming no file is
// skipped. A name of more than 260 characters or with a control character fails; names equal but
// for ASCII case count once, as first written; more than 200 names fail.
Checked<std::vector<std::string>> check_apps(std::span<const std::string> entries);

// The TUN part of a full start: the service's own adapter alias, checked apps and bypass
// addresses, the service's engine paths in place of the client's, the MTU within 1280..9000.
Checked<options::TunPart> check_tun_part(options::TunPart tun, std::vector<std::string> core_paths);

// The comparison form of a Windows path (see winpath::normalize).
std::string normalize_path(std::string_view path);

// A program file (winpath::is_exe_in_dir) directly inside `dir`.
bool is_exe_in_dir(std::string_view path, std::string_view dir);

// The path without its "\\?\" prefix; none for a network path.
std::optional<std::string> reject_network_path(std::string_view path);

// The final path of a client executable that lies directly in the install folder and exists,
// links resolved; none otherwise (never a failure: the client simply gets no exemption).
// The path is found through `drive_root`.
std::optional<std::string> check_client_exe(const std::filesystem::path& drive_root, std::string_view path,
                                            std::string_view install_dir);

// A user account's SID: "S-1-5-21-" or "S-1-12-1-" followed by 2 to 14 parts of 1 to 10 digits,
// each at most 4294967295.
bool check_user_sid(std::string_view sid);

// The exact name (no trimming, case matters) of a repair the service runs; dns_flush is known
// but refused. "repair: " and the first 40 characters of the text otherwise.
Checked<repair_fix::RepairFix> parse_repair_code(std::string_view text);

}  // namespace validate
