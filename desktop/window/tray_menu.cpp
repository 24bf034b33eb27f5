/*
 * Shows the connection in the notification area and takes commands from there: an icon with a
 * tooltip, and a menu that connects, disconnects, picks a location, opens the window or quits.
 * Functions without the handle turn language, status, pings and favourites into texts, entries and
 * a menu; those with it read the shared state and pass the results to the icon. build_tray has to
 * succeed first, as it registers the TrayState that status updates and menu rebuilds look up, and
 * without it they do nothing. Menu clicks come back as item ids, and those that change the
 * connection are run as spawned coroutines.
 */
#include "desktop/window/tray_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cmath>
#include <unordered_map>

#include "core/base/text.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/window/app_icon.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"

namespace window {

namespace {

// One menu or tooltip text in both languages, with {app} where the product name goes.
struct Text {
  std::string_view key;
  std::string_view ru;
  std::string_view en;
};

// A key without a row here is shown as the bare product name, so a new key needs its row.
constexpr std::array kTexts{
    Text{"connect", "Подключить", "Connect"},
    Text{"disconnect", "Отключить", "Disconnect"},
    Text{"locations", "Подключиться к серверу", "Connect to server"},
    Text{"auto", "Авто — самая быстрая", "Auto — fastest"},
    Text{"show", "Открыть {app}", "Open {app}"},
    Text{"quit", "Выход", "Quit"},
    Text{"ms", "мс", "ms"},
    Text{"connecting", "{app} — подключение…", "{app} — connecting…"},
    Text{"recovering", "{app} — восстанавливаю подключение…", "{app} — restoring the connection…"},
    Text{"on", "{app} — подключено", "{app} — connected"},
    Text{"no_link", "{app} — нет связи через VPN", "{app} — no connection through the VPN"},
    Text{"error", "{app} — ошибка подключения", "{app} — connection error"},
};

constexpr std::string_view kAppPlaceholder = "{app}";
// Keeps location ids apart from the fixed ones: a location called "show" gets the item id
// "loc:show" and cannot open the window.
constexpr std::string_view kLocationPrefix = "loc:";
constexpr std::string_view kAutoId = "loc:auto";
constexpr std::string_view kToggleId = "toggle";

bool is_english(std::string_view language) { return language == "en"; }

// A poisoned language reads as empty, hence Russian.
std::string read_language(TrayState& tray) {
  auto language = tray.language.lock();
  // The stored setting is resolved on each read, so a changed language takes effect with the next
  // text that is made.
  return language.poisoned() ? std::string() : std::string(shown_language(*language, tray.view_language));
}

// The name of the first location with `id`; none when the list's lock is poisoned.
std::optional<std::string> location_name(lib::AppHandle& app, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto state = state::try_app_state(app);
  if (!state) return std::nullopt;
  // The name is copied while the lock is held, so the caller keeps no reference into the list.
  const auto profile = state->profile.read();
  if (profile.poisoned()) return std::nullopt;
  for (const Node& node : profile->nodes)
    if (node.id == *id) return node.name;
  return std::nullopt;
}

connection_status::ConnectionStatus current_status(lib::AppHandle& app) {
  const auto state = state::try_app_state(app);
  if (!state || !state->runtime) return {};
  return state::connection_status_snapshot(*state->runtime);
}

void spawn(lib::AppHandle& app, boost::asio::awaitable<void> task) {
  const auto services = window::window_services(app);
  // An awaitable does not run until it is spawned or awaited, so without services the task is
  // dropped unstarted.
  if (services) services->neighbours->spawn(std::move(task));
}

// The connect flow as the connect command starts it; its answer goes nowhere.
boost::asio::awaitable<void> connect(lib::AppHandle& app) {
  const auto services = window::window_services(app);
  if (!services || !services->engine) co_return;
  auto start = services->engine->start_connection(true);
  (void)co_await std::move(start);
}

// The tooltip for `status`; when `full` also the toggle item's text and the picture.
void show_status_on(lib::AppHandle& app, TrayState& tray, const connection_status::ConnectionStatus& status,
                    bool full) {
  const std::string language = read_language(tray);
  const bool connected = status.status == connection_status::ConnectionState::connected;

  if (full) {
    std::optional<platform::TrayItemRef> toggle;
    {
      // The reference is copied out and the lock released before the icon is called, so this lock
      // is not held during a call into the tray facility.
      auto held = tray.toggle_item.lock();
      if (!held.poisoned()) toggle = *held;
    }
    if (toggle && tray.icon)
      (void)tray.icon->set_item_text(*toggle,
                                     tray_texts(language, connection_active(status) ? "disconnect" : "connect"));
  }

  std::optional<Rates> rates;
  {
    auto held = tray.rates.lock();
    if (connected) {
      if (!held.poisoned()) rates = *held;
    } else if (!held.poisoned()) {
      // Rates of an ended connection are forgotten, otherwise the next one would begin with the
      // old figures in its tooltip.
      held->reset();
    }
  }
  std::optional<std::string> name;
  // The other states show no location, so the list is not searched for them.
  if (status.status == connection_status::ConnectionState::connecting || connected)
    name = location_name(app, status.nodeId);
  const std::string tooltip = tooltip_text(language, status, name, rates);
  if (!tray.icon) return;
  (void)tray.icon->set_tooltip(tooltip);
  if (full) (void)tray.icon->set_picture(tray_picture(connected));
}

}  // namespace

std::string_view shown_language(std::string_view setting, std::string_view view_language) {
  // An explicit choice wins; any other setting follows the view's language.
  if (setting == "ru" || setting == "en") return setting;
  const std::string view = text::ascii_lower(text::trim(view_language));
  // The check below looks at view[2], the character after the prefix, so every prefix here has to
  // be two letters long. An underscore counts as part of the word: "ru_RU" would not match, which
  // is why view_language_of turns underscores into hyphens.
  for (std::string_view prefix : {"ru", "uk", "be", "kk"}) {
    if (!view.starts_with(prefix)) continue;
    // A whole word: "ru-RU" or "ru", not "rue".
    if (view.size() == prefix.size() || !(std::isalnum(static_cast<unsigned char>(view[2])) || view[2] == '_'))
      return "ru";
  }
  return "en";
}

std::string view_language_of(const char* locale) {
  const std::string_view name = locale ? std::string_view(locale) : std::string_view();
  // A missing locale name and the neutral "C" and "POSIX" say nothing about the user's language
  // and read as English.
  if (name.empty() || text::iequals_ascii(name, "C") || text::iequals_ascii(name, "POSIX")) return "en-US";
  // Drops the encoding, so "ru_RU.UTF-8" becomes "ru-RU"; without a dot the whole name stays.
  std::string out(name.substr(0, name.find('.')));
  std::ranges::replace(out, '_', '-');
  return out;
}

// A null locale argument queries without changing anything. A C program starts in the "C" locale,
// so this gives "en-US" until a locale has been set.
std::string view_language() { return view_language_of(std::setlocale(LC_CTYPE, nullptr)); }

std::string tray_texts(std::string_view language, std::string_view key) {
  const auto found = std::ranges::find(kTexts, key, &Text::key);
  if (found == kTexts.end()) return std::string(kProductName);
  // Anything but "en" gives Russian, so callers pass a language already resolved by
  // shown_language.
  std::string out(is_english(language) ? found->en : found->ru);
  // The search resumes where the name was put in, so kProductName must not contain {app} itself,
  // or the loop would not end.
  for (auto at = out.find(kAppPlaceholder); at != std::string::npos; at = out.find(kAppPlaceholder, at))
    out.replace(at, kAppPlaceholder.size(), kProductName);
  return out;
}

bool connection_active(const connection_status::ConnectionStatus& status) {
  using enum connection_status::ConnectionState;
  // An error counts as active while the kill switch holds, so the toggle item then reads
  // "Disconnect" and disconnects. While disconnecting, the toggle already offers to connect.
  return status.status == connecting || status.status == connected || (status.status == error && status.killSwitch);
}

std::string format_rate(std::uint64_t bytes_per_second, bool english) {
  // The unit changes at exactly 1,048,576 bytes, so one byte less still shows as "1024 KB/s".
  const bool mega = bytes_per_second >= 1'048'576;
  const double value = static_cast<double>(bytes_per_second) / (mega ? 1'048'576.0 : 1'024.0);
  const std::string_view unit = mega ? (english ? "MB/s" : "МБ/с") : (english ? "KB/s" : "КБ/с");
  // One decimal below 10, none from there on: 1,536 bytes give "1.5 KB/s" and 20,480 give "20
  // KB/s".
  return value < 10 ? fmt::format("{:.1f} {}", value, unit) : fmt::format("{:.0f} {}", value, unit);
}

std::string location_label(std::string_view language, const PingMap& pings, const Node& location) {
  const auto found = pings.find(location.id);
  // A location not yet pinged and one whose ping has no result both show the bare name.
  if (found == pings.end() || !found->second) return location.name;
  return fmt::format("{} — {} {}", location.name, *found->second, tray_texts(language, "ms"));
}

std::vector<TrayLocationEntry> location_entries(std::string_view language, std::span<const std::string> favorites,
                                                const PingMap& pings, std::span<const Node> locations) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // One pass over the list: the first location of each favourite, and the pinged others.
  std::unordered_map<std::string_view, std::size_t> favorite_at;
  favorite_at.reserve(favorites.size());
  // The keys are views of the favourites' strings, so the map is valid just as long as the span
  // is. kNone marks a favourite not yet found in the list.
  for (const std::string& id : favorites) favorite_at.emplace(id, kNone);
  struct Candidate {
    std::uint32_t delay;
    std::size_t index;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const Node& node = locations[i];
    if (const auto favorite = favorite_at.find(node.id); favorite != favorite_at.end()) {
      // With a repeated id the first location stays. The continue below keeps favourites out of
      // the candidates, so none is listed again among the fastest.
      if (favorite->second == kNone) favorite->second = i;
      continue;
    }
    // Without pings there are no candidates, but the pass goes on to find the favourites.
    if (pings.empty()) continue;
    const auto ping = pings.find(node.id);
    if (ping != pings.end() && ping->second) candidates.push_back({*ping->second, i});
  }

  std::vector<TrayLocationEntry> entries;
  for (const std::string& id : favorites) {
    const std::size_t at = favorite_at.at(id);
    // A favourite whose location has left the list gets no entry.
    if (at == kNone) continue;
    entries.push_back({.id = id, .label = "★ " + location_label(language, pings, locations[at]), .favorite = true});
  }
  // By delay, equal delays in list order: the index breaks ties, so a partial sort is stable.
  const std::size_t shown = std::min(kFastestShown, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(shown), candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      return a.delay != b.delay ? a.delay < b.delay : a.index < b.index;
                    });
  // With two places and delays of 40, 30 and 40 ms at indexes 1, 2 and 5, the entries are index 2
  // and then index 1.
  for (std::size_t i = 0; i < shown; ++i) {
    const Node& node = locations[candidates[i].index];
    entries.push_back({.id = node.id, .label = location_label(language, pings, node), .favorite = false});
  }
  return entries;
}

