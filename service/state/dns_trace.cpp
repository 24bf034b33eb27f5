/*
 * Turns DNS client query events into a file of the names that bypassed programs alone have asked
 * for. prepare_dns_trace runs first and writes an empty list; start_dns_trace then opens the
 * session and moves a DnsTraceContext into the consumer thread. There on_dns_event decodes the
 * name, judges the asking process, updates the names table and rewrites the file when the event's
 * own name joins or leaves the list. The service itself holds only the trace in its slot, and
 * clear_dns_trace stops the consumer before it deletes the file.
 */
#include "service/state/dns_trace.hpp"

#include <pthread.h>
#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "platform/base/files.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/windows_paths.hpp"
#include "service/state/folders.hpp"
#include "service/state/service_state.hpp"

namespace svc_state {

std::expected<void, std::error_code> direct_apps_rule_set(const std::filesystem::path& path,
                                                          const std::vector<std::string>& names) {
  platform::PosixFileOps files;
  auto fd = files.open_for_write(path);
  if (!fd) return std::unexpected(fd.error());
  platform::FileStatus written = files.write_all(*fd, singbox::direct_apps_rule_set_text(names));
  files.close(*fd);
  return written;
}

namespace {

// QueryFullProcessImageNameW's buffer in UTF-16 units, the terminating NUL included.
constexpr std::size_t kImagePathUnits = 1024;

std::uint16_t unit_at(std::span<const std::uint8_t> data, std::size_t i) {
  // Low byte first: the bytes 0x61 0x00 give 0x0061, the letter "a". The caller keeps 2 * i + 1
  // inside the data.
  return static_cast<std::uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
}

bool allowed_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The program behind a process id, decided once per id per minute: opening the process and
// compiling the patterns are the costly part of an event.
bool bypassed_process(DnsTraceContext& context, std::uint32_t pid) {
  const std::int64_t now = context.clock->monotonic_ms();
  {
    // The lock covers only the lookup, not the slow work below. A verdict 59,999 ms old still
    // counts; at 60,000 ms the process is judged afresh, which limits how long a reused process id
    // keeps an old verdict.
    auto cache = context.processes.lock();
    if (auto found = cache->find(pid); found != cache->end() && now - found->second.decided_ms < kProcessVerdictMs) {
      return found->second.bypassed;
    }
  }
  bool bypassed = false;
  std::optional<std::string> path = context.images->image_path(pid);
  // Without a path, or with one of 1024 units or more, the verdict stays "not bypassed", which
  // keeps the name off the direct list.
  if (path && text::utf16_length(*path) < kImagePathUnits) {
    const std::string image = text::to_valid_utf8(*path);
    for (const std::string& pattern : singbox::app_path_regex(context.apps)) {
      RE2::Options options;
      options.set_log_errors(false);
      const RE2 re(pattern, options);
      // A pattern that RE2 rejects is skipped, so the remaining ones can still match.
      if (!re.ok()) continue;
      if (RE2::PartialMatch(image, re)) {
        bypassed = true;
        break;
      }
    }
  }
  auto cache = context.processes.lock();
  // Expired verdicts go before the new one is stored, so the map does not grow with every process
  // id ever seen.
  std::erase_if(*cache, [&](const auto& entry) { return now - entry.second.decided_ms >= kProcessVerdictMs; });
  (*cache)[pid] = ProcessVerdict{bypassed, now};
  return bypassed;
}

bool listed(const NamesTable& table, const std::string& name) {
  auto found = table.entries.find(name);
  return found != table.entries.end() && !found->second.asked_by_other;
}

// Needs a non-empty table. The entry goes first, because its key is read from the by_age node that
// the next line frees.
void drop_oldest(NamesTable& table) {
  auto oldest = table.by_age.begin();
  table.entries.erase(oldest->second);
  table.by_age.erase(oldest);
}

// The names to write when the event's own name joined or left the list.
std::optional<std::vector<std::string>> record_query(DnsTraceContext& context, std::string_view raw, bool bypassed) {
  auto table = context.names.lock();
  const std::int64_t now = context.clock->monotonic_ms();
  std::optional<std::string> name = normalize_query_name(raw);
  if (!name) return std::nullopt;
  // Taken before expiry, so a listed name that expires here and is asked for again by a bypassed
  // program counts as unchanged and causes no write.
  const bool before = listed(*table, *name);
  while (!table->by_age.empty() &&
         now - table->entries.at(table->by_age.begin()->second).last_seen_ms >= kNameLifetimeMs) {
    drop_oldest(*table);
  }
  auto [entry, added] = table->entries.try_emplace(*name);
  // The old key must go before `order` is overwritten. Left behind, it would still point at this
  // name, and drop_oldest would later remove a fresh entry through it.
  if (!added) table->by_age.erase(entry->second.order);
  entry->second.last_seen_ms = now;
  entry->second.order = table->next_order++;
  // Nothing clears this mark while the entry lives, and later queries renew the entry, bypassed
  // ones included. Unless evicted, the name stays off the list until it has gone unasked for
  // 1,800,000 ms, which is 30 minutes.
  if (!bypassed) entry->second.asked_by_other = true;
  table->by_age.emplace(entry->second.order, *name);
  // The 2001st name pushes out the oldest. The current name has just received the highest order,
  // so it is not the one dropped.
  if (table->entries.size() > kMaxNames) drop_oldest(*table);
  // Other names that expired or were evicted above do not cause a write by themselves; they leave
  // the file with the next change.
  if (listed(*table, *name) == before) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [known, e] : table->entries) {
    if (!e.asked_by_other) names.push_back(known);
  }
  return names;
}

}  // namespace

