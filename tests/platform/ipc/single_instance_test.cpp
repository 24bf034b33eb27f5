/*
 * Checks that only one running instance owns a socket path and that later starts hand it their
 * arguments and folder. acquire_single_instance returns either an InstanceServer, which listens
 * until it is destroyed, or Forwarded once another instance has taken the message. A server passes
 * each start it accepts to a handler on its own thread, and Received collects them there for the
 * test to wait on. Raw sockets play stale, slow, malformed and foreign peers. The last tests cover
 * the private folder in which such a socket can live.
 */
#include "platform/ipc/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/bounded_read.hpp"
#include "support/env_var.hpp"
#include "support/real_limit.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::acquire_single_instance;
using platform::Forwarded;
using platform::InstanceServer;
using platform::SecondStart;
using test_support::TempDir;

// What the running instance was handed, as its server thread reports it.
class Received {
 public:
  // The handler keeps a pointer to this object, so it must outlive the server. The tests declare
  // it before the server, which is therefore destroyed first.
  platform::SecondStartHandler handler() {
    return [this](SecondStart start) {
      std::lock_guard lock(mutex_);
      starts_.push_back(std::move(start));
      changed_.notify_all();
    };
  }
  std::vector<SecondStart> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate also covers starts that arrived before the wait began. If the limit passes,
    // whatever has arrived is returned, so callers check the size themselves.
    changed_.wait_for(lock, test_support::kRealLimit, [&] { return starts_.size() >= count; });
    return starts_;
  }
  // Does not wait, so it suits checks that nothing more has arrived.
  std::vector<SecondStart> now() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  // Guards starts_, which the server's thread fills while the test's thread reads it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondStart> starts_;
};

// Limits a busy machine cannot spend: a test of a limit sets its own.
platform::InstanceOptions unhurried() {
  platform::InstanceOptions options;
  options.read_timeout = test_support::kRealLimit;
  options.ack_timeout = test_support::kRealLimit;
  return options;
}

// Returns null after recording a failure, since ASSERT macros cannot be used in a function that
// returns a value. Callers must check the pointer before going on.
std::unique_ptr<InstanceServer> become_server(const std::filesystem::path& path, Received& received,
                                              platform::InstanceOptions options = unhurried()) {
  auto role = acquire_single_instance(path, {}, received.handler(), options);
  if (!role) {
    ADD_FAILURE() << role.error().message;
    return nullptr;
  }
  if (!std::holds_alternative<std::unique_ptr<InstanceServer>>(*role)) {
    ADD_FAILURE() << "forwarded instead of listening";
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<InstanceServer>>(*role));
}

// True only if a running instance took the message. If this call became the server instead, that
// server ends with the local role on return, and the answer is false.
bool forwarded(const std::filesystem::path& path, const SecondStart& mine) {
  auto role = acquire_single_instance(path, mine, [](SecondStart) {}, unhurried());
  if (!role) ADD_FAILURE() << role.error().message;
  return role && std::holds_alternative<Forwarded>(*role);
}

// A socket file whose owner is gone: bound, never listening, closed.
bool leave_stale_socket(const std::filesystem::path& path) {
  // Closing a bound Unix socket does not remove its file, so the path stays behind and refuses
  // connections.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Connects without sending anything, so a test can write any bytes it likes. Returns -1 on
// failure; otherwise the caller closes the descriptor.
int connect_raw(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the running instance answered before it closed: its acknowledgement, or nothing.
std::string answer_before_close(int fd) {
  // Collects bytes until the peer closes. If poll fails or runs out, the marker "<no close>" is
  // added, so a server that merely stays silent is not mistaken for one that dropped the
  // connection.
  std::string answer;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(test_support::kRealLimit.count())) <= 0) return answer + "<no close>";
    char buffer[16];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly end. A negative result counts as closed too, since a peer that closes
    // with unread bytes can cause a reset.
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string header(std::uint32_t body_length) {
  std::string out = "Q58I";
  // The length goes out with its highest byte first, so 9 becomes 00 00 00 09 and the whole header
  // is eight bytes.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((body_length >> shift) & 0xff));
  return out;
}

// Reuses the header's number encoding by cutting off the four magic characters.
std::string u32(std::uint32_t value) { return header(value).substr(4); }

TEST(SingleInstance, SecondStartHandsItsArgumentsAndFolderToTheFirst) {
  TempDir dir;
  Received received;
  auto server = become_server(dir / "q58vpn.sock", received);
  ASSERT_TRUE(server);
  EXPECT_EQ(::access((dir / "q58vpn.sock").c_str(), F_OK), 0);

  // Empty, spaced, non-UTF-8 and embedded-zero arguments come through byte for byte.
  const SecondStart first{{"q58vpn://connect", "--connect", "", "with space", "\xff\xfe", std::string("a\0b", 3)},
                          "/home/someone/folder"};
  // No arguments and an empty folder still make a valid message, which must arrive as a start of
  // its own.
  const SecondStart second{{}, ""};
  EXPECT_TRUE(forwarded(dir / "q58vpn.sock", first));
  EXPECT_TRUE(forwarded(dir / "q58vpn.sock", second));
  const auto starts = received.wait_for(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], first);
  EXPECT_EQ(starts[1], second);
}

