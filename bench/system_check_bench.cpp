// The Windows system check over a machine with a lot to read: a hosts file at the 1 MiB cap with a
// redirect of a watched domain on every fiftieth line, and three Chrome profiles whose Preferences
// are 5 MB each (extension settings padded out with other members), plus a few running services.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/measurements/system_check.hpp"
#include "platform/base/windows_paths.hpp"

namespace {

// Lays out the files of a Windows machine under a fresh temporary directory and times
// run_system_check over them. The constructor writes the hosts file and the browser profiles below
// "drive", registers services below "platform", and fills env_ so that the check reads from both;
// the destructor removes the tree. The machine is built once, outside the timed loop, and is const
// there, so it has to live as long as the loop does.
class Machine {
 public:
  Machine() {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/q58-system-check-XXXXXX";
    root_ = ::mkdtemp(pattern);
    const auto drive = root_ / "drive";
    std::string hosts;
    // The size is tested before a line is added, so the text ends with a whole line, at 1,048,576
    // bytes or slightly past it. The redirects fall on i = 0, 50, 100 and so on.
    for (int i = 0; hosts.size() < 1'048'576; ++i)
      hosts += i % 50 == 0 ? "203.0.113.7 www.youtube.com\n"
                           : "10.0.0." + std::to_string(i % 250) + " host" + std::to_string(i) + ".intranet.example\n";
    write(drive / "Windows/System32/drivers/etc/hosts", hosts);
    for (const char* profile : {"Default", "Profile 1", "Profile 2"}) {
      const auto folder = drive / "Users/me/AppData/Local/Google/Chrome/User Data" / profile;
      std::string prefs = R"({"extensions":{"settings":{)";
      for (int i = 0; prefs.size() < 5'000'000; ++i) {
        if (i) prefs += ',';
        // In a raw string both backslashes stay, and JSON reads them as one: the first path is
        // ext0\1.0.
        prefs += "\"ext" + std::to_string(i) + R"(":{"path":"ext)" + std::to_string(i) +
                 R"(\\1.0","state":0,"manifest":{"name":"Extension )" + std::to_string(i) +
                 R"(","permissions":["proxy","tabs"]},"padding":")" + std::string(400, 'x') + "\"}";
      }
      // The leading comma relies on at least one entry before it. The five closing braces end the
      // manifest, the "proxy" entry, settings, extensions and the document.
      prefs += R"(,"proxy":{"path":"proxy\\1.0","manifest":{"name":"Proxy","permissions":["proxy"]}}}}})";
      write(folder / "Preferences", prefs);
    }
    for (const char* service : {"kavfs", "ekrn", "Spooler", "Dhcp", "WinDivert14"}) {
      (void)platform::register_service_entry(root_ / "platform", service, {.binary_path_name = "x.exe"});
      (void)platform::set_service_state(root_ / "platform", service, {.state = platform::kServiceRunning, .pid = 1});
    }
    // LOCALAPPDATA must name the folder, seen from drive_root, where the profiles were written
    // above: Users/me/AppData/Local.
    env_ = {.services = std::make_shared<platform::FileServiceManager>(root_ / "platform"),
            .network = std::make_shared<const platform::NetworkSettings>(root_ / "platform"),
            .machine = {.drive_root = drive},
            .environment = {{"LOCALAPPDATA", R"(C:\Users\me\AppData\Local)"},
                            {"APPDATA", R"(C:\Users\me\AppData\Roaming)"},
                            {"https_proxy", "http://127.0.0.1:3128"}}};
  }
  ~Machine() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  const system_check::SystemCheckEnv& env() const { return env_; }

 private:
  static void write(const std::filesystem::path& file, const std::string& text) {
    // An ofstream does not create missing folders. The stream below is a temporary, so the file is
    // flushed and closed by the end of its statement.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::filesystem::path root_;
  system_check::SystemCheckEnv env_;
};

void BM_SystemCheckBigMachine(benchmark::State& state) {
  const Machine machine;
  for (auto _ : state) {
    auto report = system_check::run_system_check(machine.env(), "sub.example.com");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_SystemCheckBigMachine)->Unit(benchmark::kMillisecond);

}  // namespace
