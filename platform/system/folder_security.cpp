/*
 * Turns security-descriptor text into owner, group and access-list values, and applies such a list
 * to folders as Unix permission bits. parse_sddl cuts the text into its parts and hands the access
 * list to parse_acl, which passes each parenthesised group to parse_entry. folder_mode then
 * reduces the parsed list to a mode that create_folder and set_protected_dacl set on disk. The
 * folder functions first map a Windows path through the drive root, and failures come back as
 * SysError values.
 */
#include "platform/system/folder_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "platform/base/windows_paths.hpp"

namespace platform {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;

// Shared answer for text of the wrong shape; a bad SID gets kErrorInvalidSid instead, so callers
// can tell the two apart.
std::unexpected<SysError> malformed() { return std::unexpected(windows_error(kErrorInvalidParameter)); }

bool is_digits(std::string_view s) {
  // Rejecting the empty string is what makes is_sid refuse "S-1-" and doubled dashes.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr std::array<std::string_view, 14> kSidAliases = {"SY", "BA", "BU", "BG", "WD", "AU", "IU",
                                                          "NS", "LS", "CO", "OW", "AN", "PU", "SU"};

// Takes a two-letter alias, matched exactly in upper case, or the numeric form. "S-1-5-32-544" is
// reduced to "5-32-544", which counts as three parts; the authority is one of the at most 16.
bool is_sid(std::string_view sid) {
  for (std::string_view alias : kSidAliases)
    if (sid == alias) return true;
  // "S-1-<authority>-<sub>..."
  if (!sid.starts_with("S-1-")) return false;
  sid.remove_prefix(4);
  int parts = 0;
  while (true) {
    const std::size_t dash = sid.find('-');
    if (!is_digits(sid.substr(0, dash))) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    sid.remove_prefix(dash + 1);
  }
  return parts >= 1 && parts <= 16;
}

std::optional<std::uint32_t> parse_rights(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    // Eight hex digits fill 32 bits, so the limit keeps the sum below from overflowing.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
      // The parameter named text does not hide the namespace here: a name before :: is looked up
      // only among namespaces, types and templates.
      const int digit = text::hex_digit_value(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }
  struct Right {
    std::string_view name;
    std::uint32_t mask;
  };
  static constexpr Right kRights[] = {
      {"GA", kGenericAll},    {"GR", kGenericRead},     {"GW", kGenericWrite},     {"GX", kGenericExecute},
      {"FA", kFileAllAccess}, {"FR", kFileGenericRead}, {"FW", kFileGenericWrite}, {"FX", kFileGenericExecute},
      {"RC", 0x20000},        {"SD", 0x10000},          {"WD", 0x40000},           {"WO", 0x80000},
  };
  // Codes are two letters with no separator, so "RCSD" reads as 0x20000 | 0x10000 = 0x30000. An
  // empty rights field is an error, not zero rights.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const std::string_view token = text.substr(at, 2);
    bool known = false;
    for (const Right& right : kRights)
      if (right.name == token) {
        value |= right.mask;
        known = true;
      }
    if (!known) return std::nullopt;
  }
  return value;
}

bool valid_ace_flags(std::string_view flags) {
  static constexpr std::string_view kFlags[] = {"CI", "OI", "NP", "IO", "ID", "SA", "FA"};
  if (flags.size() % 2 != 0) return false;
  // Steps by pairs instead of searching, so "OICI" is OI then CI, while a code straddling two
  // pairs does not match. An empty flag field is valid.
  for (std::size_t at = 0; at < flags.size(); at += 2) {
    bool known = false;
    for (std::string_view flag : kFlags) known = known || flag == flags.substr(at, 2);
    if (!known) return false;
  }
  return true;
}

