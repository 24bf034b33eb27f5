/*
 * Turns the kill-switch record into JSON text and back, and keeps it as one file in the run
 * folder. A single field table serves both directions, so the written and read forms stay alike.
 * Saving checks the folder, then writes a temporary file and renames it. Reading is split into
 * steps for the caller to run in order: kill_switch_dir_trusted, read_kill_switch_file,
 * read_saved_kill_switch and clean_saved_kill_switch, since a record that parses may still hold
 * values a request would be refused.
 */
#include "service/control/kill_switch_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/windows_paths.hpp"
#include "service/base/lanvpn.hpp"
#include "service/base/validate.hpp"

namespace svc_control {
namespace {

std::string file_error(const std::error_code& ec) { return platform::error_text(platform::errno_error(ec.value())); }

void log_file_error(svc_state::ServiceState& state, const std::string& error) {
  svc_state::log_line(state, "killswitch.json: " + error);
}

// The file's place on disk; the run folder is a Windows path.
std::optional<std::filesystem::path> run_file(const svc_state::ServiceState& state, std::string_view name) {
  std::string path = state.paths.run_dir;
  // The folder may come with or without its last backslash: `C:\run` and `C:\run\` both give
  // `C:\run\killswitch.json`. An empty folder gets none, as the path would then start with a
  // backslash.
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += name;
  return platform::native_path(state.paths.machine.drive_root, path);
}

json::Result<ip::Address> read_address(json::Reader in) {
  auto text = in.read_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto address = ip::parse_address(*text);
  // The bad text goes into the message, so the error shows which entry is at fault.
  if (!address) return std::unexpected(json::Error{"invalid IP address `" + *text + "`"});
  return *address;
}

json::Result<std::vector<ip::Address>> read_address_list(json::Reader in) { return in.read_list(read_address); }

json::Value address_list_value(const std::vector<ip::Address>& addresses) {
  json::Value list = json::Value::array();
  for (const ip::Address& address : addresses) list.push_back(ip::to_string(address));
  return list;
}

// The file's members in the order it has them.
constexpr auto kSavedKillSwitchFields = fields::table(
    "SavedKillSwitch", fields::member<&svc_state::SavedKillSwitch::allow_lan>("allowLan", json::Presence::required),
    fields::custom<&svc_state::SavedKillSwitch::allow_dns, read_address_list, address_list_value>(
        "allowDns", json::Presence::required),
    fields::member<&svc_state::SavedKillSwitch::strict>("strict", json::Presence::required),
    fields::member<&svc_state::SavedKillSwitch::client_exe>("clientExe", json::Presence::optional),
    fields::member<&svc_state::SavedKillSwitch::tick>("tick"),
    fields::member<&svc_state::SavedKillSwitch::lan_vpns>("lanVpns"));

// Only a plain file of our own is read: a link, a pipe or a file left under the name while the
// folder was open to others could name any file of the machine, hold the start for ever, or be
// too large to hold; whatever its maker wrote is not our state either.
std::expected<std::string, std::error_code> read_own_file(svc_state::ServiceState& state,
                                                          const std::filesystem::path& path) {
  // lstat, not stat: a link must be judged as itself, not by the file it leads to.
  struct stat facts{};
  if (::lstat(path.c_str(), &facts) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Root is accepted as owner beside the service's own effective user.
  if (!S_ISREG(facts.st_mode) || (facts.st_uid != 0 && facts.st_uid != ::geteuid()))
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return state.files->read_file(path);
}

std::expected<void, std::string> write_file(svc_state::ServiceState& state, const std::string& text) {
  auto target = run_file(state, kKillSwitchFile);
  // Same folder as the target, so that the rename can replace the old file in one step instead of
  // copying between file systems.
  auto temp = run_file(state, kKillSwitchTempFile);
  if (!target || !temp) return std::unexpected(state.paths.run_dir + ": no such folder");
  platform::FileOps& files = *state.files;
  // A link or pipe standing under the temporary name would take the write elsewhere or hold it.
  if (auto removed = files.remove_file(*temp); !removed) return std::unexpected(file_error(removed.error()));
  auto fd = files.open_for_write(*temp);
  if (!fd) return std::unexpected(file_error(fd.error()));
  // `done` carries the first failure: flush and rename run only while it holds success.
  platform::FileStatus done = files.write_all(*fd, text);
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose text
  // never reached the disk.
  if (done) done = files.flush(*fd);
  // Closed whatever the outcome, or a failed write would leak the descriptor.
  files.close(*fd);
  if (done) done = files.rename_replace(*temp, *target);
  if (!done) {
    // The old file stays as it was; the half-written temporary one is of no use.
    (void)files.remove_file(*temp);
    return std::unexpected(file_error(done.error()));
  }
  return {};
}

}  // namespace

std::string write_saved_kill_switch(const svc_state::SavedKillSwitch& saved) {
  json::Writer w;
  fields::write(w, kSavedKillSwitchFields, saved);
  return w.take();
}

json::Result<svc_state::SavedKillSwitch> read_saved_kill_switch(std::string_view text) {
  return json::read(text, [](json::Reader in) { return fields::read(in, kSavedKillSwitchFields); });
}

svc_state::SavedKillSwitch clean_saved_kill_switch(const svc_state::SavedKillSwitch& saved,
                                                   const svc_state::ServicePaths& paths) {
  // allow_lan, strict and tick pass through as read; client_exe, allow_dns and lan_vpns are
  // checked below.
  svc_state::SavedKillSwitch clean = saved;
  clean.client_exe = saved.client_exe
                         ? validate::check_client_exe(paths.machine.drive_root, *saved.client_exe, paths.install_dir)
                         : std::nullopt;
  std::vector<std::string> dns;
  for (const ip::Address& address : saved.allow_dns) dns.push_back(ip::to_string(address));
  auto checked = validate::check_allow_dns(dns);
  // The check answers for the list as a whole, so a refusal drops every address, not just one.
  clean.allow_dns = checked ? std::move(*checked) : std::vector<ip::Address>{};
  clean.lan_vpns.clear();
  for (const std::string& name : saved.lan_vpns) {
    // The limit counts kept names: with ten names of which only the first is unknown, names two to
    // nine are kept and the tenth is dropped. A repeated name counts again.
    if (clean.lan_vpns.size() == kMaxSavedLanVpns) break;
    if (svc_base::kind_from_name(name)) clean.lan_vpns.push_back(name);
  }
  return clean;
}

bool kill_switch_dir_trusted(svc_state::ServiceState& state) {
  auto secured = svc_state::ensure_run_dir(state.paths.machine.drive_root, state.paths.run_dir, *state.clock);
  if (secured) return true;
  svc_state::log_line(state, "run dir is not trusted, kill switch state ignored: " + secured.error().message);
  return false;
}

void save_kill_switch(svc_state::ServiceState& state, const std::optional<svc_state::SavedKillSwitch>& saved) {
  if (!kill_switch_dir_trusted(state)) return;
  if (!saved) {
    delete_kill_switch_file(state);
    return;
  }
  if (auto written = write_file(state, write_saved_kill_switch(*saved)); !written) {
    log_file_error(state, written.error());
  }
}

std::expected<std::string, std::error_code> read_kill_switch_file(svc_state::ServiceState& state) {
  auto path = run_file(state, kKillSwitchFile);
  // A run folder with no place on disk reads the same as a missing file.
  if (!path) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return read_own_file(state, *path);
}

void delete_kill_switch_file(svc_state::ServiceState& state) {
  auto path = run_file(state, kKillSwitchFile);
  // With no path there is no file to delete, so this is not logged.
  if (!path) return;
  if (auto removed = state.files->remove_file(*path); !removed) log_file_error(state, file_error(removed.error()));
}

}  // namespace svc_control
