/*
 * Each wrapper adds one to its public counter and then forwards the call to the object given at
 * construction, returning the result or error unchanged. Both methods of a wrapper share the
 * counter, so zero means neither was called. The inner object is held by reference and must
 * outlive the wrapper, and the counter is a plain int without any locking.
 */
#pragma once
// Pass-through interface table and service manager that count the calls made on them, for tests
// that must show a path touches neither.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/ipc/service_manager.hpp"
#include "platform/system/interface_table.hpp"

namespace fakes {

class CountingInterfaces final : public platform::InterfaceTable {
 public:
  explicit CountingInterfaces(platform::InterfaceTable& inner) : inner_(inner) {}
  std::expected<std::vector<platform::InterfaceRow>, platform::SysError> rows() override {
    // Counted before forwarding, so a call that ends in an error counts too.
    ++calls;
    return inner_.rows();
  }
  std::expected<std::uint32_t, platform::SysError> luid_to_index(std::uint64_t luid) override {
    ++calls;
    return inner_.luid_to_index(luid);
  }
  int calls = 0;

 private:
  platform::InterfaceTable& inner_;
};

class CountingServices final : public platform::ServiceManager {
 public:
  explicit CountingServices(platform::ServiceManager& inner) : inner_(inner) {}
  std::expected<std::uint32_t, platform::SysError> config_size(std::string_view name) override {
    ++calls;
    return inner_.config_size(name);
  }
  std::expected<platform::ServiceConfig, platform::SysError> query_config(std::string_view name,
                                                                          std::uint32_t buffer_size) override {
    ++calls;
    return inner_.query_config(name, buffer_size);
  }
  // Asking for a size and then for the configuration adds two.
  int calls = 0;

 private:
  platform::ServiceManager& inner_;
};

}  // namespace fakes