// "(type;flags;rights;object;inherited object;sid)".
std::expected<AccessEntry, SysError> parse_entry(std::string_view body) {
  std::array<std::string_view, 6> fields{};
  std::size_t count = 0;
  while (true) {
    // Checked before the write, so a seventh field is refused rather than stored past the array.
    // "A;OICI;FA;;;SY" fills exactly six, two of them empty.
    if (count == fields.size()) return malformed();
    const std::size_t semi = body.find(';');
    fields[count++] = body.substr(0, semi);
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  if (count != fields.size()) return malformed();
  AccessEntry entry;
  if (fields[0] == "A")
    entry.allow = true;
  else if (fields[0] == "D")
    entry.allow = false;
  else
    return malformed();
  if (!valid_ace_flags(fields[1])) return malformed();
  entry.flags = std::string(fields[1]);
  const auto rights = parse_rights(fields[2]);
  if (!rights) return malformed();
  entry.rights = *rights;
  // The object fields must be empty, as only plain allow and deny entries are handled.
  if (!fields[3].empty() || !fields[4].empty()) return malformed();
  if (!is_sid(fields[5])) return std::unexpected(windows_error(kErrorInvalidSid));
  entry.sid = std::string(fields[5]);
  return entry;
}

// The flags and entries of a "D:" or "S:" part.
std::expected<Dacl, SysError> parse_acl(std::string_view text) {
  Dacl acl;
  const std::size_t open = text.find('(');
  std::string_view flags = text.substr(0, open);
  // Has to be tested before the loop below, which knows only P, AI and AR; the keyword is 17
  // characters long.
  if (flags.starts_with("NO_ACCESS_CONTROL")) {
    acl.is_null = true;
    flags.remove_prefix(17);
  }
  while (!flags.empty()) {
    if (flags.starts_with("P")) {
      acl.is_protected = true;
      // Flags may be run together: "PAI" is P, then AI. AI and AR are accepted but not recorded.
      flags.remove_prefix(1);
    } else if (flags.starts_with("AI") || flags.starts_with("AR")) {
      flags.remove_prefix(2);
    } else {
      return malformed();
    }
  }
  std::string_view rest = open == std::string_view::npos ? std::string_view() : text.substr(open);
  while (!rest.empty()) {
    if (rest.front() != '(') return malformed();
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return malformed();
    auto entry = parse_entry(rest.substr(1, close - 1));
    if (!entry) return std::unexpected(entry.error());
    acl.entries.push_back(std::move(*entry));
    rest.remove_prefix(close + 1);
  }
  // A null list means no access control at all, so entries beside it contradict it. An empty list
  // that is not null is valid and means the opposite: folder_mode gives 0777 for the null one and
  // 0 for the empty one.
  if (acl.is_null && !acl.entries.empty()) return malformed();
  return acl;
}

// The part's text runs to the next "X:" outside parentheses.
std::size_t part_end(std::string_view sddl, std::size_t from) {
  int depth = 0;
  for (std::size_t at = from; at < sddl.size(); ++at) {
    const char c = sddl[at];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // In "O:BAD:(A;;FA;;;SY)" the scan from index 2 stops at index 4, the D before the colon,
    // leaving "BA" as the owner. The depth test keeps text inside an entry from ending the part.
    if (depth == 0 && at + 1 < sddl.size() && sddl[at + 1] == ':' && (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
      return at;
  }
  return sddl.size();
}

// Flags, then "(...)" groups of six fields.
bool is_entry_list(std::string_view text) {
  std::size_t at = text.find('(');
  if (at == std::string_view::npos) return true;
  while (at < text.size()) {
    if (text[at] != '(') return false;
    const std::size_t close = text.find(')', at);
    if (close == std::string_view::npos) return false;
    const std::string_view body = text.substr(at + 1, close - at - 1);
    // Five semicolons separate six fields; their contents are not examined.
    if (std::count(body.begin(), body.end(), ';') != 5) return false;
    at = close + 1;
  }
  return true;
}

std::expected<std::filesystem::path, SysError> file_of(const std::filesystem::path& drive_root,
                                                      std::string_view windows_path) {
  // An empty answer means the path could not be mapped under the drive root, and is reported as a
  // path syntax error.
  auto native = native_path(drive_root, windows_path);
  if (!native) return std::unexpected(windows_error(kErrorPathSyntax));
  return *native;
}

}  // namespace

// Parts may come in any order, each at most once. Empty text yields a default descriptor, and the
// first error ends the parse without a partial result.
std::expected<SecurityDescriptor, SysError> parse_sddl(std::string_view sddl) {
  SecurityDescriptor out;
  bool seen[4] = {};
  std::size_t at = 0;
  while (at < sddl.size()) {
    if (at + 1 >= sddl.size() || sddl[at + 1] != ':') return malformed();
    const char kind = sddl[at];
    // Starts after the letter and colon, so end is at least at + 2 and the loop always advances.
    const std::size_t end = part_end(sddl, at + 2);
    const std::string_view value = sddl.substr(at + 2, end - at - 2);
    const int slot = kind == 'O' ? 0 : kind == 'G' ? 1 : kind == 'D' ? 2 : kind == 'S' ? 3 : -1;
    if (slot < 0 || seen[slot]) return malformed();
    seen[slot] = true;
    if (kind == 'O' || kind == 'G') {
      if (!is_sid(value)) return std::unexpected(windows_error(kErrorInvalidSid));
      (kind == 'O' ? out.owner : out.group) = std::string(value);
    } else if (kind == 'D') {
      auto acl = parse_acl(value);
      if (!acl) return std::unexpected(acl.error());
      out.dacl = std::move(*acl);
    } else if (!is_entry_list(value)) {
      // The audit list plays no part here: only its shape is checked.
      return malformed();
    }
    at = end;
  }
  return out;
}

unsigned folder_mode(const Dacl& dacl) {
  if (dacl.is_null) return 0777;
  const auto bits = [](std::uint32_t rights) {
    unsigned mode = 0;
    // 0x1, 0x2 and 0x20 are the specific bits for listing a folder, adding files and traversing
    // it; they map to r, w and x.
    if (rights & (kGenericAll | kGenericRead | 0x1)) mode |= 4;
    if (rights & (kGenericAll | kGenericWrite | 0x2)) mode |= 2;
    if (rights & (kGenericAll | kGenericExecute | 0x20)) mode |= 1;
    return mode;
  };
  unsigned owner = 0;
  unsigned others = 0;
  for (const AccessEntry& entry : dacl.entries) {
    if (!entry.allow) continue;
    // These four aliases feed the owner bits; every other SID shares one set used for both group
    // and others. 0x1F01FF for SY with 0x1200A9 for BU gives 7 and 5, hence 0755.
    if (entry.sid == "SY" || entry.sid == "BA" || entry.sid == "OW" || entry.sid == "CO")
      owner |= bits(entry.rights);
    else
      others |= bits(entry.rights);
  }
  return owner << 6 | others << 3 | others;
}

std::expected<FolderFacts, SysError> folder_facts(const std::filesystem::path& drive_root, std::string_view windows_path) {
  auto file = file_of(drive_root, windows_path);
  if (!file) return std::unexpected(file.error());
  struct stat info{};
  // lstat describes a link itself, so a link to a folder reports link and not directory.
  if (::lstat(file->c_str(), &info) != 0) return std::unexpected(errno_error(errno));
  return FolderFacts{.directory = S_ISDIR(info.st_mode),
                     .link = S_ISLNK(info.st_mode),
                     .trusted_owner = info.st_uid == 0 || info.st_uid == ::geteuid()};
}

// chmod through a descriptor opened without following a link, so the folder changed is the entry
// that was checked even when someone swaps a link in between.
std::expected<void, SysError> chmod_folder(const std::filesystem::path& file, unsigned mode) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  const int rc = ::fchmod(fd, mode);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_error(error));
  return {};
}

