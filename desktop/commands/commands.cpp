/*
 * Holds the table of commands the interface can call, joins each row to the function that answers
 * it, and runs the calls. An invoke enters through dispatch: its name finds a row, the row's
 * position finds a body, decode_args turns the JSON members into typed values, and the answer goes
 * to the responder, before dispatch returns for a sync row and from a spawned task for an async
 * one that can run. Rows and bodies are tied together at compile time, so a wrong name, kind or
 * argument type stops the build. The table and the name index are constants, while the bodies are
 * built on first use.
 */
#include "desktop/commands/commands.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/catalogue/local_configs.hpp"
#include "desktop/catalogue/selection.hpp"
#include "desktop/commands/builtin_commands.hpp"
#include "desktop/commands/conflict_commands.hpp"
#include "desktop/commands/connection_commands.hpp"
#include "desktop/commands/direct_dns_pick.hpp"
#include "desktop/commands/health_run.hpp"
#include "desktop/commands/key_commands.hpp"
#include "desktop/commands/phone_commands.hpp"
#include "desktop/commands/quick_rules.hpp"
#include "desktop/commands/relaunch.hpp"
#include "desktop/commands/service_commands.hpp"
#include "desktop/commands/settings_commands.hpp"
#include "desktop/commands/share_commands.hpp"
#include "desktop/commands/site_check_command.hpp"
#include "desktop/commands/snapshot.hpp"
#include "desktop/commands/speed_diagnosis.hpp"
#include "desktop/commands/subscription_commands.hpp"
#include "desktop/commands/support_report.hpp"
#include "desktop/commands/system_check_command.hpp"
#include "desktop/commands/system_repair.hpp"
#include "desktop/commands/tcp_tuning_fix.hpp"
#include "desktop/commands/traffic_commands.hpp"
#include "desktop/commands/udp_check_command.hpp"
#include "desktop/commands/utility_commands.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/runtime/panic.hpp"
#include "desktop/updater/update_check.hpp"
#include "desktop/updater/update_install.hpp"

