/*
 * Turns a list of server hosts into one list of address texts, without duplicates and capped in
 * length. Address literals are taken as they are; names are looked up concurrently through the
 * passed lookup, and each result is stored in its host's slot of a shared Gathered. The caller
 * waits on one rendezvous, then flattens the slots.
 */
#include "desktop/net/host_resolve.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/runtime/rendezvous.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

// Shared by the waiting coroutine and the lookups it spawned, so one still running after an early
// end writes into live memory. The mutex guards per_host and remaining.
struct Gathered {
  std::mutex mutex;
  std::vector<std::vector<ip::Address>> per_host;
  std::size_t remaining = 0;
  std::shared_ptr<runtime::Rendezvous<bool>> done = std::make_shared<runtime::Rendezvous<bool>>();
};

}  // namespace

asio::awaitable<std::vector<std::string>> resolve_server_hosts(std::vector<std::string> hosts,
                                                               dns::DnsServer direct_dns, bool want_v6,
                                                               DnsLookup lookup) {
  const dns::DnsServer upstream = dns::direct_doh_server(direct_dns);
  auto gathered = std::make_shared<Gathered>();
  gathered->per_host.resize(hosts.size());
  std::vector<std::size_t> names;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (auto literal = ip::parse_address(hosts[i]))
      gathered->per_host[i].push_back(*literal);
    else
      names.push_back(i);
  }
  if (!names.empty()) {
    // Set before the first spawn, or a fast lookup could reach zero while others are not yet
    // started.
    gathered->remaining = names.size();
    auto ex = co_await asio::this_coro::executor;
    for (const std::size_t i : names) {
      asio::co_spawn(
          ex,
          [gathered, lookup, upstream, name = hosts[i], i, want_v6]() -> asio::awaitable<void> {
            try {
              auto query = lookup(upstream, name, want_v6, kHostLookupTimeout);
              std::vector<ip::Address> found = co_await std::move(query);
              bool last = false;
              {
                std::lock_guard lock(gathered->mutex);
                gathered->per_host[i] = std::move(found);
                last = --gathered->remaining == 0;
              }
              if (last) gathered->done->complete(true);
            } catch (...) {
              gathered->done->complete(false);  // ended abnormally: go on with what arrived
            }
          },
          asio::detached);
    }
    auto finished = gathered->done->wait();
    co_await std::move(finished);
  }

  std::vector<std::string> out;
  std::lock_guard lock(gathered->mutex);
  // IPv4 fills the capped list first, so IPv6 addresses get only the places left; within a family
  // the order of hosts holds, whichever lookup answered first.
  for (const bool v6 : {false, true})
    for (const auto& list : gathered->per_host)
      for (const auto& address : list) {
        if (address.v6 != v6 || out.size() >= kMaxBypassAddresses) continue;
        std::string text = ip::to_string(address);
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
      }
  co_return out;
}

}  // namespace net
