#pragma once
// The process's application handle cell can be filled only once, so every test of a binary
// that needs emitted events shares one recording handle, set into the cell on first use.
#include <memory>

#include "desktop/lib.hpp"
#include "fakes/recording_app_handle.hpp"

namespace tests {

inline fakes::RecordingAppHandle& shared_app_handle() {
  static const std::shared_ptr<fakes::RecordingAppHandle> handle = [] {
    auto recording = std::make_shared<fakes::RecordingAppHandle>();
    lib::app_handle().set(recording);
    return recording;
  }();
  return *handle;
}

}  // namespace tests
