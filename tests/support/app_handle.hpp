#pragma once
// The process's application-handle cell can be filled only once, so every test of the binary
// shares one recording handle; tests clear it and read its events.
#include <memory>

#include "desktop/state/lib.hpp"
#include "fakes/recording_app_handle.hpp"

namespace tests {

inline fakes::RecordingAppHandle& shared_app_handle() {
  static const std::shared_ptr<fakes::RecordingAppHandle> handle = [] {
    auto made = std::make_shared<fakes::RecordingAppHandle>();
    lib::app_handle().set(made);
    return made;
  }();
  return *handle;
}

// The process's cell, holding the shared recording handle: for code that is given the cell.
inline const lib::AppHandleCell& shared_app_handle_cell() {
  (void)shared_app_handle();
  return lib::app_handle();
}

}  // namespace tests