// The first half alone: with nobody listening (no file, or a stale one) it takes nothing, so the
// start that asked may still end before it becomes the running instance.
TEST(SingleInstance, ForwardingAloneTakesNothingWhenNoInstanceListens) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  // The result has three outcomes: an error, false when nobody listens, and true when the message
  // was taken. Hence the outer value is asserted before the inner one is read.
  auto none = platform::forward_to_running_instance(path, {{"a"}, "/"});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Not even the lock file appears, so a start that only asks leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(dir / "q58vpn.sock.lock"));

  ASSERT_TRUE(leave_stale_socket(path));
  auto stale = platform::forward_to_running_instance(path, {{"b"}, "/"});
  ASSERT_TRUE(stale) << stale.error().message;
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(std::filesystem::exists(path));  // left for the start that takes the socket

  Received received;
  auto server = become_server(path, received);
  ASSERT_TRUE(server);
  const SecondStart mine{{"q58vpn://connect"}, "/home/someone"};
  auto handed = platform::forward_to_running_instance(path, mine);
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_TRUE(*handed);
  EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{mine});
}

TEST(SingleInstance, TheSocketIsOnlyOurs) {
  TempDir dir;
  Received received;
  auto server = become_server(dir / "q58vpn.sock", received);
  ASSERT_TRUE(server);
  struct stat info{};
  // lstat looks at the entry itself, so a link that led to a socket would not pass.
  ASSERT_EQ(::lstat((dir / "q58vpn.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask covers the read, write and execute bits of group and others; all six must be clear.
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(SingleInstance, StaleSocketFileIsReplaced) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  ASSERT_TRUE(leave_stale_socket(path));
  ASSERT_TRUE(std::filesystem::exists(path));
  Received received;
  auto server = become_server(path, received);
  ASSERT_TRUE(server);
  EXPECT_TRUE(forwarded(path, {{"x"}, "/"}));
  EXPECT_EQ(received.wait_for(1).size(), 1u);
}

// Unlike a dead socket, a regular file at the path must lead to an error and keep its contents.
TEST(SingleInstance, SomethingElseAtTheSocketPathIsLeftAlone) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  std::ofstream(path) << "not a socket";
  auto role = acquire_single_instance(path, {}, [](SecondStart) {});
  EXPECT_FALSE(role);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");
}

TEST(SingleInstance, AnOverlongSocketPathIsRefused) {
  // The path has 5 + 200 + 5 = 210 characters, more than the 108 bytes Linux gives a socket
  // address. It must fail rather than be cut to some other name.
  const std::filesystem::path path = "/tmp/" + std::string(200, 'x') + ".sock";
  EXPECT_FALSE(acquire_single_instance(path, {}, [](SecondStart) {}));
}

TEST(SingleInstance, AfterTheServerEndsTheNextStartListens) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  auto server = become_server(path, received);
  ASSERT_TRUE(server);
  // A peer that is still connected does not hold the server's end.
  const int idle = connect_raw(path);
  ASSERT_GE(idle, 0);
  // The idle peer has sent nothing and the read limit is long, so this returns promptly only if
  // ending the server does not wait for open connections.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  ::close(idle);

  Received again;
  auto next = become_server(path, again);
  ASSERT_TRUE(next);
  EXPECT_TRUE(forwarded(path, {{"y"}, "/"}));
  EXPECT_EQ(again.wait_for(1).size(), 1u);
  // The first server's handler heard nothing: the idle peer was never a start, and the real one
  // reached the new server.
  EXPECT_TRUE(received.now().empty());
}

TEST(SingleInstance, SimultaneousStartsMakeOneServer) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    constexpr int kStarts = 8;
    Received received;
    // Holds the threads back until all eight exist, so that they race for the socket together.
    std::atomic<bool> go{false};
    std::atomic<int> servers{0}, forwards{0}, errors{0};
    // Keeps the winner's server alive until all threads have joined. If it ended inside its
    // thread, a later start could rightly become a second server. Each thread writes only its own
    // slot, so no lock is needed.
    std::vector<std::unique_ptr<InstanceServer>> kept(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto role = acquire_single_instance(path, {{std::to_string(i)}, "/"}, received.handler(), unhurried());
        if (!role)
          ++errors;
        else if (std::holds_alternative<Forwarded>(*role))
          ++forwards;
        else {
          ++servers;
          kept[i] = std::move(std::get<std::unique_ptr<InstanceServer>>(*role));
        }
      });
    go = true;
    for (auto& start : starts) start.join();
    EXPECT_EQ(servers.load(), 1);
    EXPECT_EQ(forwards.load(), kStarts - 1);
    EXPECT_EQ(errors.load(), 0);
    // Every losing start must also have been heard: with eight starts and one server, seven
    // messages.
    EXPECT_EQ(received.wait_for(kStarts - 1).size(), static_cast<std::size_t>(kStarts - 1));
  }
}

