/*
 * Answers HTTP on a loopback port for a page under test: invokes go to a handler, events flow back
 * as server-sent events, and control requests script, hold or reset the answers. A session
 * coroutine reads one request, has route build the reply, writes it and reads the next; GET
 * /events instead turns its connection into a stream fed by publish. The coroutines and the
 * control state live on the single thread that runs io, so they share it without a lock; answers
 * and events from other threads are posted there. Start binds the port before that thread begins,
 * and stop joins it.
 */
#include "tools/test-bridge/bridge_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/json/reader.hpp"

namespace bridge {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// One open event stream; touched on the server's thread only.
struct Stream {
  // With an expiry of time_point::max the timer does not fire by itself; cancelling it is the
  // signal that the queue has grown.
  explicit Stream(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  // Raw bytes in wire order. The response head is the first entry, so it goes out ahead of every
  // event.
  std::deque<std::string> queue;
  asio::steady_timer wake;
};

// An invoke waiting for its answer.
struct Pending {
  explicit Pending(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  // Empty while the command runs; dispatch waits for it to be filled and keeps the first answer
  // only.
  std::optional<Answer> answer;
  asio::steady_timer wake;
};

// A scripted answer of one command: `times` left, none for every invoke.
struct Scripted {
  Answer answer;
  // Counts down from at least 1, since control refuses less. An entry without a count stays at the
  // front, so answers queued behind it for the same command are not reached until a reset.
  std::optional<std::int64_t> times;
};

using Request = http::request<http::string_body>;

// The window hands the dispatcher page messages of any size; Beast's own default of 1 MiB would
// reset a larger invoke the program takes. The bridge stops far above anything the page sends.
constexpr std::uint64_t kMaxRequestBody = std::uint64_t{64} << 20;
using Response = http::response<http::string_body>;

Response text_response(http::status status, std::string body, std::string_view type) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  Response res{status, 11};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response json_response(http::status status, std::string body) {
  return text_response(status, std::move(body), "application/json");
}

// A request body as a tree; null when it is not JSON.
json::Value body_value(const std::string& body) {
  // Unreadable text and a literal null both come back as null; callers refuse both with their
  // is_object check.
  auto parsed = json::parse_value(body);
  return parsed ? std::move(*parsed) : json::Value();
}

std::string_view content_type(const std::filesystem::path& file) {
  // The comparison is exact, so "A.HTML" gets the octet-stream type. Files that come from
  // handlers.serve bring their own type and do not pass here.
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// The file a request path names inside `root`; none for a path that could leave it.
std::optional<std::filesystem::path> file_under(const std::filesystem::path& root, std::string_view target) {
  // The query and fragment are cut off first: "/a/b.js?v=1" is looked up as "/a/b.js".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") path = "/index.html";
  std::filesystem::path rel;
  std::size_t start = 1;
  // Walks the segments: for "/a/b.js" (7 characters) start goes 1, 3, 8 and yields "a" and "b.js".
  // The bound includes path.size() so that "/a/" still yields its empty last segment and is
  // refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    // Nothing is percent-decoded here, so a segment holding '%' is refused rather than looked up
    // under its encoded name.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos || segment.find('%') != std::string_view::npos)
      return std::nullopt;
    rel /= std::string(segment);
    start = end + 1;
  }
  auto file = root / rel;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string sse_frame(std::string_view event, std::string_view payload) {
  std::string frame = "event: ";
  frame.append(event);
  frame += "\ndata: ";
  // A line break inside the payload starts another data line, which the client joins back.
  for (char c : payload) {
    // The payload "a\r\nb" becomes "data: a" and "data: b". A carriage return is dropped because
    // the event-stream format also reads it as a line end.
    if (c == '\n')
      frame += "\ndata: ";
    else if (c != '\r')
      frame += c;
  }
  frame += "\n\n";
  return frame;
}

}  // namespace

// Shared ownership exists for dispatch, whose callback keeps only a weak pointer and may come
// after the server is gone. The coroutines use a plain `this`, which works because their frames
// belong to io, a member of this object.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Filled before the thread starts and not assigned again. Most entries are tested before use;
  // invoke is called untested, so it must be set.
  Handlers handlers;
  // Must stay above acceptor and hold_wake: both are constructed on it, and members are destroyed
  // in reverse order.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::list<std::shared_ptr<Stream>> streams;
  json::Value framework_calls = json::Value::array();
  // The test controls; touched on the server's thread only.
  std::map<std::string, std::deque<Scripted>> scripted;
  // Commands whose answers are kept back. It is looked at after the command has been answered, so
  // a hold also catches an invoke already under way.
  std::set<std::string> holding;
  // How many answers of each command are waiting right now. Entries stay at zero after a release,
  // which is why /control/held filters them.
  std::map<std::string, int> held;
  // Never expires: a release cancels the waits, and each held answer looks again.
  asio::steady_timer hold_wake{io, asio::steady_timer::time_point::max()};

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      // Lives across requests because a read may take in bytes of the next one; a new buffer per
      // request would lose them.
      boost::beast::flat_buffer buffer;
      for (;;) {
        // A Beast parser reads a single message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        co_await http::async_read(socket, buffer, parser, use_awaitable);
        Request req = parser.release();
        if (req.method() == http::verb::get && req.target() == "/events") {
          co_await event_stream(socket);
          co_return;
        }
        // The next request on this connection is not read until this one is answered. A held
        // invoke must therefore be released over another connection.
        Response res = co_await route(req);
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so it has to follow the last change to the response.
        res.prepare_payload();
        co_await http::async_write(socket, res, use_awaitable);
        if (!res.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
      // The client went away or sent something unreadable: the connection ends.
    }
  }

