#include "tools/test-bridge/bridge_app.hpp"

#include <unistd.h>

#include <iostream>
#include <thread>

#include "desktop/app_loader.hpp"
#include "desktop/command_context.hpp"
#include "desktop/commands.hpp"
#include "desktop/engine_control.hpp"
#include "desktop/invoke.hpp"
#include "desktop/runtime.hpp"
#include "desktop/setup.hpp"
#include "desktop/ui_files.hpp"
#include "desktop/store.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/sealer.hpp"
#include "tools/test-bridge/bridge_server.hpp"

namespace bridge {

// Declared in the order they must come up; they go down in reverse, the server and the runtime
// first, so nothing still running reaches a part already gone.
struct Bridge::Parts {
  std::shared_ptr<platform::FileOps> files = std::make_shared<platform::PosixFileOps>();
  std::unique_ptr<platform::UserSealer> sealer;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<lib::App> app = std::make_shared<lib::App>();
  lib::AppHandleCell handles;
  std::thread main_loop;
  std::optional<int> exit_code;
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>();
  std::unique_ptr<Server> server;
};

Bridge::Bridge(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(const Options& options) {
  auto parts = std::make_unique<Parts>();
  const auto root = options.platform_root.empty() ? platform::platform_root() : options.platform_root;
  parts->sealer = std::make_unique<platform::UserSealer>(root, ::getuid());
  parts->store = std::make_unique<store::Store>(*parts->files, *parts->sealer, std::cerr);
  const auto cores = options.cores_dir.empty() ? options.data_dir.parent_path() / "cores" : options.cores_dir;
  parts->state = lib::init_app_state(*parts->store, parts->files, std::make_shared<platform::SystemClock>(),
                                     options.data_dir, cores);
  parts->app->manage(parts->state);
  parts->handles.set(parts->app);
  // The program's own emitters reach the process's cell; the first bridge of a process fills it.
  (void)lib::app_handle().set(parts->app);

  commands::Context ctx{.state = parts->state,
                        .runtime = parts->runtime.get(),
                        .store = parts->store.get(),
                        .handles = &parts->handles,
                        .engine = engine::unavailable_control(),
                        .geodata = {}};
  Handlers handlers;
  handlers.invoke = [ctx](std::string cmd, json::Value args, std::function<void(Answer)> reply) {
    commands::Invoke invoke{.name = std::move(cmd), .args = std::move(args), .responder = commands::Responder(reply)};
    const std::string name = invoke.name;
    if (!commands::invoke_handler(ctx, std::move(invoke))) {
      json::Writer w;
      w.string(commands::not_found_text(name));
      reply(std::unexpected(w.take()));
    }
  };
  handlers.emit = [app = parts->app](std::string event, std::string payload) { (void)app->emit(event, payload); };
  // The shipped bytes: the program's own table, unless a test names a folder.
  if (options.ui_root)
    handlers.ui_root = options.ui_root;
  else
    handlers.serve = [](std::string_view target) { return lib::serve_ui_file(target); };
  handlers.content_security_policy = std::string(lib::app_config::kContentSecurityPolicy);
  auto server = Server::start(std::move(handlers), options.port);
  if (!server) return std::unexpected(server.error());
  parts->server = std::move(*server);
  parts->app->set_event_sink([server = parts->server.get()](std::string_view event, std::string_view payload) {
    server->publish(event, payload);
  });
  parts->main_loop = std::thread([p = parts.get()] { p->exit_code = p->app->run().code; });
  return std::unique_ptr<Bridge>(new Bridge(std::move(parts)));
}

Bridge::~Bridge() {
  if (parts_->main_loop.joinable()) {
    parts_->app->request_exit(0);
    parts_->main_loop.join();
  }
  // Tasks still running may emit; the server goes before the sink's target does.
  parts_->runtime.reset();
  parts_->app->set_event_sink({});
  parts_->server.reset();
}

std::uint16_t Bridge::port() const { return parts_->server->port(); }
lib::App& Bridge::app() { return *parts_->app; }
state::AppState& Bridge::state() { return *parts_->state; }

int Bridge::wait() {
  if (parts_->main_loop.joinable()) parts_->main_loop.join();
  return parts_->exit_code.value_or(0);
}

}  // namespace bridge
