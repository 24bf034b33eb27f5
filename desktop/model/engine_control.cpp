/*
 * Provides a control with no engine behind it: the two calls that can report failure return an
 * internal error, the others finish at once. It holds no state, so separate instances behave
 * alike.
 */
#include "desktop/model/engine_control.hpp"

namespace engine_control {
namespace {

class Unavailable final : public Control {
 public:
  boost::asio::awaitable<std::expected<void, command_error::CommandError>> start_connection(bool) override {
    co_return std::unexpected(
        command_error::error_from_texts(command_error::Code::internal, "no engine control in this build"));
  }
  // The bare co_return is what makes this body a coroutine and so gives the caller an awaitable to
  // wait on.
  boost::asio::awaitable<void> apply_strict_kill_switch() override { co_return; }
  boost::asio::awaitable<void> stop_connection() override { co_return; }
  void notify_connection_event(ConnectionEvent, std::string) override {}
  boost::asio::awaitable<std::expected<bool, command_error::CommandError>> reconnect_current() override {
    co_return std::unexpected(
        command_error::error_from_texts(command_error::Code::internal, "no engine control in this build"));
  }
};

}  // namespace

std::shared_ptr<Control> unavailable_control() { return std::make_shared<Unavailable>(); }

}  // namespace engine_control
