/*
 * Keeps a table of services as one JSON file each and answers status and configuration queries
 * from it. Queries go through FileServiceManager, while the free functions at the end change the
 * table; both sides meet only in the files, with nothing cached, so a change made by one process
 * shows in the next query of another. Changes load the entry, alter it and store it whole. A
 * status query may write too, because it counts down a pending start.
 */
#include "platform/service_manager.hpp"


#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>


#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "platform/keyed_files.hpp"
#include "platform/sealer.hpp"

namespace platform {
namespace {

// The content of one service file. While state is running and polls_before_running is above 0,
// queries report the service as start-pending, so the stored state can be ahead of the reported
// one.
struct Entry {
  std::string name;
  std::string binary_path_name;
  std::uint32_t state = kServiceStopped;
  std::uint32_t pid = 0;
  std::uint32_t polls_before_running = 0;
};

constexpr std::string_view kNoService = "The specified service does not exist as an installed service.";

std::filesystem::path folder_of(const std::filesystem::path& root) { return root / "services"; }

std::filesystem::path file_of(const std::filesystem::path& root, std::string_view name) {
  return keyed_file(folder_of(root), name);
}

// Only the name and the command line must be present. The keys here and those written by
// store_entry must stay the same, or stored entries no longer read back.
json::Result<Entry> read_entry(json::Reader in) {
  Entry e;
  auto done = in.read_struct("Service", {json::required("name", e.name), json::required("binaryPath", e.binary_path_name),
                                         json::with_default("state", e.state), json::with_default("pid", e.pid),
                                         json::with_default("pollsBeforeRunning", e.polls_before_running)});
  if (!done) return std::unexpected(std::move(done).error());
  return e;
}

// Missing and damaged entries carry the same error code and differ only in the message, so callers
// that test the code treat both as an unknown service.
std::expected<Entry, SysError> load_entry(const std::filesystem::path& root, std::string_view name) {
  std::ifstream in(file_of(root, name), std::ios::binary);
  if (!in) return std::unexpected(SysError{kErrorServiceDoesNotExist, std::string(kNoService)});
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto entry = json::read(bytes.str(), read_entry);
  // The file was found through the lower-cased name, so the name inside must match the one asked
  // for apart from ASCII case; a file that holds another name counts as damaged.
  if (!entry || !text::iequals_ascii(entry->name, name))
    return std::unexpected(SysError{kErrorServiceDoesNotExist, "The service table entry is damaged."});
  return std::move(*entry);
}

std::expected<void, SysError> store_entry(const std::filesystem::path& root, const Entry& entry) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string(entry.name);
  w.key("binaryPath");
  w.string(entry.binary_path_name);
  w.key("state");
  w.integer(entry.state);
  w.key("pid");
  w.integer(entry.pid);
  w.key("pollsBeforeRunning");
  w.integer(entry.polls_before_running);
  w.end_object();
  auto written = replace_small_file(file_of(root, entry.name), w.text());
  // A failed write is reported as a full disk; a failure to make the folder or to rename is
  // reported as access denied.
  if (!written && written.error().step == ReplaceStep::write)
    return std::unexpected(SysError{kErrorDiskFull, "cannot write service entry"});
  if (!written) return std::unexpected(SysError{kErrorAccessDenied, written.error().message});
  return {};
}

}  // namespace

// Lengths count UTF-16 units, two bytes each, plus a terminator. A command line of 8 units and a
// name of 3 give 18 + 8 + 8 bytes of texts, and with the record 98.
std::uint32_t service_config_size(const ServiceConfig& config, std::string_view name) {
  const std::size_t texts = 2 * (text::utf16_length(config.binary_path_name) + 1) + 2 * (text::utf16_length(name) + 1) +
                            2 /* group */ + 4 /* dependencies */ + 2 /* account */;
  return static_cast<std::uint32_t>(64 + texts);
}

FileServiceManager::FileServiceManager(std::filesystem::path root, ServiceTableOptions options)
    : root_(std::move(root)), options_(options) {}

