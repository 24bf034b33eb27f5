/*
 * Checks how the program learns its public address and judges a tunnel: exit lookups and a timed
 * download through a SOCKS proxy, direct lookups, lookups by a curl process, and the leak verdict
 * that compares the last two. A loopback HTTPS server plays the public services, and a fake tool
 * plays curl.exe. Tests set routes or tool settings first, let run() drive the coroutine to its
 * result, then look at what the server, proxy or tool recorded. Deadlines run on a manual clock,
 * which the sleep callback from env() moves when advance_when lets it, so long timeouts take
 * little real time.
 */
#include "desktop/net/exit_probes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/base/ip.hpp"
#include "platform/base/system_directory.hpp"
#include "platform/base/windows_paths.hpp"
#include "tests/support/env_var.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/manual_loop.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/socks5_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using connection_status::ExitAddress;
using net::DownloadVerdict;
using test_support::HttpsServer;
using test_support::Route;
using test_support::Socks5Server;

// Every public name the checks ask, served by the one loopback server.
const std::vector<std::string> kNames = {
    "ipwho.is",       "api.ip.sb",      "ip-api.com",         "cdnjs.cloudflare.com",
    "api4.ipify.org", "api6.ipify.org", "ipv4.icanhazip.com", "ipv6.icanhazip.com"};
constexpr std::string_view kProbeFile = "/ajax/libs/jquery/3.7.1/jquery.min.js";
// Sun, 06 Nov 1994 08:49:37 GMT plus the half second the reader adds.
constexpr std::int64_t kNov1994 = 784111777500;

ip::Address address(std::string_view text) { return *ip::parse_address(text); }

// Signal 0 sends nothing and just checks the pid. ESRCH means there is no such process; a failure
// with EPERM would mean that it exists. A zombie still counts as present, so true also means that
// the process was reaped.
bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

class ExitProbes : public test_support::ManualLoopTest {
 protected:
  // The checks' world: the loopback server's names and authority, the test's clock, which moves
  // only while `advance_when` says so (or freely once a wait has given up), by each wait the
  // checks make.
  net::ExitProbeEnv env(bool direct_names = true) {
    // With direct_names false the client gets no mapping for the public names, so a request
    // reaches the loopback server by way of the SOCKS proxy, whose targets lead there.
    return {.blocking = pool.get_executor(),
            .http = {.resolve = {},
                     .connect_to = direct_names ? server.connect_to() : std::vector<std::string>{},
                     .ca_file = server.ca_file()},
            .offsets = offsets,
            .clock = clock,
            .sleep =
                [this](std::chrono::milliseconds ms) {
                  // With the gate open, a wait of 10 ms moves the clock by 10 ms and costs about 1
                  // ms of real time. With it closed, the clock stands still and the caller simply
                  // polls again after a real millisecond. Set advance_when before run(), as this
                  // callback reads it without a lock.
                  if (released || (advance_when && advance_when())) {
                    clock->advance_ms(ms.count());
                    if (!pause_while_advancing) return;
                  }
                  std::this_thread::sleep_for(1ms);
                },
            .launcher = launcher,
            .machine = {.drive_root = dir.path() / "drive"}};
  }

  // The server takes its files from this directory, so the directory has to be built first and
  // removed last.
  test_support::TempDir dir;
  HttpsServer server{dir.path(), kNames};
  std::shared_ptr<net::ClockOffsets> offsets = std::make_shared<net::ClockOffsets>(clock);
  std::shared_ptr<platform::Launcher> launcher = std::make_shared<platform::Launcher>();
  std::function<bool()> advance_when;
  // Whether each step of the moving clock also lets a little real time pass. A test whose clock
  // runs through many polls of a tool that hangs turns it off: on a busy machine each real pause
  // lasts far longer than asked, and a thousand of them outrun the real limit.
  bool pause_while_advancing = true;
  // Set once a wait gave up: the blocking work's deadlines then pass, and `advance_when`, which may
  // look into the test's frame, is asked no more.
  std::atomic<bool> released{false};
  // Without this, blocking work could wait for good on a clock that stands still, and the pool's
  // destructor, which joins its threads, would never return.
  void on_give_up() override { released = true; }
  // Last, so its threads are joined before what they use goes.
  boost::asio::thread_pool pool{4};
};

