#include "platform/gtk/gtk_window.hpp"

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"

#include "platform/gtk/gtk_loop.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <exception>
#include <map>
#include <vector>

namespace platform::gtk {
namespace {

// The interface picks its texts (the ".linux" variants: autostart, the service, the kill switch,
// the LAN note) and its link opening by the user agent: the view names the system it runs on.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
constexpr const char* kMessageHandler = "q58";

// No exception may unwind through GTK's C frames: a handler that throws ends the process, and the
// program's terminate handler writes the crash line.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    std::terminate();
  }
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
    // getrandom fails only when interrupted (EINTR) once the pool is ready; any other failure
    // leaves no safe token to hand out.
    else if (errno != EINTR)
      std::terminate();
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The comparison takes the same time wherever the first difference is.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

// The page of our origin, whatever its path: "q58app://localhost" and then "/", "?", "#" or the end.
bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// WebKitGTK does not say which frame a navigation is for, so one rule covers both: our origin,
// and the empty documents a subframe may hold. A main frame on about:blank has no origin of ours,
// so its messages are dropped anyway.
bool navigation_allowed(std::string_view uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

// The bridge, run at document start in the top frame before the page's own scripts. It keeps the
// token and the message handler it found in its closure, so later page code cannot reach either.
std::string bridge_script(const std::string& token) {
  return fmt::format(R"JS((function(){{
'use strict';
var token='{}';
var handlers=window.webkit&&window.webkit.messageHandlers;
var handler=handlers&&handlers.{};
if(!handler)return;
var post=handler.postMessage.bind(handler);
var stringify=JSON.stringify;
var pending=new Map();
var listeners=new Map();
var random=crypto.getRandomValues.bind(crypto);
var Words=Uint32Array;
// Random ids (53 bits): an answer the host sends for an earlier page of this view (before a
// reload) or an earlier window of this label never settles an invoke of this page.
function newId(){{
  var w=new Words(2),id;
  do{{random(w);id=(w[0]&0x1fffff)*4294967296+w[1];}}while(id===0||pending.has(id));
  return id;
}}
function invoke(cmd,args){{
  return new Promise(function(resolve,reject){{
    var id=newId();
    var text;
    try{{text=stringify({{token:token,kind:'invoke',id:id,cmd:String(cmd),args:args===undefined?{{}}:args}});}}
    catch(e){{reject(e);return;}}
    pending.set(id,{{resolve:resolve,reject:reject}});
    try{{post(text);}}catch(e){{pending.delete(id);reject(e);}}
  }});
}}
function listen(event,fn){{
  if(typeof fn!=='function')throw new TypeError('q58.listen: the handler is not a function');
  var name=String(event);
  var set=listeners.get(name);
  if(!set){{set=new Set();listeners.set(name,set);}}
  var entry={{fn:fn}};
  set.add(entry);
  return function(){{
    var s=listeners.get(name);
    if(!s)return;
    s.delete(entry);
    if(s.size===0)listeners.delete(name);
  }};
}}
function deliver(message){{
  if(!message||typeof message!=='object')return;
  if(message.kind==='answer'){{
    var p=pending.get(message.id);
    if(!p)return;
    pending.delete(message.id);
    if(message.ok===true)p.resolve(message.value);else p.reject(message.value);
  }}else if(message.kind==='event'){{
    var set=listeners.get(message.event);
    if(!set)return;
    var list=[];
    set.forEach(function(entry){{list.push(entry);}});
    list.forEach(function(entry){{
      try{{entry.fn(message.payload);}}
      catch(e){{setTimeout(function(){{throw e;}},0);}}
    }});
  }}
}}
Object.defineProperty(window,'q58',{{value:Object.freeze({{invoke:invoke,listen:listen}}),writable:false,configurable:false,enumerable:false}});
Object.defineProperty(window,'__q58_deliver',{{value:deliver,writable:false,configurable:false,enumerable:false}});
}})();)JS",
                     token, kMessageHandler);
}