TEST(SingleInstance, HostileMessagesAreDroppedWithoutAnAnswer) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  auto server = become_server(path, received);
  ASSERT_TRUE(server);

  // A well-formed message from which the wrong-magic and truncated rows are cut, so each differs
  // from a good one in a single respect.
  const std::string valid = platform::encode_second_start({{"q58vpn://toggle"}, "/w"});
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // As the rows build it, a body is an argument count, the arguments each after its length, then
  // the folder after its length. The trailing row announces 4 + 4 + 1 = 9 bytes, one more than an
  // empty start needs. The length 0xffffffff plus the 8 header bytes would wrap to 7 in 32 bits.
  // The garbage row gives its size because it begins with a zero byte.
  const Case cases[] = {
      {.name = "nothing", .bytes = ""},
      {.name = "short header", .bytes = "Q58"},
      {.name = "wrong magic", .bytes = "HTTP" + valid.substr(4)},
      {.name = "empty body", .bytes = header(0)},
      // Announced beyond the limit: dropped on the header, the rest never read.
      {.name = "oversized", .bytes = header(platform::kMaxSecondStartBytes + 1) + std::string(4096, 'a')},
      {.name = "largest length", .bytes = header(0xffffffff) + u32(1)},
      {.name = "truncated body", .bytes = valid.substr(0, valid.size() - 3)},
      // A count that the body cannot hold must not make the reader reserve for it.
      {.name = "count beyond body", .bytes = header(8) + u32(0x7fffffff) + u32(0)},
      {.name = "argument beyond body", .bytes = header(12) + u32(1) + u32(100) + u32(0)},
      {.name = "no folder", .bytes = header(4) + u32(0)},
      {.name = "trailing bytes", .bytes = header(9) + u32(0) + u32(0) + "x"},
      {.name = "garbage", .bytes = std::string("\x00\xff\x10 random bytes \x7f", 18)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_raw(path);
    ASSERT_GE(fd, 0);
    ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The sending side was shut down above, so a short message meets its end at once instead of
    // waiting for the read limit. The connection must then close without "ok".
    EXPECT_EQ(answer_before_close(fd), "");
    ::close(fd);
  }
  // The server still hears a real second start, and only that one.
  EXPECT_TRUE(forwarded(path, {{"q58vpn://toggle"}, "/w"}));
  received.wait_for(1);
  // Leaves time for a wrongly accepted message to surface before the count is taken.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(received.now().size(), 1u);
  EXPECT_EQ(received.now()[0], (SecondStart{{"q58vpn://toggle"}, "/w"}));
}

TEST(SingleInstance, AnswerIsSentForAMessageInPieces) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  auto server = become_server(path, received);
  ASSERT_TRUE(server);
  const std::string valid = platform::encode_second_start({{"a", "b"}, "/c"});
  const int fd = connect_raw(path);
  ASSERT_GE(fd, 0);
  // One byte at a time splits the header and every length field, so the server must gather partial
  // reads.
  for (char byte : valid) {
    ::send(fd, &byte, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(2ms);
  }
  // The sending side is still open here, so the server must recognise the end of the message by
  // its announced length and not by the end of the stream.
  EXPECT_EQ(answer_before_close(fd), "ok");
  ::close(fd);
  ASSERT_EQ(received.wait_for(1).size(), 1u);
  EXPECT_EQ(received.now()[0], (SecondStart{{"a", "b"}, "/c"}));
}