namespace commands {
namespace {

namespace arg {
// ArgSpec keeps a view of the key, so the key has to live as long as the table; string literals
// do.
constexpr ArgSpec text(std::string_view key) { return {key, ArgType::text}; }
constexpr ArgSpec optional_text(std::string_view key) { return {key, ArgType::optional_text}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgType::boolean}; }
constexpr ArgSpec u32(std::string_view key) { return {key, ArgType::u32}; }
constexpr ArgSpec i32(std::string_view key) { return {key, ArgType::i32}; }
constexpr ArgSpec optional_u64(std::string_view key) { return {key, ArgType::optional_u64}; }
constexpr ArgSpec text_list(std::string_view key) { return {key, ArgType::text_list}; }
constexpr ArgSpec u32_list(std::string_view key) { return {key, ArgType::u32_list}; }
constexpr ArgSpec settings(std::string_view key) { return {key, ArgType::settings}; }
}  // namespace arg

constexpr Kind S = Kind::sync;
constexpr Kind A = Kind::async;

// Columns: name, kind, type expression of the answer, and the arguments in decoding order. A new
// row also needs a wire entry below and new numbers in the assertions on the total and on the two
// kinds. The answer column is text for the contract; wire checks the kind and the arguments
// against the body but not this column.
constexpr Command kCommands[] = {
    {"get_snapshot", A, "Snapshot"},
    {"save_settings", A, "SavedSettings", {arg::settings("settings")}},
    {"remove_subscription", A, "null", {arg::optional_text("id")}},
    {"set_subscription", A, "ProfileView", {arg::text("url")}},
    {"refresh_subscription", A, "ProfileView"},
    {"subscriptions", A, "SubscriptionSummary[]"},
    {"switch_subscription", A, "null", {arg::text("id")}},
    {"rename_subscription", A, "null", {arg::text("id"), arg::text("name")}},
    {"select_node", A, "null", {arg::optional_text("id")}},
    {"toggle_favorite", A, "Settings", {arg::text("id")}},
    {"local_configs", A, "LocalConfig[]"},
    {"import_local_configs", A, "LocalImport", {arg::text("text"), arg::optional_text("fileName")}},
    {"rename_local_config", A, "LocalConfig[]", {arg::text("id"), arg::text("name")}},
    {"delete_local_config", A, "LocalConfig[]", {arg::text("id")}},
    {"subscription_qr", S, "string"},
    {"clipboard_subscription", S, "string | null"},
    {"clipboard_text", S, "string | null"},
    {"subscription_in_text", S, "string | null", {arg::text("text")}},
    {"take_pending_import", S, "string | null"},
    {"happ_routing_preview", S, "RoutingPreview", {arg::text("text")}},
    {"connect", A, "null"},
    {"disconnect", A, "null"},
    {"restart_app", A, "null"},
    {"install_service", A, "ServiceStatus"},
    {"service_check", A, "ServiceCheck"},
    {"service_status", S, "ServiceStatus"},
    {"relaunch_as_admin", A, "null", {arg::boolean("connectAfter")}},
    {"ping_all", A, "PingTable"},
    {"ping_node", A, "PingTable", {arg::text("id")}},
    {"test_dns", A, "number | null", {arg::text("address"), arg::boolean("direct")}},
    {"validate_rules", A, "string[]", {arg::text_list("entries")}},
    {"stats_snapshot", A, "StatsSnapshot"},
    {"check_update", A, "UpdateInfo | null"},
    {"install_update", A, "null"},
    {"dismiss_whats_new", S, "null"},
    {"get_logs", S, "LogEntry[]"},
    {"clear_logs", S, "null"},
    {"ui_ready", S, "null"},
    {"ui_error", S, "null", {arg::text("message")}},
    {"quit_app", S, "null"},
    {"open_external", S, "null", {arg::text("url")}},
    {"open_time_settings", S, "null"},
    {"set_autostart", S, "boolean", {arg::boolean("enabled")}},
    {"play_sound", S, "null", {arg::text("kind")}},
    {"test_notification", S, "null"},
    {"lan_address", S, "string | null"},
    {"get_connections", S, "ConnectionRow[]"},
    {"clear_connections", S, "null"},
    {"traffic_history", S, "TrafficSample[]", {arg::optional_u64("since")}},
    {"traffic_usage", S, "TrafficUsage"},
    {"clear_traffic_usage", S, "null"},
    {"reset_cert_pins", S, "null"},
    {"reveal_support_report", S, "null"},
    {"save_support_report", A, "string", {arg::text("name")}},
    {"share_support_report", A, "unknown", {arg::text("name")}},
    {"run_diagnostics", A, "CheckItem[]"},
    {"diagnose_speed", A, "SpeedReport"},
    {"udp_check", A, "UdpReport", {arg::u32("seconds")}},
    {"check_site", A, "SiteReport", {arg::text("input")}},
    {"add_route_rule", A, "Settings", {arg::text("host"), arg::text("target")}},
    {"list_apps", A, "AppEntry[]"},
    {"system_check", A, "SystemReport"},
    {"repair_system", A, "RepairOutcome", {arg::text("fix")}},
    {"detect_conflicts", A, "ConflictReport"},
    {"resolve_conflicts", A, "ConflictResolution | null", {arg::u32_list("kill"), arg::boolean("disableProxy")}},
    {"pick_direct_dns", A, "string"},
    {"fix_tcp_tuning", A, "boolean"},
    {"set_system_bars", A, "null", {arg::text("color"), arg::boolean("light")}},
    {"network_status", A, "null"},
    {"phone_battery", A, "null", {arg::boolean("request")}},
    {"phone_add_tile", A, "\"unsupported\""},
    {"phone_always_on", A, "null", {arg::boolean("open")}},
    {"phone_autostart", A, "null", {arg::boolean("open")}},
    {"phone_private_dns", A, "null"},
    {"phone_step_location", A, "null", {arg::i32("step")}},
    {"phone_open_private_dns", S, "null"},
};
constexpr std::size_t kCount = std::size(kCommands);
static_assert(kCount == 76);

// ---- Name lookup: the rows grouped by name length, so a lookup compares bytes only with the
// names of its own length.

constexpr std::size_t kLongest =
    std::ranges::max(kCommands, {}, [](const Command& c) { return c.name.size(); }).name.size();

// Row numbers and offsets are held in one byte, so the table must stay at 255 rows or fewer.
// `first` has two entries more than the longest length: one for length 0 and one as the end of the
// last group.
struct NameIndex {
  std::array<std::uint8_t, kCount> rows{};           // row numbers ordered by name length
  std::array<std::uint8_t, kLongest + 2> first{};  // rows[first[n]] .. rows[first[n + 1]]: the names of length n
};

// One pass over the table for each length, which costs nothing at run time. No name is shorter
// than "connect" (7 characters, row 20), so first[0] to first[7] are 0, rows[0] is 20 and first[8]
// is 1.
constexpr NameIndex make_name_index() {
  NameIndex index;
  std::size_t at = 0;
  for (std::size_t length = 0; length <= kLongest; ++length) {
    index.first[length] = static_cast<std::uint8_t>(at);
    for (std::size_t row = 0; row < kCount; ++row)
      if (kCommands[row].name.size() == length) index.rows[at++] = static_cast<std::uint8_t>(row);
  }
  // Closes the group of the longest names, so that a lookup can read first[length + 1] for that
  // length as well.
  index.first[kLongest + 1] = static_cast<std::uint8_t>(at);
  return index;
}
constexpr NameIndex kNameIndex = make_name_index();

constexpr std::size_t count_kind(Kind kind) {
  return static_cast<std::size_t>(std::ranges::count(kCommands, kind, &Command::kind));
}
// Changing a row from sync to async alters where its body runs, so the split is fixed here and has
// to be updated on purpose. The two numbers add up to the 76 rows.
static_assert(count_kind(Kind::sync) == 27 && count_kind(Kind::async) == 49);

// ---- Bodies

std::string json_string(std::string_view text) {
  // Argument rejections come from decode_args as plain text; this makes them the JSON string that
  // an answer has to carry.
  json::Writer w;
  w.string(text);
  return w.take();
}

invoke::Answer internal_failure(std::string message) {
  return std::unexpected(
      serialize_command_error(command_error::error_with_message(command_error::Code::internal, std::move(message))));
}

// The ArgType a body's parameter type stands for.
template <class T>
constexpr ArgType arg_type_of() {
  // The position in Arg is cast to ArgType, so both must list the types in the same order. The
  // count catches an added alternative; the order has to be kept by hand.
  static_assert(std::variant_size_v<Arg> == 9);
  constexpr std::size_t index = []<std::size_t... I>(std::index_sequence<I...>) {
    // Starts at an impossible position, which remains if no alternative is the same type. The fold
    // leaves the index of the match: std::uint32_t is alternative 3, which is ArgType::u32.
    std::size_t found = sizeof...(I);
    ((std::is_same_v<T, std::variant_alternative_t<I, Arg>> ? (found = I, 0) : 0), ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Arg>>());
  // The match is exact, so a body takes its arguments by value as declared in Arg. A parameter of
  // type const std::string& is refused here.
  static_assert(index < std::variant_size_v<Arg>, "a body parameter must be one of the argument types");
  return static_cast<ArgType>(index);
}

// What a body function's signature says of its row: the kind and the argument types, in order.
template <class F>
struct BodyShape;
// A body that returns an Answer directly and borrows the context is sync.
template <class... T>
struct BodyShape<invoke::Answer (*)(const state::Context&, T...)> {
  static constexpr Kind kind = Kind::sync;
  static constexpr std::array<ArgType, sizeof...(T)> types{arg_type_of<T>()...};
};
// A body that returns a Task and takes the context by value is async. The coroutine may continue
// after its caller has returned, so it needs its own copy and not a reference.
template <class... T>
struct BodyShape<runtime::Task<invoke::Answer> (*)(state::Context, T...)> {
  static constexpr Kind kind = Kind::async;
  static constexpr std::array<ArgType, sizeof...(T)> types{arg_type_of<T>()...};
};

// The body as the table holds it: the decoded arguments taken out by the parameters' types.
template <class... T>
Body bind_body(invoke::Answer (*fn)(const state::Context&, T...)) {
  return SyncBody([fn](const state::Context& ctx, Args args) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return fn(ctx, std::get<T>(std::move(args[I]))...);
    }(std::index_sequence_for<T...>());
  });
}
template <class... T>
Body bind_body(runtime::Task<invoke::Answer> (*fn)(state::Context, T...)) {
  // The lambda is not a coroutine itself; it only calls one. The body's parameters are values, so
  // they are moved into the body's own frame and the args vector may go away when the lambda
  // returns.
  return AsyncBody([fn](state::Context ctx, Args args) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return fn(std::move(ctx), std::get<T>(std::move(args[I]))...);
    }(std::index_sequence_for<T...>());
  });
}