// U+2028 and U+2029 are valid inside JSON strings but ended script lines before ES2019.
std::string escape_line_separators(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

std::expected<void, ShellError> gone() { return std::unexpected(ShellError{"the window was destroyed"}); }

class Host;

class Win final : public GtkHostedWindow, public std::enable_shared_from_this<Win> {
 public:
  Win(Host* host, const WindowSpec& spec) : host_(host), spec_(spec), token_(random_token()) {}
  ~Win() override { detach(); }

  void create(WebKitWebContext* context);
  // Drops every signal of ours and destroys the widgets without raising events (the host goes).
  void detach();

  const std::string& label() const override { return spec_.label; }

  std::expected<void, ShellError> show() override {
    return with_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  std::expected<void, ShellError> hide() override {
    return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  std::expected<void, ShellError> minimize() override { return with_window(gtk_window_iconify); }
  std::expected<void, ShellError> unminimize() override { return with_window(gtk_window_deiconify); }
  std::expected<void, ShellError> set_focus() override { return with_window(gtk_window_present); }
  std::expected<void, ShellError> toggle_maximize() override {
    return with_window([](GtkWindow* w) {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
    });
  }
  std::expected<void, ShellError> start_dragging() override {
    return with_window([](GtkWindow* w) {
      // The page asks while its button is down: the move follows the pointer from where it is.
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
    });
  }
  std::expected<void, ShellError> close() override;
  std::expected<void, ShellError> destroy() override;

  std::expected<bool, ShellError> is_minimized() const override;
  std::expected<bool, ShellError> is_visible() const override {
    if (!window_) return std::unexpected(gone().error());
    return gtk_widget_get_visible(window_) != FALSE;
  }
  std::expected<PhysicalSize, ShellError> outer_size() const override;
  std::expected<void, ShellError> set_outer_size(PhysicalSize size) override;
  std::expected<void, ShellError> set_outer_position(PhysicalPosition position) override;
  std::expected<std::optional<MonitorArea>, ShellError> current_monitor() const override;
  std::expected<std::optional<MonitorArea>, ShellError> primary_monitor() const override;
  std::expected<void, ShellError> set_icon(const std::filesystem::path& file) override;
  std::expected<void, ShellError> set_icon_pictures(std::span<const TrayPicture> pictures) override;

  std::expected<void, ShellError> set_webview_visible(bool visible) override {
    if (!window_) return gone();
    webview_visible_ = visible;
    return {};
  }
  std::expected<void, ShellError> set_memory_level(MemoryLevel level) override {
    if (!window_) return gone();
    memory_level_ = level;
    return {};
  }
  std::expected<void, ShellError> reload() override {
    if (!view_) return gone();
    webkit_web_view_reload(view_);
    return {};
  }
  std::expected<void, ShellError> post_to_page(std::string_view json) override;

  void set_process_failed_handler(ProcessFailedHandler handler) override { process_failed_ = std::move(handler); }
  void set_message_hook(MessageHook hook) override { message_hook_ = std::move(hook); }

  const std::string& browser_args() const override { return spec_.browser_args; }
  bool webview_visible() const override { return webview_visible_; }
  MemoryLevel memory_level() const override { return memory_level_; }
  void raise_process_failure(ProcessFailureKind kind) override;
  void terminate_web_process() override {
    if (view_) webkit_web_view_terminate_web_process(view_);
  }
  void send_delete_event() override;
  void send_click(double x, double y) override;
  void save_snapshot(std::filesystem::path png, std::function<void(std::expected<void, ShellError>)> done) override;

  void deliver_message(std::uint32_t message, std::uintptr_t flag) {
    if (!message_hook_) return;
    MessageHook hook = message_hook_;
    hook(message, flag);
  }

  // Signal handlers.
  bool close_requested();
  void destroyed();
  void resized();
  void script_message(WebKitJavascriptResult* result);

 private:
  template <class F>
  std::expected<void, ShellError> with_window(F&& f) {
    if (!window_) return gone();
    f(GTK_WINDOW(window_));
    return {};
  }
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }
  // What the window's frame adds to its client size; nothing before it is on screen.
  std::pair<int, int> frame_extra() const;

  Host* host_;
  WindowSpec spec_;
  std::string token_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by the view
  bool webview_visible_ = true;
  MemoryLevel memory_level_ = MemoryLevel::Normal;
  ProcessFailedHandler process_failed_;
  MessageHook message_hook_;
};

class Host final : public GtkWindowHost {
 public:
  explicit Host(WebKitWebContext* context) : context_(context) {}
  ~Host() override {
    // The windows go with the host, quietly: the handlers may belong to objects already gone.
    auto windows = std::move(windows_);
    for (auto& [label, window] : windows) window->detach();
    g_object_unref(context_);
  }

  void set_handlers(Handlers handlers) override { handlers_ = std::move(handlers); }

  std::expected<std::shared_ptr<Window>, ShellError> build(const WindowSpec& spec) override {
    if (windows_.contains(spec.label))
      return std::unexpected(ShellError{fmt::format("a window labelled `{}` already exists", spec.label)});
    auto window = std::make_shared<Win>(this, spec);
    window->create(context_);
    windows_.emplace(spec.label, window);
    return window;
  }
  std::shared_ptr<Window> find(std::string_view label) const override { return find_gtk(label); }
  std::shared_ptr<GtkHostedWindow> find_gtk(std::string_view label) const override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  void deliver_message(std::uint32_t message, std::uintptr_t flag) override {
    std::vector<std::shared_ptr<Win>> windows;
    for (auto& [label, window] : windows_) windows.push_back(window);
    for (auto& window : windows) window->deliver_message(message, flag);
  }

  void forget(const std::string& label) { windows_.erase(label); }

  // Handlers are copied before the call, so one may replace them while it runs.
  void raise(Window& window, WindowEvent& event) const {
    if (!handlers_.on_event) return;
    auto on_event = handlers_.on_event;
    on_event(window, event);
  }
  void page_message(Window& window, std::string message) const {
    if (!handlers_.on_page_message) return;
    auto on_page_message = handlers_.on_page_message;
    on_page_message(window, std::move(message));
  }
  void serve(WebKitURISchemeRequest* request) const;

 private:
  WebKitWebContext* context_;
  Handlers handlers_;
  std::map<std::string, std::shared_ptr<Win>, std::less<>> windows_;
};

// Signal trampolines: each guards its handler.

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  bool keep = false;
  guarded([&] { keep = static_cast<Win*>(self)->close_requested(); });
  return keep ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer self) {
  guarded([&] { static_cast<Win*>(self)->destroyed(); });
}

gboolean on_configure_event(GtkWidget*, GdkEvent*, gpointer self) {
  guarded([&] { static_cast<Win*>(self)->resized(); });
  return FALSE;
}

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  constexpr auto kWatched = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_MAXIMIZED |
                            GDK_WINDOW_STATE_FULLSCREEN;
  if (event->changed_mask & kWatched) guarded([&] { static_cast<Win*>(self)->resized(); });
  return FALSE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  guarded([&] { static_cast<Win*>(self)->script_message(result); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && navigation_allowed(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

// WebKitGTK asks before a page reads the clipboard (the scanner's paste looks for a picture there;
// text comes through the program); unanswered, the read is refused. Granted only while the view
// shows our own page: the navigation policy keeps other pages out, and should one get in it reads
// nothing. Other requests keep the view's default, a refusal.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && is_app_uri(uri))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  guarded([&] { static_cast<Win*>(self)->raise_process_failure(ProcessFailure::RenderExited); });
}

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  if (webkit_web_view_get_is_web_process_responsive(view)) return;
  guarded([&] { static_cast<Win*>(self)->raise_process_failure(ProcessFailure::RenderUnresponsive); });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer host) {
  guarded([&] { static_cast<const Host*>(host)->serve(request); });
}

void Win::create(WebKitWebContext* context) {
  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kMessageHandler);
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  // The bridge first, so the interface's own start-up script may already use it.
  add_script(bridge_script(token_));
  if (!spec_.init_script.empty()) add_script(spec_.init_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_user_agent(settings, kUserAgent);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The view grants no capture (it has no permission handler, and without a desktop portal it has no
  // screen source either): without media streams the page sees no capture to offer.
  webkit_settings_set_enable_media_stream(settings, FALSE);
  // The interface is flat boxes and text: painted in software it looks the same, while the GL
  // compositor keeps its layers, textures and driver in the web process (about 100 MB more at rest
  // where the GL is the software one).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content_);  // the view keeps its reference
  GdkRGBA background = to_gdk(spec_.background);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, spec_.title.c_str());
  gtk_window_set_decorated(window, spec_.decorations ? TRUE : FALSE);
  gtk_window_set_default_size(window, static_cast<int>(spec_.width), static_cast<int>(spec_.height));
  if (spec_.min_width || spec_.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec_.min_width);
    geometry.min_height = static_cast<int>(spec_.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", spec_.background.r,
                                 spec_.background.g, spec_.background.b, spec_.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state_event), this);

  std::string_view path = spec_.url;
  if (path.starts_with('/')) path.remove_prefix(1);
  webkit_web_view_load_uri(view_, fmt::format("{}/{}", kAppOrigin, path).c_str());
  if (spec_.visible) gtk_widget_show(window_);
}

void Win::detach() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  GtkWidget* window = window_;
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  host_ = nullptr;
  gtk_widget_destroy(window);
}

