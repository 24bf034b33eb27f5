/*
 * Follows an engine's output from raw bytes to its effects. Bytes are cut into lines and cleaned;
 * a line may then be dropped, logged, recorded in the connection table with the program behind it,
 * or counted as a DNS failure that can lead to a request to switch servers. AccessFixture drives
 * the connection part with faked port owners and a manual clock, because cached lookups depend on
 * age. ReaderWorld adds an app state and a pipe for the real reader, and DnsWorld puts a connected
 * session on top. Two tests use real child processes instead of calling the handlers with prepared
 * text.
 */
#include "desktop/engine/engine_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/routing/dns.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/system/process.hpp"
#include "support/child_process.hpp"
#include "support/engine_env.hpp"
#include "support/eventually.hpp"
#include "support/poison.hpp"
#include "support/real_limit.hpp"

namespace {

using connection_table::RouteClass;
using engine::AccessLine;

// Shared sample: a loopback source on port 50000, which the fixtures give an owner, a TCP
// destination on port 443, and the tag "proxy" after the arrow.
constexpr std::string_view kAccess =
    "2024/01/01 10:00:00 from 127.0.0.1:50000 accepted tcp:192.0.2.10:443 [mixed-in >> proxy]";

// Port owners the test sets, counting how often each source is asked.
struct FakeSources {
  // Source port to process id.
  std::map<std::uint16_t, std::uint32_t> owners;
  // Process id to start time. A missing entry and a stored nullopt both read as "start time
  // unknown".
  std::map<std::uint32_t, std::optional<std::uint64_t>> starts;
  // Process id to image path; a missing entry plays a process whose image cannot be read.
  std::map<std::uint32_t, std::string> paths;
  int table_reads = 0;
  int path_reads = 0;

  // The callbacks capture this, so the FakeSources must stay in place and outlive them. In return,
  // a test can change the maps at any time and the next call sees it.
  engine::PortOwnerSources sources() {
    return {
        [this] {
          ++table_reads;
          std::vector<platform::TcpOwner> rows;
          for (const auto& [port, pid] : owners) rows.push_back({port, pid});
          return rows;
        },
        [this](std::uint32_t pid) { return starts.contains(pid) ? starts[pid] : std::nullopt; },
        [this](std::uint32_t pid) -> std::optional<std::string> {
          // Counted before the lookup, so failed reads show up too.
          ++path_reads;
          if (!paths.contains(pid)) return std::nullopt;
          return paths[pid];
        },
    };
  }
};

struct AccessFixture : ::testing::Test {
  FakeSources fake;
  // Declaration order matters: members are initialised from top to bottom, sources needs fake, and
  // context needs sources and clock.
  engine::PortOwnerSources sources = fake.sources();
  platform::ManualClock clock{1'700'000'000'000};
  engine::AccessContext context{sources, clock};
  connection_table::ConnectionTable table;

