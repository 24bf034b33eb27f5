#pragma once
// A byte stream over memory: reads take the scripted server bytes in order, writes are kept.
// Running out of scripted bytes fails a read as a closed connection does.
#include <cstddef>
#include <utility>

#include "desktop/net/socks5_client.hpp"
#include "tests/support/net_failures.hpp"

namespace test_support {

class MemoryStream final : public net::ByteStream {
 public:
  explicit MemoryStream(net::Bytes replies) : replies_(std::move(replies)) {}

  boost::asio::awaitable<std::expected<void, net::NetError>> write(net::Bytes bytes) override {
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, net::NetError>{};
  }

  boost::asio::awaitable<std::expected<net::Bytes, net::NetError>> read_exact(std::size_t size) override {
    if (replies_.size() - at_ < size) co_return std::unexpected(test_support::net_error_of("End of file"));
    net::Bytes out(replies_.begin() + static_cast<std::ptrdiff_t>(at_),
                   replies_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
    at_ += size;
    co_return out;
  }

  const net::Bytes& sent() const { return sent_; }
  std::size_t unread() const { return replies_.size() - at_; }

 private:
  net::Bytes replies_;
  std::size_t at_ = 0;
  net::Bytes sent_;
};

}  // namespace test_support
