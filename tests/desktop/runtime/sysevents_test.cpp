/*
 * Follows system events from the callbacks that report them to the coroutine that waits for them.
 * A callback finds the sender in a cell and posts one byte, 1 for an address change and 0 for a
 * resume, which the receiver at the other end of the channel reads. The callbacks are called
 * directly here, and a posted byte is there once they return, so these tests poll without waiting.
 * Tests that wait in recv run an io_context on a second thread. The cell takes one sender, and
 * none after it is closed.
 */
#include "desktop/runtime/sysevents.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/stop_unless.hpp"

namespace {

// Empties the channel, so the next case starts without leftovers. The loop tests whether there is
// a byte, not its value, so a 0 does not end it.
std::vector<std::uint8_t> drain(sysevents::Receiver& receiver) {
  std::vector<std::uint8_t> got;
  while (auto byte = receiver.try_recv()) got.push_back(*byte);
  return got;
}

struct SystemEventCallbacks : ::testing::Test {
  sysevents::SenderCell cell;
  // Members are initialised in order of declaration, so the cell must stay above the receiver,
  // whose initialiser fills it. The move on return is needed because a structured binding is not
  // moved implicitly.
  sysevents::Receiver receiver = [this] {
    auto [sender, receiver] = sysevents::make_channel();
    cell.set(std::move(sender));
    return std::move(receiver);
  }();
};

}  // namespace

TEST_F(SystemEventCallbacks, AddressChangeOnTheTunnelAdapterIsIgnored) {
  struct Case {
    std::string name;
    bool row;
    std::optional<std::string> alias;  // none: the conversion fails
    bool posted;
  } cases[] = {
      {"own adapter", true, "Q58", false},
      {"own adapter, lower case", true, "q58", false},
      {"alias ends at its first NUL", true, std::string("Q58\0junk", 8), false},
      {"alias only begins with the letters", true, "Q58-2", true},
      {"shorter alias", true, "Q5", true},
      {"other adapter", true, "eth0", true},
      {"conversion fails", true, std::nullopt, true},
      {"no row", false, "Q58", true},
  };
  // Only an alias known to be the tunnel's keeps an event back. When the conversion fails or there
  // is no row, the event is posted. The alias with a NUL is given its length, 8, since a plain
  // literal would end after Q58 and test nothing new.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lookups = 0;
    sysevents::AddressContext context{.cell = &cell, .alias_of = [&](const sysevents::AddressRow& row) {
                                        ++lookups;
                                        EXPECT_EQ(row.interface_index, 7u);
                                        return c.alias;
                                      }};
    const sysevents::AddressRow row{7};
    sysevents::on_address_change(&context, c.row ? &row : nullptr, 2);
    EXPECT_EQ(drain(receiver), c.posted ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{});
    // Without a row there is no index to look up, so the conversion must not be called.
    EXPECT_EQ(lookups, c.row ? 1 : 0);
  }
}

TEST_F(SystemEventCallbacks, OnlyTheResumeBroadcastPosts) {
  struct Case {
    unsigned long type;
    bool posted;
  } cases[] = {{18, true}, {4, false}, {7, false}, {10, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The callback returns 0 whether it posts or not.
    EXPECT_EQ(sysevents::on_power_event(&cell, c.type, nullptr), 0u);
    EXPECT_EQ(drain(receiver), c.posted ? std::vector<std::uint8_t>{0} : std::vector<std::uint8_t>{});
  }
}

TEST(SystemEvents, NothingIsPostedBeforeTheSenderIsStored) {
  sysevents::SenderCell empty;
  EXPECT_EQ(sysevents::on_power_event(&empty, sysevents::kResumeAutomatic, nullptr), 0u);
  sysevents::AddressContext context{.cell = &empty, .alias_of = sysevents::interface_alias};
  // A missing row posts when the cell is filled, so here it is the empty cell alone that holds the
  // event back.
  sysevents::on_address_change(&context, nullptr, 0);
  sysevents::post_system_event(1, empty);
  EXPECT_FALSE(empty.get());
}

TEST(SystemEvents, FirstSenderStaysInTheCell) {
  sysevents::SenderCell cell;
  auto [first, first_end] = sysevents::make_channel();
  auto [second, second_end] = sysevents::make_channel();
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(second));
  sysevents::post_system_event(1, cell);
  EXPECT_EQ(first_end.try_recv(), 1);
  EXPECT_FALSE(second_end.try_recv());
}