  asio::awaitable<void> event_stream(tcp::socket& socket) {
    auto stream = std::make_shared<Stream>(io);
    streams.push_back(stream);
    // The comment line tells the client the stream is registered: events emitted after it arrive.
    stream->queue.push_back(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
        ": open\n\n");
    try {
      for (;;) {
        // No other handler can run between this check and the wait, so a cancel cannot slip in
        // between and be lost. A frame published during a write is found here on the next round.
        while (stream->queue.empty()) {
          boost::system::error_code ec;
          co_await stream->wake.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        // Moved into a local because the asynchronous write needs its bytes to stay put until it
        // completes.
        const std::string frame = std::move(stream->queue.front());
        stream->queue.pop_front();
        co_await asio::async_write(socket, asio::buffer(frame), use_awaitable);
      }
    } catch (const std::exception&) {}
    streams.remove(stream);
  }

  // Targets are compared whole, query included, and before any file lookup. A GET control whose
  // handler is not set falls through to the files and ends as 404 if none matches.
  asio::awaitable<Response> route(const Request& req) {
    const std::string_view target = req.target();
    if (req.method() == http::verb::post && target == "/invoke") co_return co_await invoke(req.body());
    if (req.method() == http::verb::post && target == "/emit") co_return emit(req.body());
    if (req.method() == http::verb::get && target == "/framework-calls")
      co_return json_response(http::status::ok, json::write_compact(framework_calls));
    if (req.method() == http::verb::get && target == "/bridge")
      co_return json_response(http::status::ok, R"({"bridge":"test"})");
    if (req.method() == http::verb::get && target == "/control/held") {
      json::Value counts = json::Value::object();
      for (const auto& [cmd, n] : held)
        if (n > 0) counts[cmd] = n;
      co_return json_response(http::status::ok, json::write_compact(counts));
    }
    if (req.method() == http::verb::get && target == "/control/provider") {
      json::Value answer = json::Value::object();
      // Without a provider the answer is {"url":null}, not an error.
      answer["url"] = handlers.provider_url ? json::Value(*handlers.provider_url) : json::Value();
      co_return json_response(http::status::ok, json::write_compact(answer));
    }
    if (req.method() == http::verb::get && target == "/control/system-proxy" && handlers.system_proxy)
      co_return json_response(http::status::ok, handlers.system_proxy());
    if (req.method() == http::verb::get && target == "/control/recorded" && handlers.recorded)
      co_return json_response(http::status::ok, handlers.recorded());
    if (req.method() == http::verb::post && target.starts_with("/control/")) co_return control(target, req.body());
    if (req.method() == http::verb::get) {
      if (auto file = serve_file(target)) {
        Response res = text_response(http::status::ok, std::move(file->body), file->content_type);
        if (!handlers.content_security_policy.empty())
          res.set("Content-Security-Policy", handlers.content_security_policy);
        co_return res;
      }
    }
    co_return text_response(http::status::not_found, "not found", "text/plain");
  }

  std::optional<platform::PageResource> serve_file(std::string_view target) const {
    // When set, this handler decides alone: a path it does not know is not tried in ui_root.
    if (handlers.serve) return handlers.serve(target);
    if (!handlers.ui_root) return std::nullopt;
    const auto file = file_under(*handlers.ui_root, target);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return platform::PageResource{.body = std::move(bytes).str(), .content_type = std::string(content_type(*file))};
  }

  // Handlers are called directly on the server's thread, so other connections wait until they
  // return. Each handler-backed target returns from its own block; what is left below needs a
  // "cmd".
  Response control(std::string_view target, const std::string& body) {
    const json::Value request = body_value(body);
    if (!request.is_object()) return text_response(http::status::bad_request, "expected a JSON object", "text/plain");
    // The body must still be an object, such as {}. The held counts are left alone, because each
    // waiting answer wakes, finds its hold gone and takes itself off the count. State kept behind
    // the handlers is not touched.
    if (target == "/control/reset") {
      scripted.clear();
      framework_calls = json::Value::array();
      holding.clear();
      hold_wake.cancel();
      return json_response(http::status::ok, "null");
    }
    if (target == "/control/clipboard" && handlers.set_clipboard) {
      const auto text = request.find("text");
      if (text == request.end() || !(text->is_string() || text->is_null()))
        return text_response(http::status::bad_request, "expected {\"text\":…} (a string or null)", "text/plain");
      // A null is passed on as no text at all, distinct from an empty string.
      handlers.set_clipboard(text->is_string() ? std::optional(text->get<std::string>()) : std::nullopt);
      return json_response(http::status::ok, "null");
    }
    if (target == "/control/provider-hold" && handlers.hold_provider) {
      const auto hold = request.find("hold");
      if (hold == request.end() || !hold->is_boolean())
        return text_response(http::status::bad_request, "expected {\"hold\":…} (a boolean)", "text/plain");
      handlers.hold_provider(hold->get<bool>());
      return json_response(http::status::ok, "null");
    }
    if (target == "/control/service" && handlers.set_service) {
      // The handler checks the request itself: a returned text is the reason for refusal and goes
      // back as a 400, none means it was accepted.
      if (const auto fault = handlers.set_service(request))
        return text_response(http::status::bad_request, *fault, "text/plain");
      return json_response(http::status::ok, "null");
    }
    if (target == "/control/elevation" && handlers.script_elevation) {
      if (const auto fault = handlers.script_elevation(request))
        return text_response(http::status::bad_request, *fault, "text/plain");
      return json_response(http::status::ok, "null");
    }
    if (target == "/control/system-proxy" && handlers.set_system_proxy) {
      if (const auto fault = handlers.set_system_proxy(request))
        return text_response(http::status::bad_request, *fault, "text/plain");
      return json_response(http::status::ok, "null");
    }
    if (target == "/control/seed" && handlers.seed) {
      if (const auto fault = handlers.seed(request))
        return text_response(http::status::bad_request, *fault, "text/plain");
      return json_response(http::status::ok, "null");
    }
    if (target == "/control/provider-links" && handlers.provider_links) {
      const auto links = request.find("links");
      if (links == request.end() || !links->is_array())
        return text_response(http::status::bad_request, "expected {\"links\":[…]}", "text/plain");
      // Gathered in full before the handler is called, so one entry that is not a string leaves
      // the links as they were.
      std::vector<std::string> texts;
      for (const auto& link : *links) {
        if (!link.is_string()) return text_response(http::status::bad_request, "links: texts", "text/plain");
        texts.push_back(link.get<std::string>());
      }
      handlers.provider_links(std::move(texts));
      return json_response(http::status::ok, "null");
    }
    // A handler-backed target whose handler is not set also arrives here: it gets a 400 without a
    // "cmd" and a 404 with one.
    if (!request.contains("cmd") || !request["cmd"].is_string())
      return text_response(http::status::bad_request, "expected {\"cmd\":…}", "text/plain");
    const std::string cmd = request["cmd"].get<std::string>();
    if (target == "/control/hold") {
      holding.insert(cmd);
    } else if (target == "/control/release") {
      holding.erase(cmd);
      // Wakes the held answers of every command; those whose command is still in holding go back
      // to waiting.
      hold_wake.cancel();
    } else if (target == "/control/answer") {
      const bool has_value = request.contains("value"), has_rejection = request.contains("rejection");
      std::optional<std::int64_t> times;
      if (request.contains("times")) {
        if (!request["times"].is_number_integer() || request["times"].get<std::int64_t>() < 1)
          return text_response(http::status::bad_request, "times: a positive integer", "text/plain");
        times = request["times"].get<std::int64_t>();
      }
      // Equal flags mean both or neither was given. Presence counts, not content, so
      // {"value":null} is a valid answer.
      if (has_value == has_rejection)
        return text_response(http::status::bad_request, "expected one of value and rejection", "text/plain");
      Answer answer = has_value ? Answer(json::write_compact(request["value"]))
                                : Answer(std::unexpected(json::write_compact(request["rejection"])));
      scripted[cmd].push_back({.answer = std::move(answer), .times = times});
    } else {
      return text_response(http::status::not_found, "no such control", "text/plain");
    }
    return json_response(http::status::ok, "null");
  }

  // The scripted answer for this invoke of `cmd`, used up by it.
  std::optional<Answer> take_scripted(const std::string& cmd) {
    const auto it = scripted.find(cmd);
    if (it == scripted.end() || it->second.empty()) return std::nullopt;
    Scripted& first = it->second.front();
    // Copied, since the entry may be used again or popped on the next line. With A queued for 2
    // times and then B without a count, the invokes get A, A, B, B and so on.
    Answer answer = first.answer;
    if (first.times && --*first.times == 0) it->second.pop_front();
    if (it->second.empty()) scripted.erase(it);
    return answer;
  }

  asio::awaitable<Response> invoke(const std::string& body) {
    const json::Value request = body_value(body);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
      co_return text_response(http::status::bad_request, "expected {\"cmd\":…,\"args\":…}", "text/plain");
    std::string cmd = request["cmd"].get<std::string>();
    json::Value args = request.contains("args") ? request["args"] : json::Value::object();
    // The interface's own framework calls (opener, dialogs, window controls) are recorded only,
    // answered null unless a test scripted them.
    const bool framework = cmd.starts_with("plugin:");
    // Recorded before a scripted answer is looked for, so scripted and held calls appear in
    // /framework-calls too.
    if (framework) framework_calls.push_back({{"cmd", cmd}, {"args", args}});
    std::optional<Answer> answer = take_scripted(cmd);
    if (!answer && framework) answer = Answer(std::string("null"));
    // Reached only when nothing was scripted: a scripted answer stands in for the command, and the
    // handler is not called.
    if (!answer) answer = co_await dispatch(cmd, std::move(args));
    // A held answer waits for its release; the command itself already ran.
    if (holding.contains(cmd)) {
      // Raised before the wait so that a test polling /control/held can tell when the answer has
      // arrived and is being kept back.
      ++held[cmd];
      while (holding.contains(cmd)) {
        boost::system::error_code ec;
        co_await hold_wake.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      --held[cmd];
    }
    // Both sides already hold JSON text. The status tells them apart: 200 for a value, 422 for a
    // rejection.
    if (*answer) co_return json_response(http::status::ok, std::move(**answer));
    co_return json_response(http::status::unprocessable_entity, std::move(answer->error()));
  }

  asio::awaitable<Answer> dispatch(std::string cmd, json::Value args) {
    auto pending = std::make_shared<Pending>(io);
    std::weak_ptr<Impl> self = weak_from_this();
    // The callback may run on any thread, even before invoke returns. It touches the pending
    // answer only through the post, and does nothing once the server is gone.
    handlers.invoke(std::move(cmd), std::move(args), [self, pending](Answer answer) {
      const auto impl = self.lock();
      if (!impl) return;
      asio::post(impl->io, [pending, answer = std::move(answer)]() mutable {
        if (pending->answer) return;
        pending->answer = std::move(answer);
        pending->wake.cancel();
      });
    });
    // A posted answer cannot run before this coroutine suspends, so testing first and then waiting
    // misses no wake-up.
    while (!pending->answer) {
      boost::system::error_code ec;
      co_await pending->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return std::move(*pending->answer);
  }

  Response emit(const std::string& body) {
    const json::Value request = body_value(body);
    if (!request.is_object() || !request.contains("event") || !request["event"].is_string())
      return text_response(http::status::bad_request, "expected {\"event\":…,\"payload\":…}", "text/plain");
    // An absent payload is sent on as JSON null.
    const json::Value payload = request.contains("payload") ? request["payload"] : json::Value();
    if (handlers.emit) handlers.emit(request["event"].get<std::string>(), json::write_compact(payload));
    return json_response(http::status::ok, "null");
  }

  void publish(std::string frame) {
    // Runs only inside io.run(), so the state is alive.
    asio::post(io, [this, frame = std::move(frame)] {
      for (const auto& stream : streams) {
        // Every stream gets its own copy, as each drains its queue at the pace of its client.
        stream->queue.push_back(frame);
        stream->wake.cancel();
      }
    });
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(Handlers handlers, std::uint16_t port) {
  auto impl = std::make_shared<Impl>();
  impl->handlers = std::move(handlers);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Has to come between open and bind, as the option affects how the address is bound.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure. No thread
  // exists yet, and returning simply drops the half-built state.
  if (ec) return std::unexpected("127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // Spawned before the thread starts: io.run() returns at once when it has no work, and the
  // pending accept is what keeps it running.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Read from the bound socket, so a server started with port 0 reports the port the system picked.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::publish(std::string_view event, std::string_view payload) { impl_->publish(sse_frame(event, payload)); }

void Server::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop. Call it from
  // outside the server's thread, which cannot join itself.
  if (!impl_->thread.joinable()) return;
  // Ends run() without finishing what is pending: open streams and unanswered invokes get no
  // closing reply.
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace bridge