// Returns kCount for an unknown name, a number that no row has; wire turns it into a build error.
constexpr std::size_t row_of(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (kCommands[i].name == name) return i;
  return kCount;
}

// Lets a string literal be a template argument. The array includes the terminating zero, which
// view leaves out: "connect" has N = 8 and a view of 7 characters.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Checks at compile time that the body fits its row (name, kind, argument types in order).
template <Name name, auto fn>
constexpr std::pair<std::size_t, Body (*)()> wire() {
  constexpr std::size_t row = row_of(name.view());
  static_assert(row < kCount, "no command of that name");
  using Shape = BodyShape<decltype(fn)>;
  static_assert(Shape::kind == kCommands[row].kind, "the body's kind differs from its row's");
  // Compares the number of arguments and their types, not their keys. rename_subscription has two
  // texts, so swapping "id" and "name" in its row would still compile and hand each value to the
  // wrong parameter.
  static_assert(std::ranges::equal(Shape::types, kCommands[row].arguments(), {}, {}, &ArgSpec::type),
                "the body's parameters differ from its row's arguments");
  // The pair holds a function pointer and not the Body, which keeps kWired a compile-time
  // constant. A Body is made only when the pointer is called.
  return {row, [] { return bind_body(fn); }};
}

// Every row's body.
constexpr std::pair<std::size_t, Body (*)()> kWired[] = {
    wire<"get_snapshot", &get_snapshot>(),
    wire<"save_settings", &save_settings>(),
    wire<"local_configs", &local_configs::list_local_configs>(),
    wire<"import_local_configs", &local_configs::import_local_configs>(),
    wire<"rename_local_config", &local_configs::rename_local_config>(),
    wire<"delete_local_config", &local_configs::delete_local_config>(),
    wire<"rename_subscription", &rename_subscription>(),
    wire<"subscriptions", &subscriptions>(),
    wire<"switch_subscription", &switch_subscription>(),
    wire<"remove_subscription", &remove_subscription>(),
    wire<"refresh_subscription", &refresh_subscription>(),
    wire<"set_subscription", &set_subscription>(),
    wire<"select_node", &catalogue::select_node>(),
    wire<"toggle_favorite", &catalogue::toggle_favorite>(),
    wire<"subscription_qr", &subscription_qr>(),
    wire<"clipboard_subscription", &clipboard_subscription>(),
    wire<"clipboard_text", &clipboard_text>(),
    wire<"subscription_in_text", &subscription_in_text>(),
    wire<"take_pending_import", &take_pending_import>(),
    wire<"happ_routing_preview", &happ_routing_preview>(),
    wire<"service_status", &service_status>(),
    wire<"ping_all", &ping_all>(),
    wire<"ping_node", &ping_node>(),
    wire<"test_dns", &test_dns>(),
    wire<"validate_rules", &validate_rules>(),
    wire<"stats_snapshot", &stats_snapshot>(),
    wire<"dismiss_whats_new", &dismiss_whats_new>(),
    wire<"get_logs", &get_logs>(),
    wire<"clear_logs", &clear_logs>(),
    wire<"ui_ready", &ui_ready>(),
    wire<"ui_error", &ui_error>(),
    wire<"quit_app", &quit_app>(),
    wire<"open_external", &open_external>(),
    wire<"open_time_settings", &open_time_settings>(),
    wire<"set_autostart", &set_autostart>(),
    wire<"play_sound", &play_sound>(),
    wire<"test_notification", &test_notification>(),
    wire<"lan_address", &lan_address>(),
    wire<"get_connections", &get_connections>(),
    wire<"clear_connections", &clear_connections>(),
    wire<"traffic_history", &traffic_history>(),
    wire<"traffic_usage", &traffic_usage>(),
    wire<"clear_traffic_usage", &clear_traffic_usage>(),
    wire<"reset_cert_pins", &reset_cert_pins>(),
    wire<"reveal_support_report", &reveal_support_report>(),
    wire<"set_system_bars", &set_system_bars>(),
    wire<"network_status", &network_status>(),
    wire<"phone_battery", &phone_battery>(),
    wire<"phone_add_tile", &phone_add_tile>(),
    wire<"phone_always_on", &phone_always_on>(),
    wire<"phone_autostart", &phone_autostart>(),
    wire<"phone_private_dns", &phone_private_dns>(),
    wire<"phone_step_location", &phone_step_location>(),
    wire<"phone_open_private_dns", &phone_open_private_dns>(),
    wire<"check_update", &updater::check_update>(),
    wire<"install_update", &updater::install_update>(),
    wire<"relaunch_as_admin", &relaunch::relaunch_as_admin>(),
    wire<"service_check", &service_check>(),
    wire<"install_service", &install_service>(),
    wire<"connect", &connect>(),
    wire<"disconnect", &disconnect>(),
    wire<"restart_app", &restart_app>(),
    wire<"detect_conflicts", &detect_conflicts>(),
    wire<"resolve_conflicts", &resolve_conflicts>(),
    wire<"list_apps", &list_apps>(),
    wire<"add_route_rule", &add_route_rule>(),
    wire<"share_support_report", &share_support_report>(),
    wire<"repair_system", &system_repair::repair_system>(),
    wire<"fix_tcp_tuning", &tcp_tuning_fix::fix_tcp_tuning>(),
    wire<"system_check", &system_check_command::system_check>(),
    wire<"pick_direct_dns", &pick_direct_dns>(),
    wire<"run_diagnostics", &run_diagnostics>(),
    wire<"save_support_report", &save_support_report>(),
    wire<"udp_check", &udp_check>(),
    wire<"check_site", &check_site>(),
    wire<"diagnose_speed", &diagnose_speed>(),
};