std::string unavailable_line(std::string_view error) {
  return fmt::format("DNS of bypassed apps: ETW unavailable ({}), only apps with their own resolver get direct DNS",
                     error);
}

std::string read_query_name(std::span<const std::uint8_t> user_data) {
  const std::size_t units = user_data.size() / 2;
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t unit = unit_at(user_data, i);
    if (unit == 0) break;
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const std::uint16_t low = unit_at(user_data, i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A surrogate pair forms one character: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a lone surrogate
    text::append_utf8(out, c);
  }
  return out;
}

std::optional<std::string> normalize_query_name(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.size() > kMaxNameChars || trimmed.find('.') == std::string_view::npos) return std::nullopt;
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!allowed_name_byte(c)) return std::nullopt;
  }
  return out;
}

void start_dns_trace(ServiceState& state, DnsTraceSpec spec) {
  std::shared_ptr<platform::EventTracing> tracing = state.tracing;
  const std::string name(kTraceSessionName);
  auto fail = [&](std::string_view error) { log_line(state, unavailable_line(error)); };
  if (!tracing) return fail("no event tracing");

  std::uint64_t handle = 0;
  platform::TraceProperties properties = trace_properties(name);
  std::uint32_t status = tracing->start_trace(handle, name, properties);
  if (status == platform::kErrorAlreadyExists) {
    // A session of ours that a crashed run left behind: it would never deliver to us.
    platform::TraceProperties stop = trace_properties(name);
    // Handle 0 makes the call find the session by name, since this run never had its handle. The
    // result is not checked because the second start reports whether the name is free.
    tracing->control_trace(0, name, stop, platform::kEventTraceControlStop);
    platform::TraceProperties again = trace_properties(name);
    status = tracing->start_trace(handle, name, again);
  }
  if (status != 0) return fail(fmt::format("StartTrace: {}", status));

  const platform::EnableParameters enable{.provider = kDnsClientProvider,
                                          .control_code = platform::kEventControlCodeEnableProvider,
                                          .level = kLevelInformation};
  status = tracing->enable_trace(handle, enable);
  if (status != 0) {
    // The session is already running here, so it has to be stopped before returning; no trace has
    // been put in the slot that could stop it later.
    platform::TraceProperties stop = trace_properties(name);
    tracing->control_trace(handle, {}, stop, platform::kEventTraceControlStop);
    return fail(fmt::format("EnableTraceEx2: {}", status));
  }

  auto context = std::make_unique<DnsTraceContext>();
  context->apps = std::move(spec.apps);
  context->names_file = std::move(spec.names_file);
  context->clock = state.clock;
  context->images = state.process_images;
  std::thread consumer;
  try {
    consumer = std::thread(etw_consumer, tracing, name, std::move(context));
  } catch (const std::system_error& e) {
    stop_stale_trace(*tracing, name);
    return fail(platform::error_text(platform::errno_error(e.code().value())));
  }

  auto slot = state.dns_trace.lock();
  // A DnsTrace cannot be assigned over, so the old one is moved out, the slot reset and the new
  // one emplaced. The old consumer is joined under the slot's lock, which works because event
  // handling takes only its context's own locks.
  if (slot->has_value()) {
    DnsTrace old = std::move(**slot);
    slot->reset();
    stop_dns_trace(std::move(old));
  }
  slot->emplace(name, handle, std::move(consumer), tracing);
}

