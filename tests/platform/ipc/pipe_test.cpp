#include "platform/ipc/pipe.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using platform::PipeStream;
using Status = PipeStream::LineStatus;

// Runs `task` to its end; its result need not be default-constructible.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(PipeName, MapsToOneSocketFileUnderTheRoot) {
  struct Case {
    std::string_view name;
    std::string_view pipe;
    std::string_view file;
  };
  const Case cases[] = {
      {"the service's pipe", R"(\\.\pipe\q58-vpn-service)", "q58-vpn-service"},
      // Pipe names ignore case, so both sides must land on one file.
      {"upper case", R"(\\.\PIPE\Q58-VPN-Service)", "q58-vpn-service"},
      {"no prefix", "plain", "plain"},
      // Nothing in the name may climb out of the folder.
      {"separators", R"(\\.\pipe\a/../b\c)", "a%2F..%2Fb%5Cc"},
      {"dot dot", R"(\\.\pipe\..)", "%2"},
      {"empty", R"(\\.\pipe\)", "%0"},
  };
  const std::filesystem::path root = "/r";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::pipe_socket_path(c.pipe, root), root / "pipes" / c.file);
  }
}

TEST(PipeConnect, MissingOrDeadServerIsFileNotFound) {
  test_support::TempDir dir;
  asio::io_context io;
  const auto socket = platform::pipe_socket_path(platform::kServicePipeName, dir.path());
  auto missing = run(io, platform::connect_pipe(socket));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), platform::windows_error(platform::kErrorFileNotFound));

  // A socket file whose listener is gone refuses: the same "not there".
  {
    auto listening = platform::listen_pipe(io.get_executor(), socket);
    ASSERT_TRUE(listening);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  auto refused = run(io, platform::connect_pipe(socket));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, platform::kErrorFileNotFound);

  auto too_long = run(io, platform::connect_pipe(dir.path() / std::string(200, 'x')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, static_cast<std::uint32_t>(ENAMETOOLONG));
}

TEST(PipeConnect, TheServerIsThisProcessAndAStaleFileIsReplaced) {
  test_support::TempDir dir;
  asio::io_context io;
  const auto socket = platform::pipe_socket_path(platform::kServicePipeName, dir.path());
  std::filesystem::create_directories(socket.parent_path());
  { std::ofstream(socket) << "stale"; }
  auto acceptor = platform::listen_pipe(io.get_executor(), socket);
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  auto client = run(io, platform::connect_pipe(socket));
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(platform::pipe_peer_pid(*client), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(platform::pipe_peer_uid(*client), static_cast<std::uint32_t>(::getuid()));
  // A socket that is not connected has no peer.
  platform::PipeSocket unconnected(io);
  EXPECT_EQ(platform::pipe_peer_pid(unconnected), 0u);
}

struct Pair {
  asio::io_context io;
  platform::PipeSocket client{io};
  platform::PipeSocket server{io};
  Pair() { asio::local::connect_pair(client, server); }
  void send(std::string_view bytes) { asio::write(server, asio::buffer(bytes.data(), bytes.size())); }
};

TEST(PipeStream, ReadsLinesAcrossAndWithinBufferFills) {
  Pair pair;
  // Two lines in one write, then a line longer than the 8,192-byte buffer.
  const std::string long_line = std::string(20'000, 'a') + "\n";
  pair.send("one\ntwo\n" + long_line + "tail");
  pair.server.shutdown(asio::socket_base::shutdown_send);
  PipeStream stream(std::move(pair.client));
  struct Expect {
    Status status;
    std::string bytes;
  };
  const Expect expected[] = {{Status::line, "one\n"},
                             {Status::line, "two\n"},
                             {Status::line, long_line},
                             // The last bytes before the end come as they are, without a line feed.
                             {Status::line, "tail"},
                             {Status::closed, ""},
                             {Status::closed, ""}};
  for (const Expect& e : expected) {
    auto got = run(pair.io, stream.read_line(1 << 20));
    EXPECT_EQ(got.status, e.status);
    EXPECT_EQ(got.bytes, e.bytes);
  }
}

TEST(PipeStream, ALineOverTheLimitIsTooLong) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::size_t limit;
    Status status;
  };
  // "abcd\n" is five bytes with its line feed.
  const Case cases[] = {{"fits exactly", "abcd\n", 5, Status::line},
                        {"one byte short", "abcd\n", 4, Status::too_long},
                        // Full without a line feed: no need to wait for more.
                        {"no line feed yet", "abcde", 5, Status::too_long}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.send(c.bytes);
    PipeStream stream(std::move(pair.client));
    EXPECT_EQ(run(pair.io, stream.read_line(c.limit)).status, c.status);
  }
}

TEST(PipeStream, WritesEverythingAndFailsOnAClosedPeer) {
  Pair pair;
  PipeStream stream(std::move(pair.client));
  const std::string big(200'000, 'z');
  auto reader = std::thread([&] {
    std::string got(big.size(), '\0');
    asio::read(pair.server, asio::buffer(got));
    EXPECT_EQ(got, big);
    pair.server.close();
  });
  EXPECT_FALSE(run(pair.io, stream.write_all(big)));
  reader.join();
  // The peer is gone: the write fails instead of raising SIGPIPE.
  std::error_code failed;
  for (int i = 0; i < 4 && !failed; ++i) failed = run(pair.io, stream.write_all("x\n"));
  EXPECT_TRUE(failed);
}

}  // namespace