TEST(SystemEvents, TunnelAliasIsExactlyTheThreeLetters) {
  EXPECT_TRUE(sysevents::is_tunnel_alias("q58"));
  EXPECT_FALSE(sysevents::is_tunnel_alias("Q58 "));
  EXPECT_FALSE(sysevents::is_tunnel_alias(""));
}

TEST(SystemEventChannel, ManySendersKeepTheirOrderAndNeverBlock) {
  auto [sender, receiver] = sysevents::make_channel();
  const sysevents::Sender copy = sender;
  std::thread other([copy] {
    for (int i = 0; i < 10000; ++i) copy.send(1);
  });
  // Nothing is received while 20000 bytes go in, so a channel of fixed size that made its senders
  // wait would hang here.
  for (int i = 0; i < 10000; ++i) sender.send(0);
  // drain stops at the first moment the channel is empty, so both senders have to be done before
  // it runs.
  other.join();
  const auto got = drain(receiver);
  EXPECT_EQ(got.size(), 20000u);
  EXPECT_EQ(std::ranges::count(got, 0), 10000);
}

TEST(SystemEventChannel, BytesAfterTheReceiverEndedAreDropped) {
  auto [sender, receiver] = sysevents::make_channel();
  { auto gone = std::move(receiver); }
  sender.send(1);  // neither blocks nor fails
  SUCCEED();
}

TEST(SystemEventChannel, WaitingReceiverWakesForASendFromAnotherThread) {
  boost::asio::io_context io;
  auto [sender, receiver] = sysevents::make_channel();
  auto got = boost::asio::co_spawn(
      io,
      [&receiver]() -> boost::asio::awaitable<std::vector<std::optional<std::uint8_t>>> {
        std::vector<std::optional<std::uint8_t>> seen;
        seen.push_back(co_await receiver.recv());
        seen.push_back(co_await receiver.recv());
        // The third wait gets no byte: it ends with nullopt once the last sender is gone.
        seen.push_back(co_await receiver.recv());
        co_return seen;
      },
      boost::asio::use_future);
  std::thread runner([&io] { io.run(); });
  std::thread poster([s = sender] {
    s.send(0);
    s.send(1);
  });
  // The thread holds a copy of the sender, so it has to end before the one let go below can be the
  // last.
  poster.join();
  { auto last = std::move(sender); }  // every sender gone: the receiver ends
  const auto seen = test_support::get_within(std::move(got));
  runner.join();
  // A byte of 0 and the end of the channel differ: the first is an optional that holds 0, the
  // second is empty.
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint8_t>>{0, 1, std::nullopt}));
}

// The program closes its cell while its runtime still runs: the receiver's wait ends there, and
// the cell takes no other sender and posts nothing afterwards.
TEST(SystemEvents, ClosingTheCellEndsTheWaitingReceiver) {
  boost::asio::io_context io;
  sysevents::SenderCell cell;
  auto [sender, receiver] = sysevents::make_channel();
  ASSERT_TRUE(cell.set(std::move(sender)));
  auto got = boost::asio::co_spawn(
      io, [&receiver]() -> boost::asio::awaitable<std::optional<std::uint8_t>> { co_return co_await receiver.recv(); },
      boost::asio::use_future);
  std::thread runner([&io] { io.run(); });
  // The receiver may be waiting already or get there later; either way it has to come back with
  // nullopt. The sender was moved into the cell, so closing it leaves none behind.
  cell.close();
  EXPECT_EQ(test_support::get_within(std::move(got)), std::nullopt);
  runner.join();
  auto [other, other_end] = sysevents::make_channel();
  // A closed cell is not like a new one: it is empty, yet it refuses a sender.
  EXPECT_FALSE(cell.set(std::move(other)));
  sysevents::post_system_event(1, cell);
  EXPECT_FALSE(cell.get());
  EXPECT_FALSE(other_end.try_recv());
}
