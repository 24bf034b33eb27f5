/*
 * Answers every query and every set of proxy options with kErrorGenFailure and reports no system
 * proxy. Announcements are still recorded under the mutex and can be read back in order.
 */
#include "platform/wininet.hpp"

namespace platform {

Wininet::Wininet(std::shared_ptr<const Registry> registry, WininetFaults faults)
    : registry_(std::move(registry)), faults_(faults) {}

std::expected<void, SysError> Wininet::query_options(std::span<PerConnOption>) const {
  return std::unexpected(windows_error(kErrorGenFailure));
}

std::expected<void, SysError> Wininet::set_options(std::span<const PerConnOption>) {
  return std::unexpected(windows_error(kErrorGenFailure));
}

void Wininet::announce(std::uint32_t option) {
  std::lock_guard lock(mutex_);
  announced_.push_back(option);
}

std::vector<std::uint32_t> Wininet::announcements() const {
  std::lock_guard lock(mutex_);
  return announced_;
}

std::optional<std::string> read_system_proxy_server(const Registry&) { return std::nullopt; }

// Fails with a fixed text and leaves the Wininet untouched, so nothing is announced.
std::expected<void, std::string> apply_wininet_proxy_options(Wininet&, std::span<const PerConnOption>) {
  return std::unexpected(std::string("InternetSetOption: not available"));
}

}  // namespace platform