  std::vector<connection_table::ConnectionRow> rows() { return connection_table::rows_newest_first(table); }
  // Two levels of "nothing": an empty result means no verdict was noted for this host and port,
  // while a noted verdict can itself be empty. The value is copied out before the lock is
  // released.
  std::optional<connection_table::RouteVerdict> verdict(const std::string& host, std::uint16_t port) {
    auto held = table.routeVerdicts.lock();
    const auto it = held->find({host, port});
    if (it == held->end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace

TEST(AccessLines, ReadInTheirParts) {
  struct Case {
    std::string_view name;
    std::string_view line;
    AccessLine expected;
  };
  // The part before the host, such as "tcp:", may be absent: "x:1" is host x, port 1. The tag is
  // the trimmed text after the last arrow, or the whole bracket when there is no arrow. Square
  // brackets come off an IPv6 destination but stay in the source text, which is kept as written.
  const Case cases[] = {
      {"plain", kAccess, {"127.0.0.1:50000", 50000, "192.0.2.10", 443, "proxy"}},
      {"arrow",
       "t from 127.0.0.1:1 accepted tcp:example.com:80 [socks-in -> direct-out]",
       {"127.0.0.1:1", 1, "example.com", 80, "direct-out"}},
      {"IPv6 destination",
       "t from [::1]:7 accepted udp:[2001:db8::1]:53 [dns-in >> dns-out]",
       {"[::1]:7", 7, "2001:db8::1", 53, "dns-out"}},
      {"the last arrow counts", "t from 1.2.3.4:5 accepted x:1 [a >> b >> c ]", {"1.2.3.4:5", 5, "x", 1, "c"}},
      {"no bracket close", "t from 1.2.3.4:5 accepted x:+1 [a >> tail", {"1.2.3.4:5", 5, "x", 1, "tail"}},
      {"no arrow", "t from 1.2.3.4:5 accepted x:1 [ only ]", {"1.2.3.4:5", 5, "x", 1, "only"}},
      // An unreadable source port only rules attribution out.
      {"source without port", "t from unix accepted tcp:x:1 [a >> b]", {"unix", std::nullopt, "x", 1, "b"}},
      {"source port too big",
       "t from 1.2.3.4:70000 accepted tcp:x:1 [a >> b]",
       {"1.2.3.4:70000", std::nullopt, "x", 1, "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::parse_access_line(c.line), c.expected);
  }
}

TEST(AccessLines, OtherLinesAreNotAccessLines) {
  // Destination ports that are a name, above 65535 or empty refuse the whole line, unlike a bad
  // source port, because verdicts are keyed by host and port. The others lack the colon, lack the
  // bracket part, or have "from" after "accepted".
  const std::string_view refused[] = {
      "2024/01/01 10:00:00 from 127.0.0.1:50000 accepted tcp:192.0.2.10:https [mixed-in >> proxy]",
      "2024/01/01 10:00:00 from 127.0.0.1:50000 accepted tcp:192.0.2.10:70000 [mixed-in >> proxy]",
      "2024/01/01 10:00:00 from 127.0.0.1:50000 accepted tcp:192.0.2.10: [mixed-in >> proxy]",
      "2024/01/01 10:00:00 from 127.0.0.1:50000 accepted nocolon [mixed-in >> proxy]",
      "2024/01/01 10:00:00 from 127.0.0.1:50000 accepted tcp:192.0.2.10:443",
      "2024/01/01 10:00:00 accepted tcp:192.0.2.10:443 [mixed-in >> proxy] from 127.0.0.1:1",
      "[Info] app/dns: failed to retrieve response for example.com",
      "",
  };
  for (const std::string_view line : refused) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(engine::parse_access_line(line));
  }
}

TEST_F(AccessFixture, AnAttributedLineNamesTheProgramOwningTheSourcePort) {
  // The lookup goes from source port 50000 to process 4242, then to its path, of which only the
  // last part is shown. The backslash has to count as a separator for that.
  fake.owners[50000] = 4242;
  fake.paths[4242] = "C:\\Program Files\\Browser\\browser.exe";
  EXPECT_TRUE(engine::handle_access_line(table, kAccess, true, context));
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].host, "192.0.2.10");
  EXPECT_EQ(all[0].port, 443);
  EXPECT_EQ(all[0].route, RouteClass::proxy);
  EXPECT_EQ(all[0].process, "browser.exe");
  EXPECT_EQ(all[0].count, 1u);
  // The time is the fixture clock's, not the one written at the start of the line.
  EXPECT_EQ(all[0].lastSeen, 1'700'000'000'000);
  EXPECT_EQ(verdict("192.0.2.10", 443), RouteClass::proxy);
}

TEST_F(AccessFixture, WhoIsNamedAndWhenNobodyIs) {
  fake.owners[50000] = 4242;
  fake.paths[4242] = "/usr/bin/browser";
  struct Case {
    std::string_view name;
    std::string line;
    bool attribute;
    std::optional<std::string> process;
  };
  // Port 50000 has an owner throughout, so an empty name comes from a rule and not from a failed
  // lookup, except in the last case, which uses 50001. A source outside loopback may belong to
  // another machine, where the same port number says nothing about local programs. The port table
  // lists TCP owners, so a UDP line could match an unrelated socket. The probe inbound gets its
  // fixed name even with attribution off.
  const Case cases[] = {
      {"own probes", "t from 127.0.0.1:50000 accepted tcp:192.0.2.10:443 [probe-in >> proxy]", false, "Q58 VPN"},
      {"attribution off", std::string(kAccess), false, std::nullopt},
      {"source outside loopback", "t from 192.0.2.5:50000 accepted tcp:192.0.2.10:443 [mixed-in >> proxy]", true,
       std::nullopt},
      {"loopback range", "t from 127.1.2.3:50000 accepted tcp:192.0.2.10:443 [mixed-in >> proxy]", true, "browser"},
      {"IPv6 loopback", "t from tcp:[::1]:50000 accepted tcp:192.0.2.10:443 [mixed-in >> proxy]", true, "browser"},
      {"udp is never attributed", "t from 127.0.0.1:50000 accepted udp:192.0.2.10:443 [mixed-in >> proxy]", true,
       std::nullopt},
      {"port nobody holds", "t from 127.0.0.1:50001 accepted tcp:192.0.2.10:443 [mixed-in >> proxy]", true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one row per case, so all[0] belongs to the line just handled.
    connection_table::clear_rows(table);
    // Moves past the 500 ms snapshot age, so no case leans on a snapshot taken by an earlier one.
    clock.advance_ms(1000);
    EXPECT_TRUE(engine::handle_access_line(table, c.line, c.attribute, context));
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].process, c.process);
  }
}

TEST_F(AccessFixture, DnsTagsAndAFeedingTunFrontOnlyNoteTheVerdict) {
  EXPECT_TRUE(engine::handle_access_line(table, "t from 127.0.0.1:5 accepted udp:[2001:db8::1]:53 [dns-in >> dns-out]",
                                         true, context));
  // in_place builds a verdict that is present but empty. A bare nullopt would instead mean that
  // nothing was noted, and the check would miss the difference.
  EXPECT_EQ(verdict("2001:db8::1", 53), std::optional<connection_table::RouteVerdict>(std::in_place, std::nullopt));
  EXPECT_TRUE(rows().empty());

  // With this flag set, a line still updates the verdict but adds no row.
  table.tunFrontFeeds = true;
  EXPECT_TRUE(
      engine::handle_access_line(table, "t from 127.0.0.1:5 accepted tcp:example.com:80 [a -> DIRECT]", true, context));
  EXPECT_EQ(verdict("example.com", 80), RouteClass::direct);
  EXPECT_TRUE(rows().empty());
  // Both lines asked for attribution, but without a row to name there is no reason to read the
  // port table.
  EXPECT_EQ(fake.table_reads, 0);
}

TEST_F(AccessFixture, ThePortSnapshotIsTakenAgainOnlyWhenOldEnough) {
  fake.owners[50000] = 1;
  fake.paths[1] = "/bin/one";
  // Calls the lookup directly, so table_reads shows whether this one call took a new snapshot.
  const auto seen = [&](std::uint16_t port) { return engine::attribute_local_port(table, port, context); };
  EXPECT_EQ(seen(50000), "one");
  EXPECT_EQ(fake.table_reads, 1);
  // A port in the snapshot: a new one only at 500 ms.
  clock.advance_ms(499);
  EXPECT_EQ(seen(50000), "one");
  EXPECT_EQ(fake.table_reads, 1);
  clock.advance_ms(1);
  EXPECT_EQ(seen(50000), "one");
  EXPECT_EQ(fake.table_reads, 2);
  // A port missing from it: a new one already at 100 ms.
  clock.advance_ms(99);
  // The snapshot is 99 ms old here, so the missing port is answered from it without a new read.
  EXPECT_EQ(seen(50001), std::nullopt);
  EXPECT_EQ(fake.table_reads, 2);
  // Added after the snapshot, so the port can be found only once the table is read again, at
  // exactly 100 ms.
  fake.owners[50001] = 1;
  clock.advance_ms(1);
  EXPECT_EQ(seen(50001), "one");
  EXPECT_EQ(fake.table_reads, 3);
  // The name was read once for the one process.
  EXPECT_EQ(fake.path_reads, 1);
}

TEST_F(AccessFixture, AReusedProcessIdIsNamedAgain) {
  fake.owners[50000] = 7;
  fake.starts[7] = 100;
  fake.paths[7] = "/bin/first";
  EXPECT_EQ(engine::attribute_local_port(table, 50000, context), "first");
  // The process id stays 7 and the clock stands still, so only the new start time can tell the
  // cache that this is another program.
  fake.starts[7] = 200;
  fake.paths[7] = "/bin/second";
  EXPECT_EQ(engine::attribute_local_port(table, 50000, context), "second");
  // No start time at all is a key of its own too.
  fake.starts[7] = std::nullopt;
  fake.paths[7] = "/bin/third";
  EXPECT_EQ(engine::attribute_local_port(table, 50000, context), "third");
  EXPECT_EQ(engine::attribute_local_port(table, 50000, context), "third");
  // Four lookups, three reads: the second "third" came from the cache, although its start time is
  // unknown.
  EXPECT_EQ(fake.path_reads, 3);
  // A process whose image cannot be read has no name, and nothing is kept for it.
  fake.paths.erase(7);
  // A start time not used before, so no cached name can hide the failed read.
  fake.starts[7] = 300;
  EXPECT_EQ(engine::attribute_local_port(table, 50000, context), std::nullopt);
}

TEST_F(AccessFixture, TheNameCacheIsEmptiedAboveItsLimitAtTheNextSnapshot) {
  // Each round brings a new port and a new process and adds one name. The 500 ms step makes the
  // snapshot old enough to be read again, so the new port is found.
  for (std::uint32_t pid = 1; pid <= 513; ++pid) {
    fake.owners[static_cast<std::uint16_t>(10000 + pid)] = pid;
    fake.paths[pid] = fmt::format("/bin/p{}", pid);
    ASSERT_TRUE(engine::attribute_local_port(table, static_cast<std::uint16_t>(10000 + pid), context));
    clock.advance_ms(500);
  }
  // The last round's snapshot saw 512 names and kept them; the 513th was added after it. Adding a
  // name does not empty the cache, only a snapshot does.
  EXPECT_EQ(table.attribution.lock()->names.size(), 513u);
  clock.advance_ms(500);
  EXPECT_EQ(engine::attribute_local_port(table, 10001, context), "p1");
  // This snapshot saw 513 names and dropped them all, not just the oldest; then p1 was read and
  // stored again.
  EXPECT_EQ(table.attribution.lock()->names.size(), 1u);
}

TEST_F(AccessFixture, APoisonedCacheStillRecordsTheRowWithoutAProgram) {
  fake.owners[50000] = 1;
  fake.paths[1] = "/bin/one";
  // Spoils only the attribution lock. Losing the program's name must not cost the connection its
  // row.
  test_support::fail_while_holding(table.attribution);
  EXPECT_TRUE(engine::handle_access_line(table, kAccess, true, context));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].process, std::nullopt);
}

