#pragma once
// A cores folder with copies of the engines' stand-in, and the knobs that steer each copy.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/exe_names.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class FakeCores {
 public:
  // Copies the stand-in under the engine's program name ("xray", "sing-box" or "mihomo"; with
  // ".exe" on Windows).
  std::filesystem::path install(const std::string& name) {
    const auto target = exe(name);
    std::filesystem::copy_file(fake_engine_path(), target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }
  void knobs(const std::string& name, const nlohmann::json& knobs) {
    std::ofstream(dir_ / (name + ".knobs.json")) << knobs.dump();
  }
  std::filesystem::path exe(const std::string& name) const { return dir_.path() / exe_names::exe_file(name); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return dir_ / rest; }

 private:
  TempDir dir_;
};

}  // namespace test_support