bool Win::close_requested() {
  if (!host_) return false;
  auto keep_alive = shared_from_this();
  WindowEvent event{.kind = WindowEventKind::CloseRequested};
  host_->raise(*this, event);
  return event.prevent_close;
}

std::expected<void, ShellError> Win::close() {
  if (!window_) return gone();
  auto keep_alive = shared_from_this();
  if (close_requested() || !window_) return {};
  gtk_widget_destroy(window_);
  return {};
}

std::expected<void, ShellError> Win::destroy() {
  if (!window_) return gone();
  gtk_widget_destroy(window_);
  return {};
}

void Win::destroyed() {
  auto keep_alive = shared_from_this();
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  Host* host = std::exchange(host_, nullptr);
  if (!host) return;
  // Gone from the host first, so the handler's look-up of this label finds nothing.
  host->forget(spec_.label);
  WindowEvent event{.kind = WindowEventKind::Destroyed};
  host->raise(*this, event);
}

void Win::resized() {
  if (!host_) return;
  auto keep_alive = shared_from_this();
  WindowEvent event{.kind = WindowEventKind::Resized};
  host_->raise(*this, event);
}

void Win::send_delete_event() {
  if (!window_) return;
  gtk_widget_realize(window_);
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);  // destroys the window unless a handler keeps it, as for a real one
  gdk_event_free(event);
}