// Together with the next assertion this proves that each row has exactly one body: wire admits
// only real rows, none appears twice, and there are as many entries as rows.
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(kWired); ++i)
        for (std::size_t k = i + 1; k < std::size(kWired); ++k)
          if (kWired[i].first == kWired[k].first) return false;
      return true;
    }(),
    "a row is wired twice");
static_assert(std::size(kWired) == kCount, "a row has no body");

// The entries of kWired stand in another order than the table, so each body is stored by its row
// number. Every slot is filled, and dispatch relies on this order.
std::vector<Body> make_bodies() {
  std::vector<Body> bodies(kCount);
  for (const auto& [row, make] : kWired) bodies[row] = make();
  return bodies;
}

// The body's answer, or the rejection of the arguments; a throwing body answers "internal".
invoke::Answer answer_sync(const state::Context& ctx, const Command& row, const SyncBody& body,
                           const json::Value& args) {
  auto decoded = decode_args(row.name, row.arguments(), args);
  // The rejection is a JSON string, while a failing body gives a serialized command error; the
  // interface can receive either shape.
  if (!decoded) return std::unexpected(json_string(decoded.error()));
  try {
    return body(ctx, std::move(*decoded));
  } catch (...) {
    return internal_failure(panic::failure_text(std::current_exception()));
  }
}