std::expected<void, SysError> create_folder(const std::filesystem::path& drive_root, std::string_view windows_path,
                                            const Dacl& dacl) {
  auto file = file_of(drive_root, windows_path);
  if (!file) return std::unexpected(file.error());
  const unsigned mode = folder_mode(dacl);
  if (::mkdir(file->c_str(), mode) != 0) return std::unexpected(errno_error(errno));
  // The umask may have taken bits the list grants.
  return chmod_folder(*file, mode);
}

// Matches the code mkdir gives in create_folder, and renameat2 in move_no_replace, when the target
// name is taken.
bool already_exists(const SysError& error) { return error.code == EEXIST; }

std::expected<void, SysError> set_protected_dacl(const std::filesystem::path& drive_root, std::string_view windows_path,
                                                 const Dacl& dacl) {
  auto file = file_of(drive_root, windows_path);
  if (!file) return std::unexpected(file.error());
  // Replaces the folder's whole permission mode rather than adding to it; the folder must already
  // exist.
  return chmod_folder(*file, folder_mode(dacl));
}

std::expected<void, SysError> move_no_replace(const std::filesystem::path& drive_root, std::string_view from_windows,
                                              std::string_view to_windows) {
  auto from = file_of(drive_root, from_windows);
  if (!from) return std::unexpected(from.error());
  auto to = file_of(drive_root, to_windows);
  if (!to) return std::unexpected(to.error());
  // RENAME_NOREPLACE makes the existence check and the move one atomic step. A separate check
  // beforehand would leave a gap in which another process could create the target and have it
  // overwritten.
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno_error(errno));
  return {};
}

}  // namespace platform
