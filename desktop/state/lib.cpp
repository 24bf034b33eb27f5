/*
 * Holds the parts of the application handle that need no framework: the event name check, the
 * store of shared objects by type, the main-thread defaults and the cell that publishes the
 * handle. Store and cell each guard their content with a mutex of their own, keep the first value
 * put in and hand out shared pointers.
 */
#include "desktop/state/lib.hpp"

namespace lib {

namespace {

bool event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

}  // namespace

std::expected<void, HandleError> check_event_name(std::string_view event) {
  // Starts false for an empty name, which the loop would otherwise let through; a single bad
  // character, such as the space in `a b`, turns it false for good.
  bool valid = !event.empty();
  for (char c : event) valid = valid && event_name_char(c);
  if (valid) return {};
  std::string text = "invalid event name `";
  text += event;
  text += "`: only letters, digits, `-`, `/`, `:` and `_` are allowed";
  return std::unexpected(HandleError{std::move(text)});
}

bool ManagedStore::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return values_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedStore::get(std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(type);
  return found == values_.end() ? nullptr : found->second;
}

bool AppHandle::on_main_thread() const { return false; }

std::expected<void, HandleError> AppHandle::run_on_main_thread(std::function<void()>) {
  return std::unexpected(HandleError{"no main thread"});
}

bool AppHandleCell::set(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(mutex_);
  if (handle_) return false;
  handle_ = std::move(handle);
  return true;
}

std::shared_ptr<AppHandle> AppHandleCell::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

std::expected<void, HandleError> AppHandleCell::emit(std::string_view event, std::string_view payload_json) const {
  // `get` releases the cell's mutex before the emission runs, so code reached from `emit` can use
  // the cell again without a deadlock.
  const auto handle = get();
  if (!handle) return {};
  return handle->emit(event, payload_json);
}

AppHandleCell& app_handle() {
  static AppHandleCell cell;
  return cell;
}

}  // namespace lib