// Row, body and args are references, so the caller has to keep all three alive until this task has
// finished; run_async does so by awaiting it.
runtime::Task<invoke::Answer> answer_async(state::Context ctx, const Command& row, const commands::AsyncBody& body,
                                           const json::Value& args) {
  auto decoded = decode_args(row.name, row.arguments(), args);
  if (!decoded) co_return std::unexpected(json_string(decoded.error()));
  // Kept outside the try block because the same exception supplies both the panic's text and the
  // answer after the handler.
  std::exception_ptr failure;
  try {
    // The body may throw while it is being called as well as while it is awaited, so both steps
    // are inside the try block.
    auto task = body(std::move(ctx), std::move(*decoded));
    invoke::Answer answer = co_await std::move(task);
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
    // The task ends here, so it is a panic of this task as well as an "internal" answer. Moving
    // the context into the body left its runtime pointer as it was.
    if (ctx.runtime) panic::raise(ctx.runtime->panics(), panic::failure_text(failure));
  }
  co_return internal_failure(panic::failure_text(failure));
}

// Owns the invoke until the body has answered.
runtime::Task<void> run_async(state::Context ctx, const Command* row, commands::AsyncBody body, invoke::Invoke invoke) {
  // The body and invoke.args stay in this coroutine's frame during the await, and the row lies in
  // the constant table, so the references given to answer_async remain valid.
  auto answering = answer_async(std::move(ctx), *row, body, invoke.args);
  invoke::Answer answer = co_await std::move(answering);
  invoke.responder.answer(std::move(answer));
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

// Looks only at rows whose names have the same length and returns a pointer into kCommands, or
// null when none matches. dispatch subtracts the table's start from that pointer, so it must not
// point to a copy.
const Command* find_command(std::string_view name) {
  const std::size_t length = name.size();
  // Has to come before the index is read: a longer name would run past the end of `first`. An
  // empty name passes but finds an empty group, so nothing is compared.
  if (length > kLongest) return nullptr;
  for (std::size_t i = kNameIndex.first[length]; i < kNameIndex.first[length + 1]; ++i) {
    const Command& row = kCommands[kNameIndex.rows[i]];
    if (std::memcmp(row.name.data(), name.data(), length) == 0) return &row;
  }
  return nullptr;
}

// The bodies lie in table order. The static is initialized once even if several threads make the
// first call together, and the span stays valid until the program ends.
std::span<const Body> command_bodies() {
  // Built once; constant afterwards.
  static const std::vector<Body> bodies = make_bodies();
  return bodies;
}

bool invoke_handler(const state::Context& ctx, invoke::Invoke invoke) {
  return dispatch(ctx, std::move(invoke), command_bodies());
}

// Returns false only for an unknown name, and then the invoke has not been answered. In all other
// cases it returns true, with the answer given or left to the task. `bodies` must be in table
// order; it may be shorter, and a row beyond its end answers "internal".
bool dispatch(const state::Context& ctx, invoke::Invoke invoke, std::span<const Body> bodies) {
  const Command* row = find_command(invoke.name);
  if (!row) return false;
  const std::size_t index = static_cast<std::size_t>(row - kCommands);
  const Body* body = index < bodies.size() ? &bodies[index] : nullptr;
  if (row->kind == Kind::sync) {
    const auto* sync = body ? std::get_if<SyncBody>(body) : nullptr;
    // Runs on the calling thread, and dispatch returns only after the body has finished, so a slow
    // sync body holds up the caller. An empty or wrong-kind body counts as none.
    invoke.responder.answer(sync && *sync ? answer_sync(ctx, *row, *sync, invoke.args) : internal_failure("no body"));
    return true;
  }
  const auto* async = body ? std::get_if<commands::AsyncBody>(body) : nullptr;
  // An async row needs a runtime as well as a body. Without a runtime the message is "no runtime",
  // even if the body is absent too.
  if (!async || !*async || !ctx.runtime) {
    invoke.responder.answer(internal_failure(ctx.runtime ? "no body" : "no runtime"));
    return true;
  }
  // The task owns the invoke; nobody waits for it.
  ctx.runtime->spawn(run_async(ctx, row, *async, std::move(invoke)));
  return true;
}

std::string not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

}  // namespace commands
