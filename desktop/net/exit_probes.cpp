/*
 * Runs blocking HTTP requests and curl.exe on pool threads and returns their results to awaiting
 * coroutines. The public coroutines hand jobs to env.blocking, where plain functions try their
 * services in order until one gives a usable answer. The download instead reads one body while a
 * second thread watches the clock and cancels the transfer through a stop token. The leak check
 * starts the direct and curl lookups of both families together and compares them when all have
 * finished.
 */
#include "desktop/net/exit_probes.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/checks/public_ip.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/rendezvous.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// How often the download's watcher looks at the clock; its stop reaches curl within 100 ms.
constexpr milliseconds kDownloadWatchPoll{50};

bool success_status(long status) { return status >= 200 && status <= 299; }

std::optional<connection_status::ExitAddress> ask_exit_services(const std::optional<LocalProxy>& proxy,
                                                                const ExitProbeEnv& env) {
  auto client = http_client(proxy, kExitLookupTimeout, env.http);
  if (!client) return std::nullopt;
  for (const std::string_view url : kExitServices) {
    Request request = start_request(*client, "GET", std::string(url));
    set_header(request, "accept", "application/json");
    auto response = send(request);
    if (!response) continue;
    // Noted before the status is judged, so a service answering 403 still contributes its date
    // though its body is skipped.
    env.offsets->note(response->head());
    if (!success_status(response->head().status)) continue;
    auto body = read_body_limited(*response, kExitBodyLimit);
    if (!body) continue;
    if (auto exit = read_exit_address(*body)) return exit;
  }
  return std::nullopt;
}

// What ended the download's wait, as the watcher saw it.
enum class WatchEnd : std::uint8_t { none, overall, stall };

// Watches the download's deadlines on the injected clock from a thread of its own and stops the
// transfer when one passes; the transfer itself blocks in curl.
class DownloadWatch {
 public:
  // overall is a moment on env.clock, not a duration. The stop source shares its state with the
  // caller's copy, so a stop requested here reaches the client's token.
  DownloadWatch(const ExitProbeEnv& env, std::int64_t overall, std::stop_source stop)
      : env_(env), overall_(overall), stop_(std::move(stop)), thread_([this] { watch(); }) {}
  // The lock is released before the join, since watch() needs it to see the flag. The join may
  // last through the sleep in progress, about 50 ms.
  ~DownloadWatch() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    thread_.join();
  }
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  // A wait for the next chunk begins: it may last until now + 4 s.
  void next_wait() {
    std::lock_guard lock(mutex_);
    stall_at_ = env_.clock->monotonic_ms() + kDownloadStall.count();
  }
  WatchEnd ended() const {
    std::lock_guard lock(mutex_);
    return end_;
  }

 private:
  void watch() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        const std::int64_t now = env_.clock->monotonic_ms();
        // The overall deadline wins when both have passed: it came first or at the same time.
        if (now >= overall_ || now >= stall_at_) {
          // With overall_ at 10000 and stall_at_ at 9000, a look at 10010 gives stall; with both
          // at 10000 it gives overall. end_ is set before the stop, so the reader finds the reason
          // once its transfer fails.
          end_ = now >= overall_ && overall_ <= stall_at_ ? WatchEnd::overall : WatchEnd::stall;
          stop_.request_stop();
          return;
        }
      }
      env_.sleep(kDownloadWatchPoll);
    }
  }

  const ExitProbeEnv& env_;
  const std::int64_t overall_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  // At this maximum no stall can be seen, so until the first next_wait() the watcher enforces the
  // overall deadline alone.
  std::int64_t stall_at_ = std::numeric_limits<std::int64_t>::max();
  bool finished_ = false;
  WatchEnd end_ = WatchEnd::none;
  // Declared last so that it starts after the members watch() reads are initialised; it must stay
  // last.
  std::thread thread_;
};