TEST(SingleInstance, ArgumentsBeyondTheLimitAreNotHandedOver) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  auto server = become_server(path, received);
  ASSERT_TRUE(server);
  // The argument alone is as long as the whole limit, so the folder already puts the message over
  // it. The start must report an error and neither forward a shortened message nor become a
  // server.
  auto role =
      acquire_single_instance(path, {{std::string(platform::kMaxSecondStartBytes, 'x')}, "/"}, [](SecondStart) {});
  EXPECT_FALSE(role);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received.now().empty());
}

TEST(SingleInstance, ASlowPeerDoesNotHoldOtherStarts) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  platform::InstanceOptions patient;
  // Within these ten minutes the slow peer is not dropped, so the other start can only get through
  // while that connection is still open.
  patient.read_timeout = 10min;
  auto server = become_server(path, received, patient);
  ASSERT_TRUE(server);
  const int slow = connect_raw(path);
  ASSERT_GE(slow, 0);
  ::send(slow, "Q58", 3, MSG_NOSIGNAL);
  // Were the slow peer served first, this start would miss its acknowledgement.
  platform::InstanceOptions hurried;
  hurried.ack_timeout = test_support::kRealLimit;
  auto role = acquire_single_instance(path, {{"fast"}, "/"}, [](SecondStart) {}, hurried);
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*role));
  // Just the fast start is counted, since the slow peer never completed its header.
  EXPECT_EQ(received.wait_for(1).size(), 1u);
  ::close(slow);
}

TEST(SingleInstance, APeerThatStallsIsDroppedAfterTheTimeOut) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  platform::InstanceOptions options;
  // Short, because this test has to wait until the limit has passed.
  options.read_timeout = 200ms;
  auto server = become_server(path, received, options);
  ASSERT_TRUE(server);
  const int slow = connect_raw(path);
  ASSERT_GE(slow, 0);
  // Ten bytes are the full eight-byte header and two bytes of the body. The server knows how much
  // is missing and, with the connection left open, only its time limit can end the wait.
  const std::string valid = platform::encode_second_start({{"late"}, "/"});
  ::send(slow, valid.data(), 10, MSG_NOSIGNAL);
  // An empty answer means closed without acknowledgement; a server that kept waiting would give
  // "<no close>" instead.
  EXPECT_EQ(answer_before_close(slow), "");
  ::close(slow);
  EXPECT_TRUE(received.now().empty());
}

// An instance that no longer accepts (frozen, or its server thread gone) with a full listen
// queue: the start gives up instead of waiting in connect forever with the lock held.
TEST(SingleInstance, AFullListenQueueDoesNotHoldAStartForever) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  // This listener never accepts, which stands for an instance that is alive but stuck.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // With a backlog of 0 one waiting connection fills the queue.
  const int waiting = connect_raw(path);
  ASSERT_GE(waiting, 0);
  platform::InstanceOptions options;
  // Must also bound the connect itself, since the start does not get as far as waiting for an
  // acknowledgement.
  options.ack_timeout = 100ms;
  // Runs on another thread so that the test can watch the time and step in if the start hangs.
  auto start = std::async(std::launch::async, [&] {
    return acquire_single_instance(path, {{"late"}, "/"}, [](SecondStart) {}, options);
  });
  // Recorded before the listener is closed, because after that even a stuck start ends and would
  // look as if it had given up by itself.
  const bool gave_up = start.wait_for(test_support::kRealLimit) == std::future_status::ready;
  // Closing the listener frees a start that is still stuck, so the test ends either way.
  ::close(listener);
  auto role = start.get();
  EXPECT_TRUE(gave_up);
  // Giving up is an error. The start must not take over the path, since an owner still exists.
  EXPECT_FALSE(role);
  ::close(waiting);
}

TEST(SingleInstance, APeerOfAnotherUserIsRefused) {
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  platform::InstanceOptions options;
  // The server accepts peers of this user id only. One above our own makes the test's process a
  // stranger, so the refusal can be tried without root.
  options.peer_uid = ::geteuid() + 1;
  auto server = become_server(path, received, options);
  ASSERT_TRUE(server);
  auto role = acquire_single_instance(path, {{"q58vpn://connect"}, "/"}, [](SecondStart) {});
  // A refused start gets an error; it is neither counted as forwarded nor turned into a server.
  EXPECT_FALSE(role);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received.now().empty());
}