// A real program holding a real loopback connection is found through the system's tables.
TEST(PortAttribution, FindsTheChildHoldingALoopbackConnection) {
  // SOCK_CLOEXEC keeps the listener out of the child, so the child holds just its own end of the
  // connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // addr asked for port 0, so bind picked a free port and getsockname wrote it back.
  const int port = ntohs(addr.sin_port);

  // bash opens the connection and becomes sleep, which then holds it.
  test_support::ChildProcess child("/bin/bash",
                                   {"-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; exec sleep 30", port)});
  ASSERT_NE(child.pid(), 0u);
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  // Blocks until bash has connected; peer then holds the child's end, and its port is the one an
  // access line would give as the source.
  const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const std::uint16_t source_port = ntohs(peer.sin_port);

  std::optional<std::string> image;
  // exec keeps the process id but changes the image, so a name read too early would be bash's and
  // no longer match later.
  test_support::eventually([&] {  // until bash has become sleep
    image = platform::process_image_path(child.pid());
    return image && image->find("bash") == std::string::npos;
  });
  ASSERT_TRUE(image);
  // Taken from the running image instead of a fixed "sleep", because some systems provide that
  // command through a shared binary with another name. Without a slash, npos + 1 is 0 and the
  // whole text is kept.
  const std::string expected = image->substr(image->rfind('/') + 1);

  const auto sources = engine::system_port_owner_sources();
  platform::ManualClock clock;
  const engine::AccessContext context{*sources, clock};
  connection_table::ConnectionTable table;
  const std::string line =
      fmt::format("2024/01/01 10:00:00 from 127.0.0.1:{} accepted tcp:192.0.2.10:443 [mixed-in >> proxy]", source_port);
  EXPECT_TRUE(engine::handle_access_line(table, line, true, context));
  const auto rows = connection_table::rows_newest_first(table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].process, expected);
  ::close(accepted);
  ::close(listener);
}