DownloadVerdict download(milliseconds budget, const std::optional<LocalProxy>& proxy, const ExitProbeEnv& env) {
  const std::int64_t overall = env.clock->monotonic_ms() + budget.count();
  if (!proxy) return DownloadVerdict::stalled;
  auto made = make_proxy(socks_proxy_url(*proxy));
  if (!made) return DownloadVerdict::stalled;
  std::stop_source stop;
  Client client;
  set_user_agent(client);
  client.http1_only = true;
  client.connect_timeout = kDownloadConnectTimeout;
  client.proxy = std::move(*made);
  client.cancel = stop.get_token();
  client.env = env.http;

  // Starts before send(), so the budget also covers connecting and the wait for the response head.
  // Each return below destroys it and joins its thread.
  DownloadWatch watch(env, overall, stop);
  auto response = send(start_request(client, "GET", std::string(kProbeFileUrl)));
  if (!response) return DownloadVerdict::stalled;
  if (!success_status(response->head().status)) return DownloadVerdict::other;
  std::uint64_t total = 0;
  for (;;) {
    // Renewed for each read, so the 4 s limit one silence and not the transfer: chunks 3 s apart
    // do not stall.
    watch.next_wait();
    auto chunk = response->next_chunk();
    // A stop by the watcher and a broken transfer both arrive here, and ended() tells them apart.
    // A budget spent with total still 0 is stalled.
    if (!chunk) {
      // Flowing when the budget ran out counts as working; a silent link or a broken one not.
      if (watch.ended() == WatchEnd::overall && total > 0) return DownloadVerdict::ok;
      return DownloadVerdict::stalled;
    }
    if (chunk->empty()) return DownloadVerdict::stalled;  // ended short of the threshold
    total += chunk->size();
    // Three chunks of 16384 bytes make exactly 49152 and suffice; the rest of the file is not
    // read.
    if (total >= kDownloadEnough) return DownloadVerdict::ok;
  }
}

std::optional<ip::Address> ask_directly(bool v6, const ExitProbeEnv& env) {
  Client client;  // no user agent, no proxy of any kind
  client.http1_only = true;
  client.request_timeout = kDirectLookupTimeout;
  client.env = env.http;
  for (const std::string& url : leak_services(v6)) {
    auto response = send(start_request(client, "GET", url));
    if (!response) continue;
    auto body = read_body_limited(*response, kExitBodyLimit);
    if (!body) continue;
    if (auto address = public_ip::parse_ip_of_family(text::to_valid_utf8(*body), v6)) return address;
  }
  return std::nullopt;
}

// Without a curl.exe to run the result is unavailable, which voids the whole leak check; with curl
// present but no usable answer it is merely empty, and only that family goes unjudged.
CurlLookup ask_curl(bool v6, const ExitProbeEnv& env) {
  const auto dir = platform::system_directory(env.machine);
  if (!dir) return {.unavailable = true};
  const auto program = platform::native_path(env.machine.drive_root, platform::in_system_directory(*dir, "curl.exe"));
  std::error_code error;
  if (!program || !std::filesystem::is_regular_file(*program, error)) return {.unavailable = true};
  for (const std::string& url : leak_services(v6)) {
    // -q works only as the first argument and keeps curl's configuration file out; the noproxy
    // star overrides proxy environment variables, and -4 or -6 pins the family. curl stops itself
    // after 8 s, so the 10 s limit is for a run that hangs.
    platform::ToolCommand command{
        .program = program->string(),
        .args = {"-q", "-s", "--noproxy", "*", v6 ? "-6" : "-4", "-m", std::string(kCurlMaxTime), url},
        .limit = kCurlRunLimit};
    auto ran = platform::run_tool_output(*env.launcher, command, *env.clock, env.sleep);
    if (!ran || !ran->exit_code) continue;
    if (auto address = public_ip::parse_ip_of_family(text::to_valid_utf8(ran->output), v6)) return {.address = address};
  }
  return {};
}

}  // namespace

std::array<std::string, 2> leak_services(bool v6) {
  // PROBE_HOSTS holds each service's IPv4 name, then its IPv6 name.
  const std::size_t first = v6 ? 1 : 0;
  // IPv4 takes entries 0 and 2, IPv6 entries 1 and 3.
  return {"https://" + std::string(public_ip::PROBE_HOSTS[first]) + "/",
          "https://" + std::string(public_ip::PROBE_HOSTS[first + 2]) + "/"};
}

ExitProbeEnv program_exit_probe_env(std::shared_ptr<ClockOffsets> offsets, std::shared_ptr<const platform::Clock> clock,
                                    platform::MachineOptions machine, boost::asio::any_io_executor blocking) {
  return ExitProbeEnv{.blocking = std::move(blocking),
                      .http = {},
                      .offsets = std::move(offsets),
                      .clock = std::move(clock),
                      .sleep = [](milliseconds ms) { std::this_thread::sleep_for(ms); },
                      .launcher = std::make_shared<platform::Launcher>(),
                      .machine = std::move(machine)};
}

