/*
 * Keeps the service table as one JSON file per service under the root's "services" folder and
 * offers the service manager's calls on top of it. A change loads the entry, alters it and writes
 * the file back while holding TableLock, so that processes sharing the table do not lose each
 * other's changes; plain reads take no lock. Opening a manager or a service only records a name
 * and the access asked for, which later calls check before they load the entry afresh. Starting a
 * service and sending it a control do not touch the table here but go to the supervisor over its
 * socket.
 */
#include "platform/ipc/service_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/base/json/access.hpp"
#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "platform/base/keyed_files.hpp"
#include "platform/ipc/service_channel.hpp"
#include "platform/system/sealer.hpp"

namespace platform {
namespace {

constexpr std::string_view kNoService = "The specified service does not exist as an installed service.";

// The polls a started entry still answers start-pending to; kept beside the entry, not in it.
struct Stored {
  ServiceEntry entry;
  // Counted down by query_status and set back to 0 when store_service_status writes a status.
  std::uint32_t polls_before_running = 0;
};

std::filesystem::path folder_of(const std::filesystem::path& root) { return root / "services"; }

// Reading, writing and erasing go through this one mapping, and list_service_entries uses it to
// tell an entry's real file from a copy.
std::filesystem::path file_of(const std::filesystem::path& root, std::string_view name) {
  return keyed_file(folder_of(root), name);
}

SysError no_service() { return SysError{kErrorServiceDoesNotExist, std::string(kNoService)}; }

// Read-modify-write of entries by several processes (installer, supervisor, desktop program)
// goes one at a time.
class TableLock {
 public:
  // Waits until no other holder is left. A second TableLock in the same thread would open the file
  // anew and wait for the first for ever, so code that holds one must not call a function that
  // takes it.
  explicit TableLock(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(folder_of(root), ec);
    // The leading dot keeps the lock file out of list_service_entries. It is never removed, so
    // that all processes lock the same file.
    fd_ = ::open((folder_of(root) / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~TableLock() {
    // Closing the descriptor also gives up the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  int fd_ = -1;
};

// Serves both the entry files and the status sent as JSON through status_to_json and
// status_from_json, so renaming a key changes the stored form and the wire form together. The
// dispatcher's status message uses the same key names.
constexpr auto kStatusFields = fields::table(
    "ServiceStatus", fields::member<&ServiceStatus::service_type>("type"),
    fields::member<&ServiceStatus::state>("state"), fields::member<&ServiceStatus::controls_accepted>("controls"),
    fields::member<&ServiceStatus::win32_exit_code>("win32"),
    fields::member<&ServiceStatus::service_specific_exit_code>("specific"),
    fields::member<&ServiceStatus::checkpoint>("checkpoint"), fields::member<&ServiceStatus::wait_hint>("waitHint"),
    fields::member<&ServiceStatus::pid>("pid"));

constexpr auto kFailureActionFields = fields::table("FailureAction", fields::member<&FailureAction::type>("type"),
                                                    fields::member<&FailureAction::delay_ms>("delay"));
constexpr auto kFailureActionsFields =
    fields::table("FailureActions", fields::member<&FailureActions::reset_period_s>("resetPeriod"),
                  fields::member<&FailureActions::reboot_message>("rebootMessage"),
                  fields::member<&FailureActions::command>("command"),
                  fields::records<&FailureActions::actions, kFailureActionFields>("actions"));

// One entry's file: the registration at the top beside the entry's other members.
struct EntryFile {
  // The member names match the JSON keys. A new member needs a place here, in kEntryFileFields, in
  // entry_text and in parse_entry, or it is lost at the next rewrite of the file.
  std::string name;
  std::string binaryPath;
  std::optional<std::string> displayName;  // missing: the name
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t startType = kServiceDemandStart;
  std::uint32_t errorControl = kServiceErrorNormal;
  std::vector<std::string> dependencies;
  std::optional<std::string> account;
  std::string description;
  FailureActions failureActions;
  bool failureActionsOnNonCrash = false;
  bool markedForDelete = false;
  // Empty for a file in the first form; parse_entry then takes the state and the pid from the top
  // level.
  std::optional<ServiceStatus> status;
  std::uint32_t pollsBeforeRunning = 0;
};

// The counterpart of optional_status_value: an absent status is written as null and read back as
// none.
json::Result<std::optional<ServiceStatus>> read_optional_status(json::Reader in) {
  return in.read_optional([](json::Reader status) { return fields::read(status, kStatusFields); });
}

json::Value optional_status_value(const std::optional<ServiceStatus>& status) {
  return status ? fields::to_value(kStatusFields, *status) : json::Value(nullptr);
}

// Only the name and the binary path are required, so a file written before the other keys existed
// can still be read.
constexpr auto kEntryFileFields = fields::table(
    "EntryFile", fields::member<&EntryFile::name>("name", json::Presence::required),
    fields::member<&EntryFile::binaryPath>("binaryPath", json::Presence::required),
    fields::member<&EntryFile::displayName>("displayName"), fields::member<&EntryFile::serviceType>("serviceType"),
    fields::member<&EntryFile::startType>("startType"), fields::member<&EntryFile::errorControl>("errorControl"),
    fields::member<&EntryFile::dependencies>("dependencies"), fields::member<&EntryFile::account>("account"),
    fields::member<&EntryFile::description>("description"),
    fields::record<&EntryFile::failureActions, kFailureActionsFields>("failureActions"),
    fields::member<&EntryFile::failureActionsOnNonCrash>("failureActionsOnNonCrash"),
    fields::member<&EntryFile::markedForDelete>("markedForDelete"),
    fields::custom<&EntryFile::status, read_optional_status, optional_status_value>("status"),
    fields::member<&EntryFile::pollsBeforeRunning>("pollsBeforeRunning"));

// The query side's first form kept the state and the pid at the top, without "status".
struct FirstFormState {
  std::uint32_t state = kServiceStopped;
  std::uint32_t pid = 0;
};
constexpr auto kFirstFormFields = fields::table("EntryFile", fields::member<&FirstFormState::state>("state"),
                                                fields::member<&FirstFormState::pid>("pid"));

// Writes the form parse_entry reads. The status is always filled in, so a first-form file turns
// into the current form the first time it is stored.
std::string entry_text(const Stored& stored) {
  const ServiceEntry& e = stored.entry;
  const ServiceRegistration& r = e.registration;
  // Designated initializers have to follow the order in which EntryFile declares its members.
  const EntryFile file{.name = e.name,
                       .binaryPath = r.binary_path_name,
                       .displayName = r.display_name,
                       .serviceType = r.service_type,
                       .startType = r.start_type,
                       .errorControl = r.error_control,
                       .dependencies = r.dependencies,
                       .account = r.account,
                       .description = e.description,
                       .failureActions = e.failure_actions,
                       .failureActionsOnNonCrash = e.failure_actions_on_non_crash,
                       .markedForDelete = e.marked_for_delete,
                       .status = e.status,
                       .pollsBeforeRunning = stored.polls_before_running};
  // The tree keeps the keys in byte order, as the table's files have always had them.
  return json::write_compact(fields::to_value(kEntryFileFields, file));
}

// Builds the entry from its file's text, or gives none when the text does not fit the table of
// fields. Whether the entry stands under the right file name is left to the callers.
std::optional<Stored> parse_entry(std::string_view text) {
  const json::Document doc = json::Document::parse(text);
  auto file = fields::read(doc.root(), kEntryFileFields);
  if (!file || !doc.rest()) return std::nullopt;
  Stored stored;
  ServiceEntry& e = stored.entry;
  ServiceRegistration& r = e.registration;
  e.name = std::move(file->name);
  r.binary_path_name = std::move(file->binaryPath);
  // file->name was moved into e.name above, so the fallback has to read e.name.
  r.display_name = file->displayName ? std::move(*file->displayName) : e.name;
  r.service_type = file->serviceType;
  r.start_type = file->startType;
  r.error_control = file->errorControl;
  r.dependencies = std::move(file->dependencies);
  r.account = std::move(file->account);
  e.description = std::move(file->description);
  e.failure_actions = std::move(file->failureActions);
  e.failure_actions_on_non_crash = file->failureActionsOnNonCrash;
  e.marked_for_delete = file->markedForDelete;
  if (file->status) {
    e.status = *file->status;
  } else {
    // A second pass over the same document, this time for the two keys the first form kept at the
    // top; the rest of the status keeps its defaults.
    auto first = fields::read(doc.root(), kFirstFormFields);
    if (!first) return std::nullopt;
    e.status.state = first->state;
    e.status.pid = first->pid;
  }
  stored.polls_before_running = file->pollsBeforeRunning;
  return stored;
}

// Takes no lock itself. Callers that go on to write the entry hold TableLock from before this call
// until after store, or a change made in between would be overwritten.
std::expected<Stored, SysError> load_stored(const std::filesystem::path& root, std::string_view name) {
  std::ifstream in(file_of(root, name), std::ios::binary);
  if (!in) return std::unexpected(no_service());
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto stored = parse_entry(bytes.str());
  // The name inside the file must match the one asked for, apart from ASCII case. A damaged entry
  // has the same error code as a missing one, so create_service and register_service_entry write a
  // new entry over it.
  if (!stored || !text::iequals_ascii(stored->entry.name, name))
    return std::unexpected(SysError{kErrorServiceDoesNotExist, "The service table entry is damaged."});
  return std::move(*stored);
}

// Replaces the whole file with the entry's current text. A failure in the write step is reported
// as a full disk, and a failure in another step as access denied with that step's own message.
std::expected<void, SysError> store(const std::filesystem::path& root, const Stored& stored) {
  auto written = replace_small_file(file_of(root, stored.entry.name), entry_text(stored));
  if (!written && written.error().step == ReplaceStep::write)
    return std::unexpected(SysError{kErrorDiskFull, "cannot write service entry"});
  if (!written) return std::unexpected(SysError{kErrorAccessDenied, written.error().message});
  return {};
}

// Expects the caller to hold TableLock. remove gives false for a file that is not there, which
// becomes the missing-service error.
std::expected<void, SysError> erase(const std::filesystem::path& root, std::string_view name) {
  std::error_code ec;
  if (!std::filesystem::remove(file_of(root, name), ec)) return std::unexpected(no_service());
  return {};
}

// Loads, changes and stores one entry under the table lock.
template <class F>
std::expected<void, SysError> update(const std::filesystem::path& root, std::string_view name, F change) {
  // Held until the function returns, so `change` must not call anything that takes the lock again.
  TableLock lock(root);
  auto stored = load_stored(root, name);
  if (!stored) return std::unexpected(std::move(stored).error());
  // An error from `change` ends the update before the store, so the file stays as it was.
  if (auto changed = change(*stored); !changed) return changed;
  return store(root, *stored);
}

std::expected<void, SysError> need(const ServiceHandle& service, std::uint32_t access) {
  // All the bits asked for must be there: with access 6, a request for 2 passes, while a request
  // for 3 fails because 6 & 3 is 2.
  if ((service.access & access) != access) return std::unexpected(windows_error(kErrorAccessDenied));
  return {};
}

// One request to the supervisor and its answer, each a JSON line.
std::expected<json::Value, SysError> ask_supervisor(const std::filesystem::path& root, const json::Value& request) {
  const SysError unavailable{kErrorServiceRequestTimeout,
                             "The service did not respond to the start or control request in a timely fashion."};
  auto fd = connect_unix_socket(supervisor_socket(root));
  if (!fd) return std::unexpected(unavailable);
  ChannelConnection channel(*fd);
  if (!channel.send(request)) return std::unexpected(unavailable);
  auto answer = channel.receive();
  if (!answer) return std::unexpected(unavailable);
  // An answer without "error" counts as a timeout, so success needs an explicit 0.
  const std::uint32_t error = answer->value("error", kErrorServiceRequestTimeout);
  if (error != 0) return std::unexpected(windows_error(error));
  return std::move(*answer);
}

}  // namespace

// The buffer size query_config asks for: a fixed 64 bytes plus the texts in UTF-16, two bytes a
// unit, each with its terminating null. A path of 10 units and a name of 5 take 22 + 12 + 8 = 42
// bytes, which makes 106.
std::uint32_t service_config_size(const ServiceConfig& config, std::string_view name) {
  const std::size_t texts = 2 * (text::utf16_length(config.binary_path_name) + 1) + 2 * (text::utf16_length(name) + 1) +
                            2 /* group */ + 4 /* dependencies */ + 2 /* account */;
  return static_cast<std::uint32_t>(64 + texts);
}

std::filesystem::path supervisor_socket(const std::filesystem::path& root) { return root / "supervisor.sock"; }

// Gives the entry as stored, including one marked for deletion, and does not count down the
// start-pending polls.
std::expected<ServiceEntry, SysError> read_service_entry(const std::filesystem::path& root, std::string_view name) {
  auto stored = load_stored(root, name);
  if (!stored) return std::unexpected(std::move(stored).error());
  return std::move(stored->entry);
}

std::vector<ServiceEntry> list_service_entries(const std::filesystem::path& root) {
  std::vector<ServiceEntry> out;
  std::error_code ec;
  // With the error code given, a folder that does not exist yields an empty list instead of an
  // exception. The order is whatever the file system gives, so callers that need one have to sort.
  for (const auto& file : std::filesystem::directory_iterator(folder_of(root), ec)) {
    if (file.path().filename().string().starts_with(".")) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Only an entry under its own file name counts: a writer's temporary file (one left by a
    // crash, or one not yet renamed) holds a copy that is stale or not yet in force.
    if (auto stored = parse_entry(bytes.str()); stored && file.path() == file_of(root, stored->entry.name))
      out.push_back(std::move(stored->entry));
  }
  return out;
}

std::expected<void, SysError> store_service_status(const std::filesystem::path& root, std::string_view name,
                                                   const ServiceStatus& status) {
  TableLock lock(root);
  auto stored = load_stored(root, name);
  if (!stored) return std::unexpected(std::move(stored).error());
  // Finishes what delete_service put off for a service that was not stopped: the stop report
  // removes the entry instead of storing the status.
  if (status.state == kServiceStopped && stored->entry.marked_for_delete) return erase(root, name);
  stored->entry.status = status;
  // A reported status is the real state, so no start-pending answers are left to give.
  stored->polls_before_running = 0;
  return store(root, *stored);
}

FileServiceManager::FileServiceManager(std::filesystem::path root, ServiceTableOptions options)
    : root_(std::move(root)), options_(options) {}

FileServiceManager FileServiceManager::for_platform_root(ServiceTableOptions options) {
  return FileServiceManager(platform_root(), options);
}

std::expected<ServiceConfig, SysError> FileServiceManager::load(std::string_view name) const {
  // A non-zero option makes the query fail with that code before the table is read.
  if (options_.fail_queries_with != 0) return std::unexpected(windows_error(options_.fail_queries_with));
  auto stored = load_stored(root_, name);
  if (!stored) return std::unexpected(std::move(stored).error());
  return ServiceConfig{std::move(stored->entry.registration.binary_path_name)};
}

std::expected<ServiceRunState, SysError> FileServiceManager::query_status(std::string_view name) {
  if (options_.fail_queries_with != 0) return std::unexpected(windows_error(options_.fail_queries_with));
  // This query may write the count back, so unlike the other queries it needs the lock.
  TableLock lock(root_);
  auto stored = load_stored(root_, name);
  if (!stored) return std::unexpected(std::move(stored).error());
  const ServiceStatus& s = stored->entry.status;
  // With a running entry, pid 40 and a count of 2, two queries answer start-pending with pid 0,
  // and the third answers running with pid 40.
  if (s.state == kServiceRunning && stored->polls_before_running > 0) {
    // The count lives in the file, so every process's queries move the same start along.
    --stored->polls_before_running;
    (void)store(root_, *stored);
    return ServiceRunState{kServiceStartPending, 0};
  }
  // A pid is given for a running service only, even if the entry still holds one in another state.
  return ServiceRunState{s.state, s.state == kServiceRunning ? s.pid : 0};
}

// Callers ask for this size first and then pass a buffer at least as large to query_config.
std::expected<std::uint32_t, SysError> FileServiceManager::config_size(std::string_view name) {
  auto config = load(name);
  if (!config) return std::unexpected(std::move(config).error());
  return service_config_size(*config, name);
}

std::expected<ServiceConfig, SysError> FileServiceManager::query_config(std::string_view name,
                                                                        std::uint32_t buffer_size) {
  // Loaded again rather than kept from config_size, so a path that grew between the two calls
  // fails as too small.
  auto config = load(name);
  if (!config) return std::unexpected(std::move(config).error());
  if (service_config_size(*config, name) > buffer_size)
    return std::unexpected(SysError{kErrorInsufficientBuffer, "The data area passed to a system call is too small."});
  return config;
}

std::expected<ManagerHandle, SysError> FileServiceManager::open_manager(std::uint32_t access) {
  if (options_.fail_queries_with != 0) return std::unexpected(windows_error(options_.fail_queries_with));
  // Grants whatever was asked. The rights take effect later, when the calls made with this handle
  // compare them with what they need.
  return ManagerHandle{access};
}

std::expected<ServiceHandle, SysError> FileServiceManager::open_service(const ManagerHandle& manager,
                                                                        std::string_view name, std::uint32_t access) {
  if ((manager.access & kScManagerConnect) == 0) return std::unexpected(windows_error(kErrorAccessDenied));
  auto stored = load_stored(root_, name);
  if (!stored) return std::unexpected(std::move(stored).error());
  // From delete_service on, no new handle is given out, though handles opened before keep working
  // while the entry exists.
  if (stored->entry.marked_for_delete) return std::unexpected(windows_error(kErrorServiceMarkedForDelete));
  // Carries the name as the entry spells it, not as the caller did. It holds nothing else of the
  // entry, so a later call can find the service changed or gone.
  return ServiceHandle{stored->entry.name, access};
}

std::expected<ServiceHandle, SysError> FileServiceManager::create_service(const ManagerHandle& manager,
                                                                          std::string_view name, std::uint32_t access,
                                                                          const ServiceRegistration& registration) {
  if ((manager.access & kScManagerCreateService) == 0) return std::unexpected(windows_error(kErrorAccessDenied));
  if (name.empty() || registration.binary_path_name.empty())
    return std::unexpected(windows_error(kErrorInvalidParameter));
  // Covers the check for an old entry and the store together, so two processes creating the same
  // name cannot both succeed.
  TableLock lock(root_);
  if (auto old = load_stored(root_, name)) {
    // A service still waiting for its stop keeps the name taken, with an error of its own so the
    // caller can tell it from an ordinary duplicate.
    if (old->entry.marked_for_delete) return std::unexpected(windows_error(kErrorServiceMarkedForDelete));
    return std::unexpected(windows_error(kErrorServiceExists));
  }
  Stored stored;
  stored.entry.name = std::string(name);
  stored.entry.registration = registration;
  // Keeps the stored display name from being empty; change_config applies the same rule.
  if (stored.entry.registration.display_name.empty()) stored.entry.registration.display_name = std::string(name);
  if (auto written = store(root_, stored); !written) return std::unexpected(std::move(written).error());
  return ServiceHandle{std::string(name), access};
}

std::expected<void, SysError> FileServiceManager::change_config(const ServiceHandle& service,
                                                                const ServiceRegistration& registration) {
  if (auto ok = need(service, kServiceChangeConfig); !ok) return ok;
  return update(root_, service.name, [&](Stored& s) -> std::expected<void, SysError> {
    // Replaces the registration as a whole: a member the caller leaves unset is not filled from
    // the old one. The description, the failure actions and the status stay as they are.
    s.entry.registration = registration;
    if (s.entry.registration.display_name.empty()) s.entry.registration.display_name = s.entry.name;
    return {};
  });
}

std::expected<void, SysError> FileServiceManager::set_description(const ServiceHandle& service, std::string_view text) {
  if (auto ok = need(service, kServiceChangeConfig); !ok) return ok;
  return update(root_, service.name, [&](Stored& s) -> std::expected<void, SysError> {
    s.entry.description = std::string(text);
    return {};
  });
}

std::expected<void, SysError> FileServiceManager::set_failure_actions(const ServiceHandle& service,
                                                                      const FailureActions& actions) {
  // Rights are checked before the lock is taken, so a refused call never waits for another
  // process.
  if (auto ok = need(service, kServiceChangeConfig); !ok) return ok;
  // Restart actions need the start right as well, as on Windows.
  for (const FailureAction& a : actions.actions)
    if (a.type == kActionRestart)
      if (auto ok = need(service, kServiceStart); !ok) return ok;
  return update(root_, service.name, [&](Stored& s) -> std::expected<void, SysError> {
    // The new set replaces the old one completely, including the reset period, the reboot message
    // and the command; actions are not added to those already there.
    s.entry.failure_actions = actions;
    return {};
  });
}

std::expected<void, SysError> FileServiceManager::set_failure_actions_flag(const ServiceHandle& service, bool on) {
  if (auto ok = need(service, kServiceChangeConfig); !ok) return ok;
  return update(root_, service.name, [&](Stored& s) -> std::expected<void, SysError> {
    // Stored apart from the actions themselves, so set_failure_actions leaves this flag alone.
    s.entry.failure_actions_on_non_crash = on;
    return {};
  });
}

// Success means the supervisor answered with error 0. Nothing is written to the table here, so the
// caller has to query the status to see how far the start has come.
std::expected<void, SysError> FileServiceManager::start_service(const ServiceHandle& service) {
  if (auto ok = need(service, kServiceStart); !ok) return ok;
  auto answer = ask_supervisor(root_, {{"op", "start"}, {"name", service.name}});
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

std::expected<ServiceStatus, SysError> FileServiceManager::control_service(const ServiceHandle& service,
                                                                           std::uint32_t control,
                                                                           std::uint32_t event_type,
                                                                           std::uint32_t session_id) {
  // Stop and interrogate have rights of their own; any other control, a session change for
  // instance, needs the user-defined right.
  const std::uint32_t right = control == kControlStop          ? kServiceStop
                              : control == kControlInterrogate ? kServiceInterrogate
                                                               : kServiceUserDefinedControl;
  if (auto ok = need(service, right); !ok) return std::unexpected(std::move(ok).error());
  auto answer = ask_supervisor(root_, {{"op", "control"},
                                       {"name", service.name},
                                       {"control", control},
                                       {"event", event_type},
                                       {"session", session_id}});
  if (!answer) return std::unexpected(std::move(answer).error());
  const json::Value* reported = json::member(*answer, "status");
  // An answer without "status" is read as an empty object, so the absent member is never
  // dereferenced.
  auto status = status_from_json(reported != nullptr ? *reported : json::Value::object());
  if (!status) return std::unexpected(windows_error(kErrorServiceRequestTimeout));
  return *status;
}

// Lists the services that are not stopped, in batches. The caller passes the returned `resume`
// into the next call for as long as `more` is set.
std::expected<ServiceEnumBatch, SysError> FileServiceManager::enum_active_services(const ManagerHandle& manager,
                                                                                   std::uint32_t resume,
                                                                                   std::size_t buffer_bytes) {
  if ((manager.access & kScManagerEnumerateService) == 0) return std::unexpected(windows_error(kErrorAccessDenied));
  constexpr std::size_t kEntryBytes = 56;
  std::vector<std::string> active;
  // Taken afresh on each call and including pending states, since anything but stopped counts as
  // active.
  for (const ServiceEntry& entry : list_service_entries(root_))
    if (entry.status.state != kServiceStopped) active.push_back(entry.name);
  // `resume` is an index into this order, so each call has to sort the same way; the directory's
  // own order would not do.
  std::ranges::sort(
      active, [](const std::string& a, const std::string& b) { return text::ascii_lower(a) < text::ascii_lower(b); });
  ServiceEnumBatch batch{.names = {}, .resume = resume, .more = false};
  std::size_t used = 0;
  for (std::size_t i = resume; i < active.size(); ++i) {
    // The name is counted twice, as two UTF-16 texts with a terminating null each. A name of 5
    // units takes 56 + 4 * 6 = 80 bytes, so a buffer of 200 holds two of them and the third sets
    // `more` with `resume` at 2.
    const std::size_t bytes = kEntryBytes + 2 * 2 * (text::utf16_length(active[i]) + 1);
    const bool full =
        used + bytes > buffer_bytes || (options_.enum_batch != 0 && batch.names.size() >= options_.enum_batch);
    // If not even the first entry fits, the batch is empty with `more` set and `resume` unchanged;
    // the caller then needs a larger buffer to get on.
    if (full) {
      batch.more = true;
      break;
    }
    used += bytes;
    batch.names.push_back(active[i]);
    ++batch.resume;
  }
  return batch;
}

// Gives the stored status as it is. Unlike query_status it neither counts down the start-pending
// polls nor heeds fail_queries_with.
std::expected<ServiceStatus, SysError> FileServiceManager::query_status_ex(const ServiceHandle& service) {
  if (auto ok = need(service, kServiceQueryStatus); !ok) return std::unexpected(std::move(ok).error());
  auto stored = load_stored(root_, service.name);
  if (!stored) return std::unexpected(std::move(stored).error());
  return stored->entry.status;
}

std::expected<void, SysError> FileServiceManager::delete_service(const ServiceHandle& service) {
  if (auto ok = need(service, kServiceDelete); !ok) return ok;
  TableLock lock(root_);
  auto stored = load_stored(root_, service.name);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (stored->entry.marked_for_delete) return std::unexpected(windows_error(kErrorServiceMarkedForDelete));
  // A stopped service goes at once. Any other is only marked, and store_service_status erases it
  // when the stop is reported.
  if (stored->entry.status.state == kServiceStopped) return erase(root_, service.name);
  stored->entry.marked_for_delete = true;
  return store(root_, *stored);
}

// Creates the entry or points an existing one at a new binary, without needing a handle or access
// rights. An existing entry keeps its description, failure actions and status.
std::expected<void, SysError> register_service_entry(const std::filesystem::path& root, std::string_view name,
                                                     const ServiceConfig& config) {
  TableLock lock(root);
  Stored stored;
  // Without a readable old entry the new one starts from the defaults of Stored.
  if (auto old = load_stored(root, name)) stored = std::move(*old);
  stored.entry.name = std::string(name);
  stored.entry.registration.binary_path_name = config.binary_path_name;
  if (stored.entry.registration.display_name.empty()) stored.entry.registration.display_name = std::string(name);
  return store(root, stored);
}

// Sets only the state, the pid and the number of polls; the exit codes and the accepted controls
// keep their stored values. With a running state and 3 polls, the next three calls of query_status
// answer start-pending.
std::expected<void, SysError> set_service_state(const std::filesystem::path& root, std::string_view name,
                                                ServiceRunState state, std::uint32_t polls_before_running) {
  TableLock lock(root);
  auto stored = load_stored(root, name);
  if (!stored) return std::unexpected(std::move(stored).error());
  stored->entry.status.state = state.state;
  stored->entry.status.pid = state.pid;
  stored->polls_before_running = polls_before_running;
  return store(root, *stored);
}

// Removes the entry whatever state it is in, without the marking delete_service does for a service
// that is not stopped.
std::expected<void, SysError> remove_service_entry(const std::filesystem::path& root, std::string_view name) {
  TableLock lock(root);
  return erase(root, name);
}

json::Value status_to_json(const ServiceStatus& s) { return fields::to_value(kStatusFields, s); }

// The inverse of status_to_json. None means the value did not fit kStatusFields, which
// control_service reports as a timeout.
std::optional<ServiceStatus> status_from_json(const json::Value& v) {
  auto status = json::read_tree(v, [](json::Reader in) { return fields::read(in, kStatusFields); });
  if (!status) return std::nullopt;
  return *status;
}

}  // namespace platform