void etw_consumer(std::shared_ptr<platform::EventTracing> tracing, std::string name,
                  std::unique_ptr<DnsTraceContext> context) {
  pthread_setname_np(pthread_self(), "dns-etw");
  // The session hands the callback a bare pointer to the context, which stays valid because this
  // function owns the context until after process_trace has returned.
  const platform::TraceLogFile log_file{
      .logger_name = name,
      .process_trace_mode = platform::kProcessTraceModeRealTime | platform::kProcessTraceModeEventRecord,
      .callback = on_dns_event,
      .context = context.get()};
  const std::uint64_t handle = tracing->open_trace(log_file);
  if (handle == platform::kInvalidProcessTraceHandle) return;
  // Returns when the session stops.
  tracing->process_trace(handle);
  tracing->close_trace(handle);
}

void on_dns_event(const platform::EventRecord& record) {
  if (record.id != kDnsQueryEvent || record.user_context == nullptr || record.user_data.empty()) return;
  DnsTraceContext& context = *static_cast<DnsTraceContext*>(record.user_context);
  const std::string name = read_query_name(record.user_data);
  const bool bypassed = bypassed_process(context, record.process_id);
  std::optional<std::vector<std::string>> names = record_query(context, name, bypassed);
  if (!names) return;
  // The names come out of an unordered map; sorting makes the same set give the same file text.
  std::sort(names->begin(), names->end());
  // A failed write is repaired by the next change.
  (void)direct_apps_rule_set(context.names_file, *names);
}

namespace {

std::optional<std::filesystem::path> names_file(const ServiceState& state) {
  std::string path = state.paths.run_dir;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += kNamesFile;
  return platform::native_path(state.paths.machine.drive_root, path);
}

}  // namespace

std::optional<DnsTraceSpec> prepare_dns_trace(ServiceState& state, options::TunOptions& options) {
  options.directDnsNames.reset();
  if (options.split != options::SplitMode::bypass || options.apps.empty() || !options.directDns) return std::nullopt;
  if (!ensure_run_dir(state.paths.machine.drive_root, state.paths.run_dir, *state.clock)) return std::nullopt;
  std::optional<std::filesystem::path> path = names_file(state);
  // Whatever stands under the name goes first: a link left there while the folder was open to
  // others would take this write and every later one elsewhere.
  if (!path || !state.files->remove_file(*path) || !direct_apps_rule_set(*path, {})) return std::nullopt;
  // sing-box runs here and reads the file itself, so it gets the path of this machine.
  options.directDnsNames = path->string();
  return DnsTraceSpec{options.apps, *path};
}

void clear_dns_trace(ServiceState& state) {
  bool had_trace = false;
  {
    auto slot = state.dns_trace.lock();
    if (slot->has_value()) {
      DnsTrace trace = std::move(**slot);
      slot->reset();
      stop_dns_trace(std::move(trace));
      had_trace = true;
    }
  }
  if (!had_trace) return;
  // The consumer has been joined by now. Deleting the file earlier would let a late event create
  // it again.
  if (auto path = names_file(state)) (void)state.files->remove_file(*path);
}

}  // namespace svc_state
