#include <dlfcn.h>

#include <cstdlib>

#include "platform/gtk/toolkit.hpp"

namespace platform::gtk {

std::expected<Toolkit, std::string> load_toolkit(const std::filesystem::path& module, const ToolkitPaths& paths) {
  // Local: the module's symbols serve only the entry looked up below. Never closed: its objects
  // live as long as the process.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(module.string() + ": " + (why ? why : "cannot be loaded"));
  }
  auto* open = reinterpret_cast<OpenToolkit*>(::dlsym(handle, std::string(kToolkitEntry).c_str()));
  if (!open) return std::unexpected(module.string() + ": no " + std::string(kToolkitEntry));
  Toolkit toolkit;
  open(paths, toolkit);
  return toolkit;
}

bool session_names_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace platform::gtk
