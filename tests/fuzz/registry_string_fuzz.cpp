// Any bytes and type as a registry value read as a string (registry values are the user's to
// write): the read answers valid UTF-8 without trailing NULs for the three string types, the inner
// NULs of a multi-string as line feeds, and ERROR_BAD_FILE_TYPE for every other type.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/text.hpp"
#include "platform/system/registry.hpp"

namespace {

std::filesystem::path folder() {
  return std::filesystem::temp_directory_path() / ("q58-registry-fuzz-" + std::to_string(::getpid()));
}

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder(), ignored);
}

// One stand-in registry for the run, under the temporary folder, removed when the run ends.
const platform::RegistryKey& fuzz_key() {
  static const platform::Registry registry = [] {
    std::atexit(remove_folder);
    return platform::Registry(folder());
  }();
  static const platform::RegistryKey key =
      platform::create_registry_key(registry, platform::RootKey::CurrentUser, "Software\\Fuzz", platform::kKeyAllAccess)
          .value();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  platform::RegistryValue value;
  value.type = data[0] % 12;
  value.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!platform::set_registry_value(fuzz_key(), "v", value)) std::abort();
  const auto text = platform::read_registry_string(fuzz_key(), "v");
  const bool is_string =
      value.type == platform::kRegSz || value.type == platform::kRegExpandSz || value.type == platform::kRegMultiSz;
  if (!is_string) {
    if (text || text.error().code != platform::kErrorBadFileType) std::abort();
    return 0;
  }
  if (!text || !text::is_valid_utf8(*text) || text->ends_with('\0')) std::abort();
  if (value.type == platform::kRegMultiSz && text->find('\0') != std::string::npos) std::abort();
  return 0;
}
