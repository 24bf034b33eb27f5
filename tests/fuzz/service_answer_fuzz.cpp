// Any bytes as the service's answer line: the exchange gives one result (an answer or a failure
// with a code), and a hello answer read into a session keeps only texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "desktop/service_client/service_pipe.hpp"

namespace asio = boost::asio;

namespace {

// A deadline that never passes on its own; the exchange cancels it once the answer is read.
asio::awaitable<void> never(std::chrono::milliseconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

asio::awaitable<void> answer_with(std::shared_ptr<platform::PipeSocket> server, std::string bytes) {
  auto writing = asio::async_write(*server, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_await std::move(writing);
  boost::system::error_code ignored;
  server->close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  platform::PipeSocket client(io);
  auto server = std::make_shared<platform::PipeSocket>(io);
  asio::local::connect_pair(client, *server);
  auto session = std::make_shared<service_client::ServiceSession>(platform::PipeStream(std::move(client)), never);
  int results = 0;
  asio::co_spawn(io, service_client::exchange_request(session, service_client::hello_request(false)),
                 [&](std::exception_ptr failure, service_client::Answer answer) {
                   if (failure) std::abort();
                   ++results;
                   // Bytes behind the first line are never read: stop writing them.
                   boost::system::error_code ignored;
                   server->close(ignored);
                   if (answer) {
                     if (!answer->is_object()) std::abort();
                     service_client::read_hello_answer(*session, *answer);
                   } else if (static_cast<std::size_t>(answer.error().code) >= error_codes::kCodeNames.size()) {
                     std::abort();
                   }
                 });
  asio::co_spawn(io, answer_with(server, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  io.run();
  if (results != 1) std::abort();
  return 0;
}