FileServiceManager FileServiceManager::for_platform_root() {
  ServiceTableOptions options;
  // The string_view is copied into a string because getenv needs a zero-terminated name. Only the
  // exact value "1" sets the switch.
  if (const char* off = std::getenv(std::string(kServiceManagerSwitch).c_str()); off && std::string_view(off) == "1")
    options.fail_queries_with = kErrorAccessDenied;
  return FileServiceManager(platform_root(), options);
}

// Shared by config_size and query_config, so both obey the failure switch before the table is
// read.
std::expected<ServiceConfig, SysError> FileServiceManager::load(std::string_view name) const {
  if (options_.fail_queries_with != 0) return std::unexpected(windows_error(options_.fail_queries_with));
  auto entry = load_entry(root_, name);
  if (!entry) return std::unexpected(std::move(entry).error());
  return ServiceConfig{std::move(entry->binary_path_name)};
}

std::expected<ServiceRunState, SysError> FileServiceManager::query_status(std::string_view name) {
  if (options_.fail_queries_with != 0) return std::unexpected(windows_error(options_.fail_queries_with));
  auto entry = load_entry(root_, name);
  if (!entry) return std::unexpected(std::move(entry).error());
  // With a count of 2 the first two queries answer start-pending, storing 1 and then 0, and the
  // third answers running with its pid. The count matters only in the running state; a stopped
  // service answers stopped at once and keeps it.
  if (entry->state == kServiceRunning && entry->polls_before_running > 0) {
    // The count lives in the file, so every process's queries move the same start along.
    --entry->polls_before_running;
    (void)store_entry(root_, *entry);
    return ServiceRunState{kServiceStartPending, 0};
  }
  // A pid stored with any other state is held back and reported as 0.
  return ServiceRunState{entry->state, entry->state == kServiceRunning ? entry->pid : 0};
}

std::expected<std::uint32_t, SysError> FileServiceManager::config_size(std::string_view name) {
  auto config = load(name);
  if (!config) return std::unexpected(std::move(config).error());
  return service_config_size(*config, name);
}

// Meant to follow config_size: a buffer of exactly that size is enough. The entry is read afresh
// here, so a command line that grew between the two calls ends in the insufficient-buffer error.
std::expected<ServiceConfig, SysError> FileServiceManager::query_config(std::string_view name,
                                                                        std::uint32_t buffer_size) {
  auto config = load(name);
  if (!config) return std::unexpected(std::move(config).error());
  if (service_config_size(*config, name) > buffer_size)
    return std::unexpected(SysError{kErrorInsufficientBuffer, "The data area passed to a system call is too small."});
  return config;
}

std::expected<void, SysError> register_service_entry(const std::filesystem::path& root, std::string_view name,
                                                     const ServiceConfig& config) {
  Entry entry;
  // When nothing readable is there, the defaults of Entry stay: stopped, pid 0, no polls.
  if (auto old = load_entry(root, name)) entry = std::move(*old);
  // The new spelling of the name replaces the old one; a change of case still lands in the same
  // file.
  entry.name = std::string(name);
  entry.binary_path_name = config.binary_path_name;
  return store_entry(root, entry);
}

std::expected<void, SysError> set_service_state(const std::filesystem::path& root, std::string_view name,
                                                ServiceRunState state, std::uint32_t polls_before_running) {
  auto entry = load_entry(root, name);
  if (!entry) return std::unexpected(std::move(entry).error());
  entry->state = state.state;
  entry->pid = state.pid;
  // Overwritten on each call, so a count left from an earlier start does not carry over.
  entry->polls_before_running = polls_before_running;
  return store_entry(root, *entry);
}

std::expected<void, SysError> remove_service_entry(const std::filesystem::path& root, std::string_view name) {
  std::error_code ec;
  if (!std::filesystem::remove(file_of(root, name), ec))
    return std::unexpected(SysError{kErrorServiceDoesNotExist, "no such service"});
  return {};
}

}  // namespace platform