TEST(TcpTable, RowsOfEveryStateAndMalformedOnesSkipped) {
  // Ports are hexadecimal: C350 is 50000, 0050 is 80 and 0051 is 81. Row 2 has a port that is not
  // hexadecimal, row 3 one that does not fit in 16 bits, and row 5 too few columns.
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C350 0A00020C:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 12345 1\n"
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1\n"
      "   2: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   3: 0100007F:1FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   4: 0100007F:0051 00000000:0000 06 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
      "   5: short row\n";
  // The state column does not filter anything, and a row with inode 0 is kept as well.
  EXPECT_EQ(platform::parse_tcp_rows(text), (std::vector<platform::TcpRow>{{50000, 12345}, {80, 777}, {81, 0}}));
  EXPECT_TRUE(platform::parse_tcp_rows("").empty());
}

TEST(OutputLines, SplitAndCleaned) {
  std::string buffer = "one\r\ntwo\n\nthr";
  // The carriage return stays for clean_line to remove, the empty line is still returned, and the
  // unfinished "thr" remains in the buffer for the next bytes.
  EXPECT_EQ(engine::take_lines(buffer), (std::vector<std::string>{"one\r", "two", ""}));
  EXPECT_EQ(buffer, "thr");
  // An engine that never ends its line: pieces of the cap come off, the rest waits for more.
  const std::size_t cap = engine::kMaxLineBytes;
  buffer = std::string(2 * cap + 5, 'x');
  // 2 * cap + 5 bytes give two full pieces and leave five, so a line without an end cannot make
  // the buffer grow without limit.
  EXPECT_EQ(engine::take_lines(buffer), (std::vector<std::string>{std::string(cap, 'x'), std::string(cap, 'x')}));
  EXPECT_EQ(buffer, "xxxxx");
  buffer = std::string(cap, 'y') + "\n" + std::string(cap + 1, 'z') + "\nend";
  // A line of exactly cap bytes gives one piece and no empty one after it; one byte more gives a
  // full piece and "z".
  EXPECT_EQ(engine::take_lines(buffer), (std::vector<std::string>{std::string(cap, 'y'), std::string(cap, 'z'), "z"}));
  EXPECT_EQ(buffer, "end");
  EXPECT_EQ(engine::clean_line("one\r"), "one");
  EXPECT_EQ(engine::clean_line("tab\t \u00a0"), "tab");
  // The byte 0xFF cannot occur in UTF-8. It is replaced, not dropped, and the text around it
  // survives.
  EXPECT_EQ(engine::clean_line("bad \xff byte"), "bad \uFFFD byte");
  EXPECT_EQ(engine::clean_line(" \r"), "");
}

