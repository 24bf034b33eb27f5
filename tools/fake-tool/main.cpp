// Stands in for the system tools the programs start (netsh.exe, net.exe, w32tm.exe,
// powershell.exe, curl.exe): the tool is the one its file name names. The service gives tools
// null standard streams and its own environment, so the tool reads its knobs from a file and
// reports through a file, both in <Q58_PLATFORM_ROOT>/fake-tool/:
//   record.jsonl  one line appended per run, written before anything else:
//                 {"tool","args","cwd","PSModulePath" (null when unset),"pid"}
//   knobs.json    {"<tool file name>": {knobs}}, every knob optional:
//     delay_ms    wait before ending
//     hang        true: never end on its own
//     stderr      text written to standard error
//     exit_code   the exit status (0 by default)
//     crash       true: die by SIGSEGV
//     stdout      [{"when": "<text>", "text": "<text>"}, ...]: the first entry whose "when" is
//                 part of the arguments joined by spaces has its "text" written to standard
//                 output (so curl's "-4" and "-6" runs, or two URLs, answer apart); written
//                 first, before any delay or hang
// Without Q58_PLATFORM_ROOT it records nothing and ends with 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"

namespace {

json::Value read_knobs(const std::filesystem::path& file, const std::string& tool) {
  std::ifstream in(file);
  if (!in) return json::Value::object();
  const auto all = json::parse_value(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!all || !all->is_object() || !all->contains(tool) || !(*all)[tool].is_object()) return json::Value::object();
  return (*all)[tool];
}

void append_record(const std::filesystem::path& file, const json::Value& record) {
  const std::string line = json::write_compact(record) + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write: several tools may append at once.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("Q58_PLATFORM_ROOT");
  if (root == nullptr || *root == '\0') return 0;
  const std::filesystem::path folder = std::filesystem::path(root) / "fake-tool";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  const std::string tool = std::filesystem::path(argv[0]).filename().string();
  json::Value args = json::Value::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const char* modules = std::getenv("PSModulePath");
  append_record(folder / "record.jsonl", {{"tool", tool},
                                          {"args", args},
                                          {"cwd", std::filesystem::current_path(ignored).string()},
                                          {"PSModulePath", modules ? json::Value(modules) : json::Value()},
                                          {"pid", ::getpid()}});

  const json::Value knobs = read_knobs(folder / "knobs.json", tool);
  if (knobs.contains("stdout") && knobs["stdout"].is_array()) {
    std::string joined;
    for (int i = 1; i < argc; ++i) joined += (i > 1 ? " " : "") + std::string(argv[i]);
    for (const json::Value& entry : knobs["stdout"]) {
      if (!entry.is_object()) continue;
      const std::string when = entry.value("when", std::string());
      if (joined.find(when) == std::string::npos) continue;
      const std::string text = entry.value("text", std::string());
      for (std::size_t at = 0; at < text.size();) {
        const auto written = ::write(1, text.data() + at, text.size() - at);
        if (written <= 0) break;
        at += static_cast<std::size_t>(written);
      }
      break;
    }
  }
  if (knobs.value("hang", false))
    for (;;) ::pause();
  if (const int delay = knobs.value("delay_ms", 0); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (const std::string text = knobs.value("stderr", std::string()); !text.empty()) {
    [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
  }
  if (knobs.value("crash", false)) {
    ::signal(SIGSEGV, SIG_DFL);  // the sanitizer's handler would turn the death into an exit
    ::raise(SIGSEGV);
  }
  return knobs.value("exit_code", 0);
}
