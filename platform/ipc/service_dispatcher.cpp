/*
 * Runs a service's main function on its own thread while the calling thread takes controls from
 * the supervisor and answers them. The channel is the descriptor named in the environment;
 * ChannelHost sends status reports up it and passes controls to the registered handler. Both
 * threads send on the same ChannelConnection, whose lock keeps the lines whole, but only the
 * dispatcher's thread receives. A pipe written when main returns ends the loop.
 */
#include "platform/ipc/service_dispatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/text.hpp"
#include "platform/ipc/service_channel.hpp"

namespace platform {
namespace {

// The inherited descriptor, or none when this process was not started by the supervisor.
std::optional<int> inherited_channel() {
  const char* text = std::getenv(std::string(kServiceChannelVariable).c_str());
  if (!text) return std::nullopt;
  int fd = -1;
  const std::string_view s(text);
  // Numbers below 3 are the standard streams and cannot be the channel.
  if (std::from_chars(s.data(), s.data() + s.size(), fd).ec != std::errc{} || fd < 3) return std::nullopt;
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not handed on to the engines
  ::unsetenv(std::string(kServiceChannelVariable).c_str());
  return fd;
}

class ChannelHost final : public ServiceHost {
 public:
  ChannelHost(std::string_view name, ChannelConnection& channel) : name_(name), channel_(channel) {}

  std::expected<void, SysError> register_handler(std::string_view name, ControlHandler handler) override {
    if (!text::iequals_ascii(name, name_)) return std::unexpected(windows_error(kErrorServiceDoesNotExist));
    std::lock_guard lock(lock_);
    handler_ = std::move(handler);
    return {};
  }

  std::expected<void, SysError> set_status(const ServiceStatusReport& r) override {
    const json::Value message = {{"t", "status"},
                                 {"state", r.state},
                                 {"controls", r.controls_accepted},
                                 {"win32", r.win32_exit_code},
                                 {"specific", r.service_specific_exit_code},
                                 {"checkpoint", r.checkpoint},
                                 {"waitHint", r.wait_hint}};
    if (!channel_.send(message)) return std::unexpected(windows_error(kErrorInvalidParameter));
    return {};
  }

  std::uint32_t deliver(std::uint32_t control, std::uint32_t event_type, std::uint32_t session_id) {
    ControlHandler handler;
    {
      std::lock_guard lock(lock_);
      // Copied so that the handler runs without the lock and may itself register another handler;
      // one replaced meanwhile stays alive until its call returns.
      handler = handler_;
    }
    if (!handler) return kErrorServiceCannotAcceptCtrl;
    return handler(control, event_type, session_id);
  }

 private:
  std::string name_;
  ChannelConnection& channel_;
  std::mutex lock_;
  ControlHandler handler_;
};

}  // namespace

std::expected<void, SysError> run_service_dispatcher(std::string_view name, const ServiceMain& main) {
  auto fd = inherited_channel();
  if (!fd) return std::unexpected(windows_error(kErrorFailedServiceControllerConnect));
  ChannelConnection channel(*fd);
  ChannelHost host(name, channel);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
  // `host`, `main` and `wake` are captured by reference, so the thread has to be joined before
  // this function returns.
  std::thread service([&] {
    main(host);
    [[maybe_unused]] auto n = ::write(wake[1], "x", 1);
  });

  // Controls arrive here, on the dispatcher's thread, until the service's main function ends.
  while (true) {
    pollfd fds[2] = {{channel.fd(), POLLIN, 0}, {wake[0], POLLIN, 0}};
    // One receive may have buffered several lines. Polling then could wait forever on a control
    // that has already been read.
    if (!channel.has_line()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
    }
    auto message = channel.receive();
    if (!message) break;  // the supervisor is gone; the main function still ends on its own
    if (message->value("t", std::string()) != "control") continue;
    const std::uint32_t result = host.deliver(message->value("control", 0u), message->value("event", 0u),
                                              message->value("session", 0u));
    // The id is sent back unchanged so the supervisor can match the reply to its control: id 7 is
    // answered with id 7 and the handler's code.
    channel.send({{"t", "reply"}, {"id", message->value("id", 0u)}, {"code", result}});
  }
  // Also reached when the supervisor is gone, and then waits until main returns. The pipe is
  // closed only afterwards, as the thread still writes to it.
  service.join();
  ::close(wake[0]);
  ::close(wake[1]);
  return {};
}

}  // namespace platform