std::optional<connection_status::ExitAddress> read_exit_address(std::string_view body) {
  const auto parsed = json::parse_value(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& object = *parsed;
  // The pointers lead into parsed and last only as long as it does. A member that is not a string
  // counts as absent, so a numeric "ip" still lets "query" be tried.
  const auto text_member = [&](const char* name) -> const std::string* {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* address = text_member("ip");
  if (!address) address = text_member("query");
  // A string under "ip" that does not parse gives none at once, without a look at "query".
  if (!address || !ip::parse_address(*address)) return std::nullopt;
  const std::string* country = text_member("countryCode");
  if (!country) country = text_member("country_code");
  connection_status::ExitAddress exit{.ip = *address, .countryCode = std::nullopt};
  if (country) exit.countryCode = text::ascii_lower(*country);
  return exit;
}

asio::awaitable<std::optional<connection_status::ExitAddress>> lookup_exit_ip(std::optional<LocalProxy> proxy,
                                                                              ExitProbeEnv env) {
  // Copied first, because env is moved into the job in the same call and arguments are evaluated
  // in no fixed order.
  asio::any_io_executor pool = env.blocking;
  auto looking = runtime::off_thread<std::optional<connection_status::ExitAddress>>(
      std::move(pool), [proxy = std::move(proxy), env = std::move(env)] { return ask_exit_services(proxy, env); });
  co_return co_await std::move(looking);
}

asio::awaitable<DownloadVerdict> probe_download(milliseconds budget, std::optional<LocalProxy> proxy,
                                                ExitProbeEnv env) {
  asio::any_io_executor pool = env.blocking;
  auto downloading = runtime::off_thread<DownloadVerdict>(
      std::move(pool),
      [budget, proxy = std::move(proxy), env = std::move(env)] { return download(budget, proxy, env); });
  co_return co_await std::move(downloading);
}

asio::awaitable<std::optional<ip::Address>> direct_public_ip(bool v6, ExitProbeEnv env) {
  asio::any_io_executor pool = env.blocking;
  auto looking = runtime::off_thread<std::optional<ip::Address>>(
      std::move(pool), [v6, env = std::move(env)] { return ask_directly(v6, env); });
  co_return co_await std::move(looking);
}

asio::awaitable<CurlLookup> curl_public_ip(bool v6, ExitProbeEnv env) {
  asio::any_io_executor pool = env.blocking;
  auto looking =
      runtime::off_thread<CurlLookup>(std::move(pool), [v6, env = std::move(env)] { return ask_curl(v6, env); });
  co_return co_await std::move(looking);
}

asio::awaitable<LeakResult> detect_tunnel_leak(ExitProbeEnv env) {
  // Each job holds its own reference, so the one env lives until the last job ends, even if this
  // coroutine ends earlier.
  auto shared = std::make_shared<const ExitProbeEnv>(std::move(env));
  auto direct4 = runtime::start_off_thread<std::optional<ip::Address>>(
      shared->blocking, [shared] { return ask_directly(false, *shared); });
  auto direct6 = runtime::start_off_thread<std::optional<ip::Address>>(
      shared->blocking, [shared] { return ask_directly(true, *shared); });
  auto curl4 = runtime::start_off_thread<CurlLookup>(shared->blocking, [shared] { return ask_curl(false, *shared); });
  auto curl6 = runtime::start_off_thread<CurlLookup>(shared->blocking, [shared] { return ask_curl(true, *shared); });
  std::optional<ip::Address> own[2];
  // All four jobs were started before this first wait, so awaiting them in turn does not run them
  // in turn.
  own[0] = co_await direct4->wait();
  own[1] = co_await direct6->wait();
  CurlLookup curl[2];
  curl[0] = co_await curl4->wait();
  curl[1] = co_await curl6->wait();
  if (curl[0].unavailable || curl[1].unavailable) co_return std::nullopt;
  if (!own[0] && !own[1]) co_return std::nullopt;
  std::vector<std::string> leaking;
  constexpr std::string_view kLabels[2] = {"ipv4", "ipv6"};
  // A family needs an address on both sides to count. If IPv4 matches and curl found no IPv6
  // address, the result holds just "ipv4"; differing addresses leave it out.
  for (int family = 0; family < 2; ++family)
    if (own[family] && curl[family].address && *own[family] == *curl[family].address)
      leaking.emplace_back(kLabels[family]);
  co_return leaking;
}

}  // namespace net
