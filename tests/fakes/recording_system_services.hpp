#pragma once
// The built-in commands' system services over recording facilities: the recording shell, the
// autostart facility the test sets (none at first), recorded notices and sounds, the routing
// import the test sets (an unchanged copy without one), a report slot of their own and the system
// label the test sets.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/commands/builtin_commands.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/shell.hpp"

namespace fakes {

class RecordingSystemServices final : public commands::SystemServices {
 public:
  platform::Shell& shell() override { return recorded_shell; }
  platform::Autostart* autostart() override { return autostart_facility.get(); }
  void show_notification(std::string body) override { notices.push_back(std::move(body)); }
  void play_sound(int sound) override { sounds.push_back(sound); }
  commands::RoutingImportOutcome apply_routing_import(const routing_import::RoutingProfile& profile,
                                                      settings::Settings& settings) override {
    return routing_import ? routing_import(profile, settings) : commands::RoutingImportOutcome{};
  }
  support::ReportSlot& last_report() override { return report; }
  std::string system_label() override { return system; }

  platform::Shell recorded_shell;
  std::shared_ptr<platform::Autostart> autostart_facility;
  std::vector<std::string> notices;
  std::vector<int> sounds;
  std::function<commands::RoutingImportOutcome(const routing_import::RoutingProfile&, settings::Settings&)>
      routing_import;
  support::ReportSlot report;
  std::string system = "Test Linux 1 (one), Linux 6.0.0-test";
};

}  // namespace fakes