void Win::send_click(double x, double y) {
  if (!view_) return;
  GtkWidget* widget = GTK_WIDGET(view_);
  GdkWindow* target = gtk_widget_get_window(widget);
  if (!target) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  gint origin_x = 0, origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = 1;
    if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

void Win::script_message(WebKitJavascriptResult* result) {
  if (!host_ || !view_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  // Only our page in the main frame: a navigation elsewhere, had one got through, ends it here.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_app_uri(uri)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // The strict reader: the text is whatever any script of the view chose to post.
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return;
  json::Value message = std::move(*parsed);
  auto token = message.find("token");
  if (token == message.end() || !token->is_string()) return;
  if (!equal_in_constant_time(token->get_ref<const std::string&>(), token_)) return;
  message.erase(token);
  auto keep_alive = shared_from_this();
  host_->page_message(*this, json::write_compact(message));
}

std::expected<void, ShellError> Win::post_to_page(std::string_view json) {
  if (!view_) return gone();
  // Evaluated as a script: only a JSON text may go in, so nothing but a value reaches the page.
  if (!json::parse_value(json)) return std::unexpected(ShellError{"not a JSON text"});
  std::string script = fmt::format("window.__q58_deliver({});", escape_line_separators(json));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

void Win::raise_process_failure(ProcessFailureKind kind) {
  if (!process_failed_) return;
  auto keep_alive = shared_from_this();
  ProcessFailedHandler handler = process_failed_;
  handler(*this, kind);
}

std::expected<bool, ShellError> Win::is_minimized() const {
  if (!window_) return std::unexpected(gone().error());
  GdkWindow* window = gtk_widget_get_window(window_);
  return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::pair<int, int> Win::frame_extra() const {
  GdkWindow* window = gtk_widget_get_window(window_);
  if (!window || !gtk_widget_get_mapped(window_)) return {0, 0};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(window, &frame);
  return {std::max(0, frame.width - gdk_window_get_width(window)),
          std::max(0, frame.height - gdk_window_get_height(window))};
}

std::expected<PhysicalSize, ShellError> Win::outer_size() const {
  if (!window_) return std::unexpected(gone().error());
  int width = 0, height = 0;
  // Before the window is on screen this is the size it will ask for, resizes included.
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  auto [extra_width, extra_height] = frame_extra();
  int s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width + extra_width) * s),
                      static_cast<std::uint32_t>(std::max(0, height + extra_height) * s)};
}

std::expected<void, ShellError> Win::set_outer_size(PhysicalSize size) {
  if (!window_) return gone();
  int s = scale();
  auto [extra_width, extra_height] = frame_extra();
  int width = std::max(1, static_cast<int>(size.width / static_cast<std::uint32_t>(s)) - extra_width);
  int height = std::max(1, static_cast<int>(size.height / static_cast<std::uint32_t>(s)) - extra_height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

std::expected<void, ShellError> Win::set_outer_position(PhysicalPosition position) {
  if (!window_) return gone();
  int s = scale();
  gtk_window_move(GTK_WINDOW(window_), position.x / s, position.y / s);
  return {};
}

MonitorArea work_area(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return MonitorArea{
      .position = {area.x * s, area.y * s},
      .size = {static_cast<std::uint32_t>(std::max(0, area.width) * s),
               static_cast<std::uint32_t>(std::max(0, area.height) * s)},
      .scale = static_cast<double>(s),
  };
}

std::expected<std::optional<MonitorArea>, ShellError> Win::current_monitor() const {
  if (!window_) return std::unexpected(gone().error());
  // A window not yet shown has no GDK window to place; realising it makes one without mapping it.
  gtk_widget_realize(window_);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gtk_widget_get_window(window_));
  if (!monitor) return std::optional<MonitorArea>();
  return work_area(monitor);
}

std::expected<std::optional<MonitorArea>, ShellError> Win::primary_monitor() const {
  if (!window_) return std::unexpected(gone().error());
  // X without a primary output (Xvfb among them) has none.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(window_));
  if (!monitor) return std::optional<MonitorArea>();
  return work_area(monitor);
}

std::expected<void, ShellError> Win::set_icon(const std::filesystem::path& file) {
  if (!window_) return gone();
  GError* error = nullptr;
  if (gtk_window_set_icon_from_file(GTK_WINDOW(window_), file.c_str(), &error)) return {};
  std::string text = error ? error->message : "the icon could not be read";
  if (error) g_error_free(error);
  return std::unexpected(ShellError{std::move(text)});
}

std::expected<void, ShellError> Win::set_icon_pictures(std::span<const TrayPicture> pictures) {
  if (!window_) return gone();
  if (pictures.empty()) return std::unexpected(ShellError{"no icon pictures"});
  for (const TrayPicture& p : pictures)
    if (p.width == 0 || p.height == 0 || p.rgba.size() != std::size_t{p.width} * p.height * 4)
      return std::unexpected(ShellError{"icon picture: size and pixels disagree"});
  GList* list = nullptr;
  for (const TrayPicture& p : pictures) {
    // The pixbuf owns a copy: the list outlives the caller's pictures.
    GBytes* bytes = g_bytes_new(p.rgba.data(), p.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(p.width),
                                                  static_cast<int>(p.height), static_cast<int>(p.width * 4));
    g_bytes_unref(bytes);
    list = g_list_append(list, pixbuf);
  }
  gtk_window_set_icon_list(GTK_WINDOW(window_), list);
  g_list_free_full(list, g_object_unref);
  return {};
}

struct SnapshotJob {
  std::filesystem::path png;
  std::function<void(std::expected<void, ShellError>)> done;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  guarded([&] {
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface) {
      std::string text = error ? error->message : "no snapshot";
      if (error) g_error_free(error);
      job->done(std::unexpected(ShellError{std::move(text)}));
      return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
      job->done(std::unexpected(ShellError{cairo_status_to_string(status)}));
    else
      job->done({});
  });
}

void Win::save_snapshot(std::filesystem::path png, std::function<void(std::expected<void, ShellError>)> done) {
  if (!view_) return done(gone());
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new SnapshotJob{std::move(png), std::move(done)});
}

GInputStream* stream_of(std::string_view body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

void Host::serve(WebKitURISchemeRequest* request) const {
  std::optional<PageResource> resource;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only our one origin is served; another host under the scheme is another origin.
  if (uri && is_app_uri(uri) && handlers_.serve) {
    // The decoded path; an escaped NUL or "/" makes it unusable.
    char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), "/");
    if (path) {
      std::string_view decoded = path;
      resource = handlers_.serve(decoded.empty() || decoded == "/" ? std::string_view("/index.html") : decoded);
      g_free(path);
    }
  }
  std::string_view body = resource ? std::string_view(resource->body) : std::string_view();
  GInputStream* stream = stream_of(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  if (resource) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(
        response, resource->content_type.empty() ? "application/octet-stream" : resource->content_type.c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!handlers_.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", handlers_.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

std::shared_ptr<GtkWindowHost> make_gtk_window_host(const std::filesystem::path& data_dir) {
  if (!gtk_available()) return nullptr;
  WebKitWebsiteDataManager* data =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", (data_dir / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page of our own: the smallest cache that still keeps its files.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto host = std::make_shared<Host>(context);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_scheme_request, host.get(),
                                         nullptr);
  // Secure: the page gets what secure contexts get (crypto.subtle, clipboard). CORS: the page's
  // own fetches of the scheme work. Not local: WebKit refuses fetch() of local schemes, as of
  // file:, and no other page that could link ours is ever loaded.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  return host;
}

}  // namespace platform::gtk