namespace {

// The state the readers write into, with a manual clock and recorded switch requests.
struct ReaderWorld {
  // Members are initialised before this body runs, so fake and switches are ready although they
  // are declared further down. The stored callbacks point into this object, so it must not be
  // copied or moved.
  ReaderWorld() {
    state->runtime = std::make_shared<state::RuntimeState>(clock);
    state->port_owner_sources = std::make_shared<engine::PortOwnerSources>(fake.sources());
    state->dns_switch_handler = [this](const state::DnsSwitchRequest& r) { switches.push_back(r); };
  }

  std::vector<std::string> lines_of(std::string_view source) {
    std::vector<std::string> out;
    for (const auto& e : *state->runtime->log_ring.lock())
      if (e.source == source) out.push_back(e.text);
    return out;
  }

  // Runs the real reader over a pipe holding `bytes`, until the pipe's end.
  void read_all(std::string_view name, std::string_view bytes) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Writes from a thread of its own because a pipe holds a limited amount: with more bytes than
    // that and no reader yet, write would block for good. Closing the write end gives the reader
    // its end of file. The thread only views the caller's bytes, which is fine because it is
    // joined before read_all returns.
    std::thread writer([fd = fds[1], bytes] {
      // write may take fewer bytes than offered, so the loop goes on from where it stopped.
      for (std::size_t at = 0; at < bytes.size();) {
        const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    runtime::Runtime rt{1, 1};
    // The read end is handed to the reader; nothing in this method closes it.
    auto done = boost::asio::co_spawn(rt.executor(), engine::read_core_output(fds[0], state, std::string(name)),
                                      boost::asio::use_future);
    // EXPECT and not ASSERT: an early return would destroy a thread that has not been joined,
    // which ends the whole test program.
    EXPECT_EQ(done.wait_for(test_support::kRealLimit), std::future_status::ready);
    writer.join();
    rt.join();
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'735'732'800'000);
  FakeSources fake;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(program::system_app_parts());
  std::vector<state::DnsSwitchRequest> switches;
};

// The world is separate from the gtest fixture so that DnsWorld can extend it and tests can create
// a fresh one for each case.
struct ReaderFixture : ::testing::Test, ReaderWorld {};

}  // namespace

TEST_F(ReaderFixture, EachLineGoesWhereItBelongs) {
  // Must come back as one entry, so it also requires kMaxLineBytes to be at least 20000.
  const std::string long_line(20000, 'x');
  // Registered before the reader runs, so a wake-up raised by one of the lines is not missed.
  const auto [wake_id, wake] = state->tunnel_wakeup.listen();
  read_all("xray", std::string(kAccess) + "\n" +
                       "plain line\r\n"
                       "\n"
                       "   \n"
                       "broken \xc3( text\n"
                       "from 127.0.0.1:1 accepted tcp:192.0.2.10:https [a >> b]\n"
                       "2024/01/01 [Warning] failed to find an available destination\n" +
                       long_line + "\n" + "cut short");
  // The access line is absent because it went to the connection table, and the empty and blank
  // lines are dropped. The line with port "https" only resembles an access line and is logged as
  // ordinary text. "cut short" has no line end and is still delivered when the pipe ends.
  EXPECT_EQ(lines_of("xray"),
            (std::vector<std::string>{
                "plain line", "broken \uFFFD( text", "from 127.0.0.1:1 accepted tcp:192.0.2.10:https [a >> b]",
                "2024/01/01 [Warning] failed to find an available destination", long_line, "cut short"}));
  EXPECT_TRUE(wake->completed());
  const auto rows = connection_table::rows_newest_first(state->connection_table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, "192.0.2.10");
}

TEST_F(ReaderFixture, MihomoDebugChatterIsDroppedButNotSingBoxs) {
  const std::string text =
      "time=\"2024-01-01T10:00:00Z\" level=debug msg=\"dial\"\n"
      "time=\"2024-01-01T10:00:00Z\" level=trace msg=\"dial\"\n"
      "time=\"2024-01-01T10:00:00Z\" level=error msg=\"dial failed\"\n";
  const auto [wake_id, wake] = state->tunnel_wakeup.listen();
  // The same text goes through under both names, so only the engine's name can explain one logged
  // line here against three for sing-box.
  read_all("mihomo", text);
  read_all("sing-box", text);
  EXPECT_EQ(lines_of("mihomo"),
            (std::vector<std::string>{"time=\"2024-01-01T10:00:00Z\" level=error msg=\"dial failed\""}));
  EXPECT_EQ(lines_of("sing-box").size(), 3u);
  // Access lines mean something only from xray.
  read_all("sing-box", std::string(kAccess) + "\n");
  EXPECT_EQ(lines_of("sing-box").back(), kAccess);
  EXPECT_FALSE(wake->completed());
  // The wake-up did not happen, so the listener is still registered and is taken out by its id.
  state->tunnel_wakeup.forget(wake_id);
}

TEST(ReaderOverEngine, TheFakeEnginesAccessLinesFillTheTableAndStayOutOfTheLog) {
  test_support::EngineEnv env;
  env.cores.install("xray");
  // One text goes to each output stream, so the test also covers that both streams are read.
  env.cores.knobs("xray", {{"lines",
                            {{{"after_ms", 0}, {"stream", "out"}, {"text", std::string(kAccess)}},
                             {{"after_ms", 5}, {"stream", "err"}, {"text", "after the access line"}}}}});
  auto started = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
  ASSERT_TRUE(started);
  // Waits for both effects, because the texts arrive on different streams and seeing one does not
  // prove the other was handled.
  ASSERT_TRUE(env.eventually([&] {
    const auto lines = env.lines_of("xray");
    return std::ranges::find(lines, "after the access line") != lines.end() &&
           !connection_table::rows_newest_first(env.state->connection_table).empty();
  }));
  for (const auto& line : env.lines_of("xray")) EXPECT_EQ(line.find(" accepted "), std::string::npos);
  EXPECT_EQ(connection_table::rows_newest_first(env.state->connection_table)[0].host, "192.0.2.10");
  engine::request_stop(*started);
}

namespace {

constexpr std::string_view kRemote = "https://1.1.1.1/dns-query";

// Only the domain and the server vary. The quoted server decides which side a failure is counted
// against.
std::string dns_failure_line(std::string_view domain, std::string_view server = kRemote) {
  return fmt::format(
      "2025/01/01 12:00:00 [Info] app/dns: failed to retrieve response for {} > Post \"{}\": context deadline "
      "exceeded",
      domain, server);
}

// A running xray session with its servers, status connected.
struct DnsWorld : ReaderWorld {
  DnsWorld() {
    // The default engine kind already counts as xray; the "not xray" case has to change it.
    session = std::make_shared<engine::EngineSession>();
    session->request.remote_dns = *dns::parse_dns_server(kRemote);
    session->request.direct_dns = *dns::parse_dns_server("77.88.8.8");
    // Comes back in the switch request and marks which session the counted failures belong to.
    session->generation = 5;
    set_session(session);
    set_status(connection_status::ConnectionState::connected, false);
  }
  void set_session(std::shared_ptr<engine::EngineSession> s) {
    auto engine = state->runtime->engine->try_lock_engine();
    // The engine gets a shared pointer to the same session the test keeps, so later edits through
    // the member session are seen by the code under test.
    if (engine) (*engine)->session = std::move(s);
  }
  void set_status(connection_status::ConnectionState status, bool probe_failed) {
    auto held = state->runtime->connection_status.write();
    held->status = status;
    held->probeFailed = probe_failed;
  }
  // Eight failures over three domains: enough for a side to count as failing.
  void burst(std::string_view server = kRemote) {
    const std::string_view domains[] = {"a.example.com", "b.example.org", "c.example.net"};
    // i % 3 spreads the eight failures as 3, 3 and 2 over the domains, and the 100 ms steps keep
    // them within one second.
    for (int i = 0; i < 8; ++i) {
      engine::handle_core_line(*state, "xray", dns_failure_line(domains[i % 3], server));
      clock->advance_ms(100);
    }
  }
  std::shared_ptr<engine::EngineSession> session;
};

struct DnsFixture : ::testing::Test, DnsWorld {};

}  // namespace

TEST_F(DnsFixture, ABurstOnTheRemoteServerStartsOneSwitch) {
  burst();
  ASSERT_EQ(switches.size(), 1u);
  // The request carries both servers as they were and the session's generation, 5; the final 0 is
  // the remote side.
  EXPECT_EQ(switches[0], (state::DnsSwitchRequest{session->request.remote_dns, session->request.direct_dns, 5, 3, 0}));
  // Each failure is logged all the same.
  EXPECT_EQ(lines_of("xray").size(), 8u);
}

TEST_F(DnsFixture, FailuresThatDoNotCount) {
  struct Case {
    std::string_view name;
    // Changes one condition of a world in which a burst would otherwise lead to a switch.
    std::function<void(DnsWorld&)> setup;
  };
  const Case cases[] = {
      {"connecting", [](DnsWorld& f) { f.set_status(connection_status::ConnectionState::connecting, false); }},
      {"probe failed", [](DnsWorld& f) { f.set_status(connection_status::ConnectionState::connected, true); }},
      {"automatic switch off", [](DnsWorld& f) { f.session->request.settings.dns.autoSwitch = false; }},
      {"not xray", [](DnsWorld& f) { f.session->kind = engine_types::EngineKind::sing_box; }},
      {"no session", [](DnsWorld& f) { f.set_session(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case, because the failure window and the recorded requests would carry over.
    DnsWorld f;
    c.setup(f);
    f.burst();
    EXPECT_TRUE(f.switches.empty());
    // The failures are not even stored, so they cannot add up to a switch once the condition
    // changes.
    EXPECT_TRUE(f.state->dns_watch.lock()->window.events.empty());
  }
}

TEST_F(DnsFixture, AFailureWhileAConnectHoldsTheEngineLockIsDropped) {
  {
    auto held = state->runtime->engine->try_lock_engine();
    ASSERT_TRUE(held);
    // Confirms the premise: a second attempt fails even on the same thread, so the burst below
    // cannot get the lock.
    EXPECT_FALSE(state->runtime->engine->try_lock_engine());
    // Runs on the thread that holds the lock, so handling a line must give up at once; waiting for
    // the lock would hang here.
    burst();
  }
  EXPECT_TRUE(switches.empty());
  EXPECT_TRUE(state->dns_watch.lock()->window.events.empty());
  // The lock is free again afterwards: counting resumes.
  burst();
  // Exactly one switch from eight new failures; the eight dropped ones left nothing behind.
  EXPECT_EQ(switches.size(), 1u);
}

TEST_F(DnsFixture, ANewGenerationEmptiesTheWindowFirst) {
  // Seven failures, one fewer than the burst that leads to a switch.
  for (int i = 0; i < 7; ++i)
    engine::handle_core_line(*state, "xray", dns_failure_line(fmt::format("n{}.example.com", i)));
  EXPECT_EQ(state->dns_watch.lock()->window.events.size(), 7u);
  session->generation = 6;
  // With the old window kept, this would be the eighth failure. The new generation clears the
  // window first, so it is the first one.
  engine::handle_core_line(*state, "xray", dns_failure_line("z.example.com"));
  EXPECT_TRUE(switches.empty());
  // Holds the watch lock until the test ends, so no further line may be handled below this point.
  const auto watch = state->dns_watch.lock();
  EXPECT_EQ(watch->generation, 6u);
  EXPECT_EQ(watch->window.events.size(), 1u);
}

TEST_F(DnsFixture, TheSideOfAFailure) {
  struct Case {
    std::string_view name;
    std::string remote;
    std::string direct;
    std::string failing;  // the server the line names; empty for none
    // 0 is the remote side and 1 the direct side; unset means that the failures must not lead to a
    // switch.
    std::optional<std::uint8_t> side;
  };
  // A failure that names no server can be placed only when exactly one side uses TCP. With both or
  // neither on TCP it could be either side, so it is not counted.
  const Case cases[] = {
      {"remote", std::string(kRemote), "77.88.8.8", std::string(kRemote), 0},
      {"direct", std::string(kRemote), "77.88.8.8", "77.88.8.8", 1},
      {"neither", std::string(kRemote), "77.88.8.8", "9.9.9.9", std::nullopt},
      // One address on both sides over UDP: the direct side is reached over TCP.
      {"shared address, TCP form", "1.1.1.1", "1.1.1.1", "tcp://1.1.1.1", 1},
      {"shared address, UDP form is the remote", "1.1.1.1", "1.1.1.1", "1.1.1.1", 0},
      {"unnamed, remote over TCP", "tcp://8.8.8.8", "77.88.8.8", "", 0},
      {"unnamed, direct over TCP", std::string(kRemote), "tcp://77.88.8.8", "", 1},
      {"unnamed, both over TCP", "tcp://8.8.8.8", "tcp://77.88.8.8", "", std::nullopt},
      {"unnamed, neither over TCP", std::string(kRemote), "77.88.8.8", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsWorld f;
    f.session->request.remote_dns = *dns::parse_dns_server(c.remote);
    f.session->request.direct_dns = *dns::parse_dns_server(c.direct);
    const std::string_view domains[] = {"a.example.com", "b.example.org", "c.example.net"};
    for (int i = 0; i < 8; ++i) {
      // Built by hand instead of from a log line, so that the server can be left out. The clock
      // does not move, so all eight failures share one time.
      const auto failure = dns_watch::DnsFailureLine{
          std::string(domains[i % 3]),
          c.failing.empty() ? std::nullopt : std::optional(*dns::parse_dns_server(c.failing))};
      engine::note_dns_failure(*f.state, failure);
    }
    if (!c.side) {
      EXPECT_TRUE(f.switches.empty());
      continue;
    }
    // ASSERT ends the test here, before switches[0] is read from an empty list.
    ASSERT_EQ(f.switches.size(), 1u);
    EXPECT_EQ(f.switches[0].side, *c.side);
  }
}

TEST_F(DnsFixture, WithPanelDnsOnlyCoveredDomainsOfTheDirectSideCount) {
  auto panel = std::make_shared<PanelConfig>();
  panel->dns = json::Value::object();
  // This outbound's server address makes a.example.com one of the covered names.
  panel->outbounds.push_back(
      json::Value::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example.com"}]}})"));
  session->request.node.panel = panel;
  session->routing_mode = options::RoutingMode::panel;
  // The rule "domain:example.org" covers names below it too, such as x.example.org and
  // y.example.org.
  session->request.fragment = options::FragmentRule{{"domain:example.org"}, "tlshello", "100-200", "10"};
  // The remote server no longer counts as itself under a panel DNS.
  burst();
  EXPECT_TRUE(switches.empty());
  // The direct server over UDP gets its TCP form beside it; only covered names count.
  const std::string_view names[] = {"a.example.com", "x.example.org", "y.example.org", "elsewhere.example.net"};
  // Twelve failures over four names are three each: nine on covered names, enough for a switch,
  // and three on elsewhere.example.net that do not count.
  for (int i = 0; i < 12; ++i)
    engine::note_dns_failure(*state, {std::string(names[i % 4]), *dns::parse_dns_server("tcp://77.88.8.8")});
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].side, 1);
}