platform::TrayMenu tray_menu(std::string_view language, bool active, const std::optional<std::string>& selected,
                             std::span<const TrayLocationEntry> entries) {
  using Item = platform::TrayMenuItem;
  std::vector<Item> locations;
  // Room for the automatic item and, at worst, a separator before every entry.
  locations.reserve(1 + 2 * entries.size());
  // Ticked when nothing is selected. A selected location that is neither a favourite nor among the
  // fastest leaves no item ticked.
  locations.push_back(Item::check(std::string(kAutoId), tray_texts(language, "auto"), !selected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TrayLocationEntry& entry = entries[i];
    // One separator follows the automatic item and one divides favourites from the fastest: two
    // favourites and one other give auto, separator, two items, separator, one item. Testing i ==
    // 0 first keeps entries[i - 1] in range.
    if (i == 0 || (entries[i - 1].favorite && !entry.favorite)) locations.push_back(Item::separator());
    locations.push_back(Item::check(std::string(kLocationPrefix) + entry.id, entry.label,
                                    selected.has_value() && *selected == entry.id));
  }
  platform::TrayMenu menu;
  // The same id is stored with the menu in toggle_item, through which show_status_on later changes
  // this item's text.
  menu.push_back(Item::item(std::string(kToggleId), tray_texts(language, active ? "disconnect" : "connect")));
  menu.push_back(Item::submenu("locations", tray_texts(language, "locations"), std::move(locations)));
  menu.push_back(Item::separator());
  menu.push_back(Item::item("show", tray_texts(language, "show")));
  menu.push_back(Item::item("quit", tray_texts(language, "quit")));
  return menu;
}

platform::TrayMenu build_tray_menu(lib::AppHandle& app, std::string_view language, bool active) {
  const auto state = state::try_app_state(app);
  // Without application state the menu still works as a frame: the location list holds just the
  // automatic item.
  if (!state) return tray_menu(language, active, std::nullopt, {});
  std::vector<std::string> favorites;
  std::optional<std::string> selected;
  {
    // Only what the menu needs of the settings; a poisoned lock reads as the defaults.
    const auto settings = state->settings.read();
    if (!settings.poisoned()) {
      favorites = settings->favorites;
      selected = settings->selected;
    }
  }
  // Taken after the settings lock is released and before the profile is locked, so those two are
  // not held together.
  const PingMap pings = state::ping_results_snapshot(*state);
  std::vector<TrayLocationEntry> entries;
  {
    const auto profile = state->profile.read();
    // The entries are made under the read lock, which spares a copy of the whole list.
    if (!profile.poisoned()) entries = location_entries(language, favorites, pings, profile->nodes);
  }
  return tray_menu(language, active, selected, entries);
}

std::string_view cut_to_utf16_units(std::string_view text, std::size_t units) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = text::next_code_point(text, next);
    // Code points above 0xFFFF take a surrogate pair in UTF-16. With a limit of 2, a letter
    // followed by an emoji needs 1 + 2 units, so just the letter stays.
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (count + width > units) break;
    count += width;
    // The position moves on after a code point has been found to fit, so the cut does not split a
    // UTF-8 sequence or a surrogate pair.
    pos = next;
  }
  return text.substr(0, pos);
}

