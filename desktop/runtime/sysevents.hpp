#pragma once
// System events: one byte each (kResume after sleep, kNetworkChange when the machine's unicast
// addresses change), posted by operating-system callbacks into one unbounded channel whose single
// reader is the network-change and resume watchdog. A callback must never block, so sending
// never waits; once the reader is gone, bytes are dropped.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace sysevents {

inline constexpr std::uint8_t kResume = 0;
inline constexpr std::uint8_t kNetworkChange = 1;

// The power broadcast that reports a resume from sleep.
inline constexpr unsigned long kResumeAutomatic = 18;
// The alias of the program's own tunnel adapter; its address changes are not the network's.
inline constexpr std::string_view kTunnelAlias = "Q58";

namespace detail {
struct Channel;
}

// A sending end; copies share the channel. Never blocks.
class Sender {
 public:
  // Queues the byte for the receiver; dropped when the receiver has ended.
  void send(std::uint8_t byte) const;

 private:
  struct Side;
  friend std::pair<Sender, class Receiver> make_channel();
  std::shared_ptr<Side> side_;
};

// The one receiving end. Dropping it closes the channel for the senders.
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();

  // The next byte; none once every sender is gone and nothing is queued.
  boost::asio::awaitable<std::optional<std::uint8_t>> recv();
  // The next byte if one is queued, without waiting.
  std::optional<std::uint8_t> try_recv();

 private:
  explicit Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  friend std::pair<Sender, Receiver> make_channel();
  std::shared_ptr<detail::Channel> channel_;
};

std::pair<Sender, Receiver> make_channel();

// The receiver's last use: the channel closes for the senders, queued bytes are dropped, and its
// storage goes with the last sender.
void drop_event_channel(Receiver receiver);

// A once-only slot for the sending end. The program owns its cell and closes it while its runtime
// still runs: the receiver's wait resumes on that runtime when the last sender goes.
class SenderCell {
 public:
  // False when filled or closed already: the first sender stays and `sender` is dropped.
  bool set(Sender sender);
  std::optional<Sender> get() const;
  // Sends through the sender, under the cell's lock: the watchers' threads send this way, so once
  // close has returned none of them touches the channel, nor the loop its receiver waits on.
  void send(std::uint8_t byte) const;
  // Drops the sender for good (the receiver sees the channel end once no copy is left); a later
  // set is refused and posts through the cell send nothing.
  void close();

 private:
  mutable std::mutex mutex_;
  std::optional<Sender> sender_;
  bool closed_ = false;
};

// Sends the byte through the sender in `cell`; nothing while the cell is empty.
void post_system_event(std::uint8_t byte, const SenderCell& cell);

// The power-notification callback. `context` is the SenderCell to post through (never null).
// Posts kResume for kResumeAutomatic and ignores every other type; always answers 0.
unsigned long on_power_event(void* context, unsigned long type, void* setting);

// The row of an address notification: the interface the address belongs to.
struct AddressRow {
  std::uint32_t interface_index = 0;
};

// Maps an interface to its alias; none when the conversion fails.
using AliasLookup = std::function<std::optional<std::string>(const AddressRow&)>;

// What the address callback is registered with; both members are required.
struct AddressContext {
  const SenderCell* cell = nullptr;
  AliasLookup alias_of;  // the system's: interface_alias
};

// The address-change callback. `context` is an AddressContext (never null). A change on the adapter whose alias (up to its first NUL) is
// exactly kTunnelAlias, ASCII case ignored, is ignored; any other change, one without a row or
// one whose alias cannot be found posts kNetworkChange. The notification type is not looked at.
void on_address_change(void* context, const AddressRow* row, int notification_type);

// True when the alias names the program's tunnel adapter.
bool is_tunnel_alias(std::string_view alias);

// The system's name of an interface (the Linux stand-in for its alias); none when it has none.
std::optional<std::string> interface_alias(const AddressRow& row);

// Registers the callbacks above with the operating system for the life of the process, posting
// through `cell`, which they keep (once it is closed they post nothing), and naming interfaces
// with interface_alias. Failures are ignored: the watchdog then only misses events.
void register_system_notifications(std::shared_ptr<SenderCell> cell);

}  // namespace sysevents