TEST_F(ExitProbes, TheFirstUsableExitServiceAnswers) {
  struct Case {
    std::string_view name;
    std::optional<Route> first, second, third;  // none: 404
    std::optional<ExitAddress> answer;
    std::size_t asked;
  };
  // The body is valid JSON with a good address, so its size is the one reason left to turn it
  // down.
  const std::string big = R"({"ip":"203.0.113.7","pad":")" + std::string(65'536, 'x') + R"("})";
  const Route found(R"({"query":"198.51.100.9","countryCode":"SE"})");
  // The number in each case counts the services asked, including the one that answered. An answer
  // ends the search: "an array" is made good by the second service and stops at 2, while "not
  // JSON" meets a 404 there and goes on to 3.
  const Case cases[] = {
      {"ip and country_code",
       Route(R"({"ip":"203.0.113.7","country_code":"NL"})"),
       {},
       {},
       ExitAddress{"203.0.113.7", "nl"},
       1},
      {"query and countryCode",
       Route(R"({"query":"2001:db8::1","countryCode":"DE"})"),
       {},
       {},
       ExitAddress{"2001:db8::1", "de"},
       1},
      {"the address as written", Route(R"({"ip":"2001:DB8:0::1"})"), {}, {}, ExitAddress{"2001:DB8:0::1", {}}, 1},
      {"ip wins over query, countryCode over country_code",
       Route(R"({"query":"192.0.2.2","ip":"192.0.2.1","country_code":"FR","countryCode":"It"})"),
       {},
       {},
       ExitAddress{"192.0.2.1", "it"},
       1},
      {"an ip that is no text gives way to query",
       Route(R"({"ip":7,"query":"192.0.2.3","country_code":["x"]})"),
       {},
       {},
       ExitAddress{"192.0.2.3", {}},
       1},
      {"only ASCII letters are lowered",
       Route("{\"ip\":\"192.0.2.4\",\"countryCode\":\"\xC3\x89S\"}"),
       {},
       {},
       ExitAddress{"192.0.2.4", "\xC3\x89s"},
       1},
      {"an address that is a word",
       Route(R"({"ip":"word","country_code":"NL"})"),
       found,
       {},
       ExitAddress{"198.51.100.9", "se"},
       2},
      {"a 500 answer", Route(R"({"ip":"203.0.113.7"})", 500), found, {}, ExitAddress{"198.51.100.9", "se"}, 2},
      {"a body over 64 KiB", Route(big), found, {}, ExitAddress{"198.51.100.9", "se"}, 2},
      {"an array", Route("[]"), found, {}, ExitAddress{"198.51.100.9", "se"}, 2},
      {"not JSON", Route("<html>"), {}, found, ExitAddress{"198.51.100.9", "se"}, 3},
      {"no address member", Route(R"({"country_code":"NL"})"), {}, found, ExitAddress{"198.51.100.9", "se"}, 3},
      {"all three fail", Route("[]"), Route("{}", 503), Route(R"({"ip":"1.2.3"})"), std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route_for_host("ipwho.is", "/", c.first.value_or(Route("not found", 404)));
    server.route_for_host("api.ip.sb", "/geoip", c.second.value_or(Route("not found", 404)));
    server.route_for_host("ip-api.com", "/json/?fields=query,countryCode", c.third.value_or(Route("not found", 404)));
    // A new proxy for each case starts with an empty list of targets. The HTTPS server keeps its
    // requests over the whole test, so they are counted from a mark instead.
    Socks5Server socks(std::nullopt, server.socks_targets());
    const std::size_t before = server.requests().size();
    EXPECT_EQ(run(net::lookup_exit_ip(net::LocalProxy{.auth = std::nullopt, .socks_port = socks.port()}, env(false))),
              c.answer);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + c.asked);
    // The third service is asked over plain HTTP on port 80, which is why ALPN is checked just for
    // the requests that came over TLS.
    const std::vector<std::string> all_targets = {"ipwho.is:443", "api.ip.sb:443", "ip-api.com:80"};
    EXPECT_EQ(socks.targets_asked(), std::vector<std::string>(all_targets.begin(), all_targets.begin() + c.asked));
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("accept"), "application/json");
      EXPECT_TRUE(requests[i].header("user-agent").value_or("").starts_with("Q58VPN/"));
      if (requests[i].tls) EXPECT_EQ(requests[i].alpn_offered, std::vector<std::string>{"http/1.1"});
    }
  }
}