std::string tooltip_text(std::string_view language, const connection_status::ConnectionStatus& status,
                         const std::optional<std::string>& location_name, const std::optional<Rates>& rates) {
  using enum connection_status::ConnectionState;
  std::string out;
  switch (status.status) {
    case connecting: out = tray_texts(language, status.recovering ? "recovering" : "connecting"); break;
    case connected: out = tray_texts(language, status.probeFailed ? "no_link" : "on"); break;
    case error: out = tray_texts(language, "error"); break;
    case disconnected:
    case disconnecting: out = kProductName; break;
  }
  if ((status.status == connecting || status.status == connected) && location_name) {
    out += '\n';
    out += *location_name;
  }
  if (status.status == connected && rates) {
    const bool english = is_english(language);
    out += fmt::format("\n↓ {}  ↑ {}", format_rate(rates->down, english), format_rate(rates->up, english));
  }
  // The cut takes from the end, so the rates go first, then the location name, and the status line
  // last. The result is a prefix of the text, hence its size is enough to shorten in place.
  out.resize(cut_to_utf16_units(out, kTooltipUnits).size());
  return out;
}

platform::TrayPicture tray_picture(bool connected) {
  // The program's mark; connected, with its green badge.
  return app_icon(64, connected);
}

std::expected<void, platform::SysError> build_tray(lib::AppHandle& app, const std::string& language,
                                                   std::shared_ptr<platform::Tray> icon) {
  if (!icon) return std::unexpected(platform::SysError{0, "no tray facility"});
  platform::TrayIconSpec spec;
  spec.id = kTrayId;
  // Picture, tooltip and menu all start as disconnected; a later status update brings them up to
  // date.
  spec.picture = tray_picture(false);
  spec.tooltip = kProductName;
  const std::string view = view_language();
  spec.menu = build_tray_menu(app, shown_language(language, view), false);
  // The left click opens the window instead, in on_tray_icon_event.
  spec.menu_on_left_click = false;
  // The framework's handle outlives the icon: both last until the process ends.
  spec.handlers.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  spec.handlers.on_icon = [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
  auto menu = icon->create(std::move(spec));
  if (!menu) return std::unexpected(platform::SysError{0, std::move(menu).error().message});
  // Filled in before it is registered, so whoever looks it up finds it complete. One object is
  // registered under two types: TrayState for the functions here, and state::TrayControl for code
  // that knows just that interface.
  auto tray = std::make_shared<TrayState>();
  tray->icon = std::move(icon);
  *tray->toggle_item.lock() = platform::TrayItemRef{.menu = *menu, .id = std::string(kToggleId)};
  *tray->language.lock() = language;
  tray->view_language = view;
  (void)app.manage(tray);
  (void)app.manage<state::TrayControl>(std::move(tray));
  return {};
}

void rebuild_tray_menu(lib::AppHandle& app) {
  if (const auto tray = try_tray_state(app)) tray->rebuild_menu(app);
}

void TrayState::rebuild_menu(lib::AppHandle& app) {
  if (!icon) return;
  const std::string language = read_language(*this);
  const bool active = connection_active(current_status(app));
  // A menu the facility refused is not attached: the old one and its toggle item stay.
  const auto menu = icon->set_menu(build_tray_menu(app, language, active));
  if (!menu) return;
  // The toggle item belongs to its menu, so the reference has to follow the new one; otherwise
  // status updates would address the item of the replaced menu.
  auto toggle = toggle_item.lock();
  if (!toggle.poisoned()) *toggle = platform::TrayItemRef{.menu = *menu, .id = std::string(kToggleId)};
}

std::shared_ptr<TrayState> try_tray_state(const lib::AppHandle& handle) { return handle.managed<TrayState>(); }

void update_tray_status(lib::AppHandle& app, const connection_status::ConnectionStatus& status, bool full) {
  if (const auto tray = try_tray_state(app)) show_status_on(app, *tray, status, full);
}

void TrayState::show_status(lib::AppHandle& app, const connection_status::ConnectionStatus& status) {
  show_status_on(app, *this, status, true);
}

// Changes just the stored setting: the menu's texts follow when it is rebuilt, the tooltip with
// the next status.
void TrayState::set_language(std::string language) {
  auto text = this->language.lock();
  if (!text.poisoned()) *text = std::move(language);
}

void on_tray_menu_event(lib::AppHandle& app, std::string_view id) {
  if (id == "show") {
    window::show_main_window_async(app);
  } else if (id == "quit") {
    app.request_exit(0);
  } else if (id == kToggleId) {
    spawn(app, toggle_connection_task(app));
  } else if (id.starts_with(kLocationPrefix)) {
    const std::string_view rest = id.substr(kLocationPrefix.size());
    std::optional<std::string> location;
    // "loc:auto" leaves the location empty, which stands for the automatic choice. A real id is
    // copied, because the task may run after the callback's view has expired.
    if (rest != "auto") location = std::string(rest);
    spawn(app, select_location_task(app, std::move(location)));
  }
}

void on_tray_icon_event(lib::AppHandle& app, const platform::TrayIconEvent& event) {
  // A click reports both press and release; acting on the release alone opens the window once.
  if (event.kind == platform::TrayIconEvent::Kind::click && event.button == platform::TrayButton::left &&
      event.state == platform::TrayButtonState::up)
    window::show_main_window_async(app);
}

boost::asio::awaitable<void> toggle_connection_task(lib::AppHandle& app) {
  // Decided by the status when the task runs, not by the item's text, which may be older.
  if (connection_active(current_status(app))) {
    const auto services = window::window_services(app);
    if (!services) co_return;
    auto disconnect = services->neighbours->disconnect_with_notice();
    co_await std::move(disconnect);
    co_return;
  }
  auto start = connect(app);
  co_await std::move(start);
}

boost::asio::awaitable<void> select_location_task(lib::AppHandle& app, std::optional<std::string> location_id) {
  using enum connection_status::ConnectionState;
  // Here an error held by the kill switch does not count as running: the selection connects.
  const connection_status::ConnectionState before = current_status(app).status;
  const bool running = before == connecting || before == connected;
  const auto services = app.managed<TrayServices>();
  if (!services) co_return;
  auto select = services->select_location(std::move(location_id));
  const auto selected = co_await std::move(select);
  // A failed selection starts nothing, and a connection already up or coming up is not started a
  // second time.
  if (!selected || running) co_return;
  auto start = connect(app);
  co_await std::move(start);
}

}  // namespace window