// The real credentials check: a child that is another user connects. Needs root to change user.
TEST(SingleInstance, AProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  TempDir dir;
  const auto path = dir / "q58vpn.sock";
  Received received;
  auto server = become_server(path, received);
  ASSERT_TRUE(server);
  // Let the other user reach the socket, so the refusal can only come from the check.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  // The message and the address are built before the fork, because the child of a process with
  // several threads must not allocate memory.
  const std::string message = platform::encode_second_start({{"q58vpn://disconnect"}, "/"});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, since a process that has given up root may no longer
  // change its group. The child leaves through _exit, so it does not run the parent's destructors
  // and remove the shared temporary folder.
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    // A server that neither answers nor closes must not hold the child, nor the test's wait for it.
    test_support::limit_receives(fd);
    char answer[4];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    // Must come before the check for got <= 0, which would count a receive that timed out as a
    // refusal.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ::_exit(13);
    ::_exit(got <= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code is meaningful only if the child ended by itself and not through a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no user change, 11: no connection, 12: acknowledged, 13: neither refused nor answered in time";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received.now().empty());
}

TEST(PrivateDir, OnlyAFolderOfOursClosedToOthersIsAccepted) {
  TempDir dir;
  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  // Leads to the folder that is accepted under its own name, so the refusal can only be due to the
  // link.
  std::filesystem::create_directory_symlink(dir / "private", dir / "link");
  // Given the mode of a private folder, so that only its type can be the reason for refusing it.
  std::ofstream(dir / "file") << "x";
  ::chmod((dir / "file").c_str(), 0700);

  struct Case {
    std::string_view name;
    std::string folder;
    bool create;
    bool accepted;
  };
  const Case cases[] = {
      {.name = "private", .folder = "private", .create = false, .accepted = true},
      {.name = "missing, made", .folder = "new", .create = true, .accepted = true},
      {.name = "missing, not made", .folder = "absent", .create = false, .accepted = false},
      // Not made private behind the owner's back: refused, and left as it is.
      {.name = "open to others", .folder = "open", .create = true, .accepted = false},
      // A link could point anywhere another user chose.
      {.name = "symbolic link", .folder = "link", .create = true, .accepted = false},
      {.name = "a file", .folder = "file", .create = true, .accepted = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The create flag helps only when nothing exists at the path; it does not make an unsuitable
    // entry acceptable.
    EXPECT_EQ(platform::ensure_private_dir(dir / c.folder, c.create).has_value(), c.accepted);
  }
  struct stat info{};
  ASSERT_EQ(::lstat((dir / "new").c_str(), &info), 0);
  // The mask includes the special bits, so the new folder must have exactly mode 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((dir / "open").c_str(), &info), 0);
  // The refused folder keeps the mode it was given above, although creation was allowed.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(PrivateDir, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir dir;
  std::filesystem::create_directory(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0700);
  // The mode stays 0700, so the owner is the only thing wrong with the folder.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(platform::ensure_private_dir(dir / "theirs", true));
}

TEST(RuntimeDir, TheSessionsFolderFirstThenOursUnderThePlatformRoot) {
  TempDir dir;
  std::filesystem::create_directory(dir / "session");
  ::chmod((dir / "session").c_str(), 0700);
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  test_support::EnvVar root("Q58_PLATFORM_ROOT", (dir / "root").string());
  // Neither the root nor the folders below it exist yet, so the first row that falls back has them
  // made and the later ones find them in place.
  const auto ours = dir / "root" / "runtime" / std::to_string(::geteuid());

  struct Case {
    std::string_view name;
    std::optional<std::string> runtime;
    std::filesystem::path expected;
  };
  // The session's folder is used only if it is an absolute path to an existing private folder. Any
  // other value falls back to ours without an error.
  const Case cases[] = {
      {.name = "private session folder", .runtime = (dir / "session").string(), .expected = dir / "session"},
      {.name = "unset", .runtime = std::nullopt, .expected = ours},
      {.name = "empty", .runtime = "", .expected = ours},
      {.name = "relative", .runtime = "session", .expected = ours},
      {.name = "open to others", .runtime = (dir / "shared").string(), .expected = ours},
      {.name = "missing, never made", .runtime = (dir / "gone").string(), .expected = ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for one row only, since it goes out of scope at the end of each pass; an empty optional
    // stands for an unset variable.
    test_support::EnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
    const auto found = platform::user_runtime_dir();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, c.expected);
  }
  // A session folder that is missing is not created, unlike our own below the platform root.
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  struct stat info{};
  ASSERT_EQ(::lstat(ours.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
