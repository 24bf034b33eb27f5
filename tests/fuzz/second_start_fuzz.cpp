// Any body a second start may send over the single-instance socket: it is read back or refused,
// a body that reads is the one its own arguments encode to, and its arguments go the whole way a
// second start goes in the running program (the links picked from the command line, the deep-link
// event and its listener, each link performed) with the connection down and up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/program/launch_args.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/window/deep_link.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_control.hpp"
#include "fakes/recording_window.hpp"
#include "fakes/recording_window_neighbours.hpp"
#include "platform/base/clock.hpp"
#include "platform/ipc/single_instance.hpp"

namespace {

using connection_status::ConnectionState;

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_link(std::string_view arg) { return text::starts_with_ascii_ci(arg, "q58vpn:"); }

// The decimal form of a number as a switch may carry it: a "+" and leading zeros left out.
std::string_view plain_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text;
}

// The running program as a second start reaches it, with the connection in `status`.
void run_second_start(const platform::SecondStart& start, const std::vector<std::string>& links,
                      ConnectionState status) {
  fakes::RecordingAppHandle app;
  auto state = std::make_shared<state::AppState>(program::system_app_parts());
  state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
  state->runtime->connection_status.write()->status = status;
  auto neighbours = std::make_shared<fakes::RecordingWindowNeighbours>();
  auto services = std::make_shared<window::WindowServices>(neighbours);
  auto dialogs = std::make_shared<fakes::RecordingDialogs>();
  auto host = std::make_shared<fakes::RecordingWindowHost>();
  auto engine = std::make_shared<fakes::RecordingEngineControl>();
  services->dialogs = dialogs;
  services->windows = host;
  services->engine = engine;
  app.manage(state);
  app.manage(services);
  platform::WindowSpec spec;
  spec.label = window::kMainWindowLabel;
  (void)host->build(spec);
  const auto main = host->recording(window::kMainWindowLabel);
  require(main != nullptr);
  require(app.listen(events::kDeepLinkNewUrl, [&app](std::string_view, std::string_view payload) {
                window::on_deep_link_urls(app, payload);
              }).has_value());

  window::single_instance_callback(app, start.args, start.cwd);
  // The user agrees to every question a link asks.
  for (std::size_t i = 0; i < dialogs->messages.size(); ++i) dialogs->answer(i, platform::DialogAnswer::Ok);
  app.run_main_thread();

  const bool quit = std::ranges::find(start.args, window::kQuitArg) != start.args.end();
  std::vector<std::string> announced;
  for (const auto& event : app.events()) {
    if (event.name != events::kDeepLinkNewUrl) continue;
    // The payload carries exactly the links, in order.
    const auto urls = json::read(event.payload, [](json::Reader in) { return in.read_string_list(); });
    require(urls.has_value());
    announced.insert(announced.end(), urls->begin(), urls->end());
  }
  if (quit) {
    require(app.exit_requests().size() == 1 && announced.empty() && !main->shown);
  } else {
    require(app.exit_requests().empty() && announced == links && main->shown);
  }
  // No link starts more than one connection, and only a link may ask anything.
  const std::size_t link_count = quit ? 0 : links.size();
  require(engine->starts().size() <= link_count && dialogs->messages.size() <= link_count);
  if (status == ConnectionState::connected)
    require(engine->starts().empty() && neighbours->calls.size() == dialogs->messages.size());
  if (status == ConnectionState::disconnected) require(dialogs->messages.empty() && neighbours->calls.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto start = platform::decode_second_start_body(body);
  if (!start) return 0;
  // The encoding is canonical: the message of what was read carries the same body.
  const std::string message = platform::encode_second_start(*start);
  require(message.size() == 8 + size && message.substr(8) == body);

  const std::vector<std::string> links = window::deep_link_urls_in_args(start->args);
  std::vector<std::string> expected;
  for (const auto& arg : start->args)
    if (is_link(arg)) expected.push_back(text::to_valid_utf8(arg));
  require(links == expected);

  // The switches the first start reads from the same kind of list.
  if (const auto pid = program::arg_value(start->args, "--relaunch-from=")) {
    const auto parsed = program::parse_process_id(*pid);
    if (parsed) require(std::to_string(*parsed) == plain_digits(*pid));
  }

  run_second_start(*start, links, ConnectionState::disconnected);
  run_second_start(*start, links, ConnectionState::connected);
  return 0;
}