TEST_F(ExitProbes, EveryExitAnswerTeachesTheClock) {
  // The Date header reads as 784111777000 ms, and with the added half second as 784111777500. The
  // clock stands 3000 ms past that, so the offset is local time minus server time, positive when
  // the local clock is ahead. The header counts although the answer is a 500 with no address in
  // it.
  clock->set_now_ms(kNov1994 + 3000);
  server.route_for_host("ipwho.is", "/", Route("{}", 500).header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  server.route_for_host("api.ip.sb", "/geoip", Route("[]"));
  EXPECT_EQ(run(net::lookup_exit_ip(std::nullopt, env())), std::nullopt);
  EXPECT_EQ(offsets->recent(), 3000);
}

// The download's clock: the test's, noting the reads of the thread that downloads. That thread
// reads it first, for the budget, and then once as each wait for a chunk begins.
class ReaderClock final : public platform::Clock {
 public:
  explicit ReaderClock(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}
  std::int64_t now_ms() const override { return clock_->now_ms(); }
  std::int64_t since_boot_ms() const override { return clock_->since_boot_ms(); }
  std::int64_t monotonic_ms() const override {
    const std::int64_t now = clock_->monotonic_ms();
    std::lock_guard lock(mutex_);
    // The first thread to ask becomes the reader for good. Reads from other threads get the time
    // but are not counted, so nothing but the download may read this clock before it starts.
    if (!reader_) reader_ = std::this_thread::get_id();
    if (*reader_ == std::this_thread::get_id()) {
      ++reads_;
      last_ = now;
    }
    return now;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // When the last wait for a chunk began.
  std::int64_t last_read_ms() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
  // These are mutable because the clock's methods are const, yet a read has to be recorded.
  mutable std::mutex mutex_;
  mutable std::optional<std::thread::id> reader_;
  mutable int reads_ = 0;
  mutable std::int64_t last_ = 0;
};

class ProbeDownload : public ExitProbes {
 protected:
  DownloadVerdict download(std::chrono::milliseconds budget) {
    // This reads the plain clock and not the ReaderClock, as a read there would make the test's
    // thread the reader. Each download gets a new ReaderClock, so the count starts again from
    // zero.
    start_ms = clock->monotonic_ms();
    reader = std::make_shared<ReaderClock>(clock);
    net::ExitProbeEnv probe_env = env(false);
    probe_env.clock = reader;
    return run(
        net::probe_download(budget, net::LocalProxy{.auth = std::nullopt, .socks_port = socks.port()}, probe_env));
  }
  // The clock moves once the download has taken a chunk: its third read is the wait after one.
  void advance_after_a_chunk() {
    // Tests call this before download(), while reader is still null, so the lambda looks the
    // pointer up at each call and keeps the gate closed until there is one.
    advance_when = [this] { return reader && reader->reads() >= 3; };
  }
  std::int64_t elapsed_ms() const { return clock->monotonic_ms() - start_ms; }

  // The proxy is built from the base class's server, which exists before this member and outlives
  // it.
  Socks5Server socks{std::nullopt, server.socks_targets()};
  std::int64_t start_ms = 0;
  std::shared_ptr<ReaderClock> reader;
};

TEST_F(ProbeDownload, VerdictsOfTheAnswer) {
  struct Case {
    std::string_view name;
    Route route;
    DownloadVerdict verdict;
  };
  // The threshold is 49,152 body bytes, and reaching it exactly is enough. The 403 sends 60,000
  // bytes and still gives "other", so the status goes before the amount. No gate is set here and
  // the clock stands still, so the verdicts come from the answers and not from a deadline.
  const Case cases[] = {
      {"a 403", Route(std::string(60'000, 'x'), 403), DownloadVerdict::other},
      {"a 302 is no success either", Route::redirect("https://cdnjs.cloudflare.com/elsewhere"), DownloadVerdict::other},
      {"a body that ends at 40,000 bytes", Route(std::string(40'000, 'x')), DownloadVerdict::stalled},
      {"49,152 bytes", Route(std::string(49'152, 'x')), DownloadVerdict::ok},
      {"49,152 bytes in chunks", Route(std::string(49'152, 'x')).chunks(1000), DownloadVerdict::ok},
      // Nothing after the threshold is waited for: the rest never comes.
      {"enough and then silence", Route(std::string(200'000, 'x')).cut_after(49'152, Route::Cut::silence),
       DownloadVerdict::ok},
      {"an early end", Route(std::string(100'000, 'x')).cut_after(10'000, Route::Cut::close), DownloadVerdict::stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route_for_host("cdnjs.cloudflare.com", std::string(kProbeFile), c.route);
    // Requests add up over the cases, so the first one past this mark is the one this case made.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(download(12s), c.verdict);
    ASSERT_GT(server.requests().size(), before);
    EXPECT_EQ(server.requests()[before].target, kProbeFile);
  }
  EXPECT_TRUE(server.requests().back().header("user-agent").value_or("").starts_with("Q58VPN/"));
  EXPECT_EQ(server.requests().back().alpn_offered, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(socks.targets_asked().back(), "cdnjs.cloudflare.com:443");
}

TEST_F(ProbeDownload, TenKilobytesThenSilenceStallsFourSecondsLater) {
  server.route_for_host("cdnjs.cloudflare.com", std::string(kProbeFile),
                        Route(std::string(100'000, 'x')).cut_after(10'240, Route::Cut::silence));
  advance_after_a_chunk();
  // At 10,240 bytes the download is short of the threshold, and the 12 s budget is still far off
  // when the silence has lasted 4 s, so the silence decides.
  EXPECT_EQ(download(12s), DownloadVerdict::stalled);
  // Counted from the wait after the last chunk, however late the bytes came to curl.
  const std::int64_t stalled_for = clock->monotonic_ms() - reader->last_read_ms();
  // The upper bound leaves 100 ms for the polling step in which the download notices that the time
  // is up.
  EXPECT_GE(stalled_for, 4'000);
  EXPECT_LE(stalled_for, 4'100);
}

TEST_F(ProbeDownload, FlowingWhenTheBudgetEndsIsOk) {
  server.route_for_host("cdnjs.cloudflare.com", std::string(kProbeFile),
                        Route(std::string(100'000, 'x')).cut_after(10'240, Route::Cut::silence));
  advance_after_a_chunk();
  // The budget ends at 3 s, before silence has lasted the 4 s that make a stall. Bytes had come by
  // then, so the verdict is ok even with fewer than 49,152 of them.
  EXPECT_EQ(download(3s), DownloadVerdict::ok);
  EXPECT_GE(elapsed_ms(), 3'000);
  EXPECT_LT(elapsed_ms(), 4'000);
}

TEST_F(ProbeDownload, NoAnswerHeadBeforeTheBudgetEnds) {
  server.route_for_host("cdnjs.cloudflare.com", std::string(kProbeFile), Route().hang());
  // No chunk will ever come to open the usual gate, so the clock may run from the first wait. A
  // budget that ends with no answer at all is a stall, unlike one that ends after some bytes.
  advance_when = [] { return true; };
  EXPECT_EQ(download(2s), DownloadVerdict::stalled);
  EXPECT_GE(elapsed_ms(), 2'000);
}

TEST_F(ProbeDownload, ASendFailureStalls) {
  test_support::Socks5Server::Script refused;
  refused.reply_code = 5;  // connection refused
  // The proxy turns the connection down, so no request reaches the server. The verdict is
  // "stalled" and not "other", which stands for an answer with the wrong status.
  socks.script(refused);
  EXPECT_EQ(download(12s), DownloadVerdict::stalled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ExitProbes, DirectLookupsTakeTheFirstAddressOfTheFamily) {
  struct Case {
    std::string_view name;
    bool v6;
    std::optional<Route> first, second;  // none: 404
    std::optional<ip::Address> answer;
  };
  // The oversized body is 65,537 spaces and then a good address: trimming alone would make it
  // usable, so the size limit has to reject it. In "both fail" the first service gives an IPv4
  // address to an IPv6 question and the second a 404.
  const Case cases[] = {
      {"ipv4", false, Route("198.51.100.4\n"), {}, address("198.51.100.4")},
      {"trimmed", false, Route(" \t198.51.100.4\r\n"), {}, address("198.51.100.4")},
      {"ipv6", true, Route("2001:db8::1\n"), {}, address("2001:db8::1")},
      {"the status is not looked at", false, Route("198.51.100.4", 500), {}, address("198.51.100.4")},
      {"another family is no answer", false, Route("2001:db8::1"), Route("198.51.100.5"), address("198.51.100.5")},
      {"not an address", true, Route("<html>"), Route("2001:db8::5"), address("2001:db8::5")},
      {"a body over 64 KiB", false, Route(std::string(65'537, ' ') + "198.51.100.4"), Route("198.51.100.6"),
       address("198.51.100.6")},
      {"both fail", true, Route("198.51.100.4"), {}, std::nullopt},
  };
  // Proxies a client would take from the environment lead nowhere.
  test_support::EnvVar https_proxy("https_proxy", "http://127.0.0.1:1");
  test_support::EnvVar all_proxy("ALL_PROXY", "socks5h://127.0.0.1:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto services = net::leak_services(c.v6);
    const std::string hosts[2] = {c.v6 ? "api6.ipify.org" : "api4.ipify.org",
                                  c.v6 ? "ipv6.icanhazip.com" : "ipv4.icanhazip.com"};
    // The order matters as well as the names: the first service is asked first, and the second
    // when the first gives no usable address.
    EXPECT_EQ(services[0], "https://" + hosts[0] + "/");
    EXPECT_EQ(services[1], "https://" + hosts[1] + "/");
    server.route_for_host(hosts[0], "/", c.first.value_or(Route("not found", 404)));
    server.route_for_host(hosts[1], "/", c.second.value_or(Route("not found", 404)));
    const std::size_t before = server.requests().size();
    EXPECT_EQ(run(net::direct_public_ip(c.v6, env())), c.answer);
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) {
      // Direct lookups do not carry the program's own user agent, while the exit lookups and the
      // download do.
      EXPECT_FALSE(requests[i].header("user-agent").value_or("").contains("Q58VPN/"));
      EXPECT_EQ(requests[i].alpn_offered, std::vector<std::string>{"http/1.1"});
    }
  }
}

// curl.exe is the fake tool in the test drive's system directory.
class CurlLookups : public ExitProbes {
 protected:
  // The variable points the fake tool at a folder in the test's directory, from which it takes its
  // settings and where it records its runs. It is set before the tool is installed and stays set
  // for the whole test.
  CurlLookups() : platform_root_("Q58_PLATFORM_ROOT", (dir.path() / "platform").string()) { install(); }

  // Turns the Windows path into one below the test's drive folder. Overwriting is allowed, so a
  // test can call this again whether or not an earlier case removed the tool.
  void install(std::string_view system_dir = platform::kDefaultSystemDirectory) {
    const auto target =
        platform::native_path(dir.path() / "drive", platform::in_system_directory(system_dir, "curl.exe"));
    ASSERT_TRUE(target);
    std::filesystem::create_directories(target->parent_path());
    std::filesystem::copy_file(test_support::fake_tool_path(), *target,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void knobs(const nlohmann::json& curl) {
    std::filesystem::create_directories(dir.path() / "platform/fake-tool");
    // The stream is a temporary, closed at the end of this statement, so the settings are on disk
    // before a tool is started.
    std::ofstream(dir.path() / "platform/fake-tool/knobs.json") << nlohmann::json{{"curl.exe", curl}}.dump();
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir.path() / "platform/fake-tool/record.jsonl");
    // Lines that do not parse are left out instead of throwing: a test may read the file while a
    // tool is still writing to it. A file that is not there yet gives an empty list.
    for (std::string line; std::getline(in, line);)
      if (auto parsed = nlohmann::json::parse(line, nullptr, false); !parsed.is_discarded()) out.push_back(parsed);
    return out;
  }
  // The tool picks its text by the family flag it is given. The two texts need not fit their
  // flags, which is how a test makes curl answer with the wrong family.
  static nlohmann::json answers(std::string v4, std::string v6) {
    return {{"stdout", {{{"when", "-4"}, {"text", v4}}, {{"when", "-6"}, {"text", v6}}}}};
  }

  test_support::EnvVar platform_root_;
};

TEST_F(CurlLookups, CurlsArgumentsAndAnswer) {
  struct Case {
    std::string_view name;
    bool v6;
    nlohmann::json knobs;
    net::CurlLookup answer;
    std::size_t runs;
  };
  // An answer of {} means that curl ran but gave no usable address, which is not the same as
  // unavailable. It takes two runs, as the second service is asked after the first fails.
  const Case cases[] = {
      {"ipv4", false, answers("198.51.100.4\n", "2001:db8::1\n"), {.address = address("198.51.100.4")}, 1},
      {"ipv6", true, answers("198.51.100.4\n", "2001:db8::1\n"), {.address = address("2001:db8::1")}, 1},
      {"another family is no answer", false, answers("2001:db8::1", ""), {}, 2},
      {"no output", true, nlohmann::json::object(), {}, 2},
      {"a failing curl's output still counts",
       false,
       {{"exit_code", 7}, {"stdout", {{{"when", "-4"}, {"text", "198.51.100.4"}}}}},
       {.address = address("198.51.100.4")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool's record would otherwise carry over from case to case and spoil the count of runs.
    std::filesystem::remove(dir.path() / "platform/fake-tool/record.jsonl");
    knobs(c.knobs);
    EXPECT_EQ(run(net::curl_public_ip(c.v6, env())), c.answer);
    const auto runs = records();
    ASSERT_EQ(runs.size(), c.runs);
    const auto services = net::leak_services(c.v6);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::vector<std::string> args = runs[i]["args"];
      // curl obeys -q just as the first argument, where it keeps the user's curlrc from being
      // read. The "*" after --noproxy turns proxies off for all hosts, and -m 8 is curl's own
      // limit in seconds.
      EXPECT_EQ(args,
                (std::vector<std::string>{"-q", "-s", "--noproxy", "*", c.v6 ? "-6" : "-4", "-m", "8", services[i]}));
    }
  }
}

TEST_F(CurlLookups, AHangingCurlIsKilledAtTenSecondsAndTheNextServiceAsked) {
  // It even printed an address before hanging: an abandoned run tells nothing.
  knobs({{"hang", true}, {"stdout", {{{"when", "-4"}, {"text", "198.51.100.4"}}}}});
  const std::int64_t start = clock->monotonic_ms();
  // Each run's 10 s pass only once that run has started: the first before 10 s, the second after.
  // The record file is read again only when the runs seen so far no longer cover the clock: the
  // gate is asked at each of about a thousand polls, and a busy machine makes each read slow.
  std::int64_t started_runs = 0;
  advance_when = [&] {
    // The window is 0 below 10 s and 1 from there to 20 s, and the gate needs more runs than that:
    // one run lets the clock go to 10 s, two to 20 s. At 20 s the window is 2, and two runs no
    // longer open the gate.
    const std::int64_t window = (clock->monotonic_ms() - start) / 10'000;
    if (started_runs <= window) started_runs = static_cast<std::int64_t>(records().size());
    return started_runs > window;
  };
  pause_while_advancing = false;
  EXPECT_EQ(run(net::curl_public_ip(false, env())), net::CurlLookup{});
  const auto runs = records();
  ASSERT_EQ(runs.size(), 2u);
  // Two kills at 10 s each make 20 s. The extra second allows for polling steps and would not
  // cover a third run.
  EXPECT_GE(clock->monotonic_ms() - start, 20'000);
  EXPECT_LT(clock->monotonic_ms() - start, 21'000);
  // An abandoned tool must be dead by the time the lookup returns, not just ignored.
  for (const auto& r : runs) EXPECT_TRUE(process_gone(r["pid"].get<std::uint32_t>())) << r.dump();
}

TEST_F(CurlLookups, UnavailableWithoutCurlOrSystemDirectory) {
  struct Case {
    std::string_view name;
    std::string system_dir;
    bool remove_curl;
    bool unavailable;
  };
  // The cases build on each other: the curl.exe removed in the first stays away, so the answer in
  // the last can come just from the copy in the other system directory.
  const Case cases[] = {
      {"curl.exe missing", std::string(platform::kDefaultSystemDirectory), true, true},
      {"no system directory", "", false, true},
      {"a system directory of its own", R"(D:\OS\Sys)", false, false},
  };
  knobs(answers("198.51.100.4", "2001:db8::1"));
  install(R"(D:\OS\Sys)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_curl)
      std::filesystem::remove(*platform::native_path(dir.path() / "drive", R"(C:\Windows\System32\curl.exe)"));
    auto e = env();
    e.machine.system_directory = c.system_dir;
    const auto answer = run(net::curl_public_ip(false, e));
    EXPECT_EQ(answer.unavailable, c.unavailable);
    EXPECT_EQ(answer.address.has_value(), !c.unavailable);
  }
}

TEST_F(CurlLookups, LeakVerdicts) {
  struct Case {
    std::string_view name;
    std::optional<std::string> own_v4, own_v6;  // the direct services' answers; none: 404
    nlohmann::json curl;
    bool curl_missing;
    net::LeakResult result;
  };
  using Labels = std::vector<std::string>;
  // A label means that curl's address equals the program's own for that family. An empty list
  // means that the check was made and nothing matched, while nullopt means that it could not be
  // made: curl is missing, or neither own address is known. In "both equal" the IPv6 texts differ,
  // so addresses are compared and not their spelling.
  const Case cases[] = {
      {"curl missing", "198.51.100.4", "2001:db8::1", answers("198.51.100.4", "2001:db8::1"), true, std::nullopt},
      {"both own lookups fail", {}, {}, answers("198.51.100.4", "2001:db8::1"), false, std::nullopt},
      {"ipv4 equal, ipv6 not", "198.51.100.4", "2001:db8::1", answers("198.51.100.4", "2001:db8::2"), false,
       Labels{"ipv4"}},
      {"both equal", "198.51.100.4", "2001:db8::1", answers("198.51.100.4", "2001:db8:0::1"), false,
       Labels{"ipv4", "ipv6"}},
      {"none equal", "198.51.100.4", "2001:db8::1", answers("203.0.113.1", "2001:db8::2"), false, Labels{}},
      {"ipv6 equal only", "198.51.100.4", "2001:db8::1", answers("203.0.113.1", "2001:db8::1"), false, Labels{"ipv6"}},
      {"curl answers nothing", "198.51.100.4", {}, nlohmann::json::object(), false, Labels{}},
      {"one own lookup is enough", {}, "2001:db8::1", answers("198.51.100.4", "2001:db8::1"), false, Labels{"ipv6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have removed curl.exe, so it is put back before each one.
    install();
    if (c.curl_missing)
      std::filesystem::remove(*platform::native_path(dir.path() / "drive", R"(C:\Windows\System32\curl.exe)"));
    knobs(c.curl);
    // Both services of a family get the same answer, so it makes no difference which of them is
    // asked.
    for (const char* host : {"api4.ipify.org", "ipv4.icanhazip.com"})
      server.route_for_host(host, "/", c.own_v4 ? Route(*c.own_v4) : Route("not found", 404));
    for (const char* host : {"api6.ipify.org", "ipv6.icanhazip.com"})
      server.route_for_host(host, "/", c.own_v6 ? Route(*c.own_v6) : Route("not found", 404));
    EXPECT_EQ(run(net::detect_tunnel_leak(env())), c.result);
  }
}

TEST(ExitAddressReading, BodiesThatCarryNoAddress) {
  // The address has to fill the whole string: a trailing space, brackets or a zone suffix makes it
  // unusable. The direct lookups are more lenient here, as they trim white space around the body.
  for (const std::string_view body :
       {"", "null", "\"192.0.2.1\"", "{\"ip\":\"192.0.2.1\"", "{\"ip\":null}", "{\"ip\":\"192.0.2.1 \"}",
        "{\"ip\":\"[2001:db8::1]\"}", "{\"ip\":\"192.0.2.1%eth0\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(net::read_exit_address(body), std::nullopt);
  }
}

}  // namespace
