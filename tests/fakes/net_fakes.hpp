#pragma once
// Fakes of the network seams that answer through a function the test sets: a sleeper over the
// test's manual clock or its own waits, a race's download, a probe's timed request.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "desktop/net/mirror_race.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/net/waits.hpp"

namespace fakes {

using SleepFn = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

class FnSleeper final : public net::Sleeper {
 public:
  explicit FnSleeper(SleepFn sleep) : sleep_(std::move(sleep)) {}
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) const override { return sleep_(delay); }

 private:
  SleepFn sleep_;
};

// A sleeper over a function, e.g. test_support::ManualSleeper::sleep().
inline std::shared_ptr<const net::Sleeper> sleeper(SleepFn sleep) { return std::make_shared<FnSleeper>(std::move(sleep)); }

using DownloadFn = std::function<boost::asio::awaitable<net::FetchResult>(net::DownloadCall)>;

class FnDownloads final : public net::RaceDownloads {
 public:
  explicit FnDownloads(DownloadFn download) : download_(std::move(download)) {}
  boost::asio::awaitable<net::FetchResult> download(net::DownloadCall call) const override {
    return download_(std::move(call));
  }

 private:
  DownloadFn download_;
};

inline net::RaceDeps race_deps(DownloadFn download, SleepFn sleep) {
  return {.downloads = std::make_shared<FnDownloads>(std::move(download)), .sleeper = sleeper(std::move(sleep))};
}

using TimedFn = std::function<std::optional<std::uint32_t>(const net::Client&, const std::string& url, bool head)>;

class FnTimedRequests final : public net::TimedRequests {
 public:
  explicit FnTimedRequests(TimedFn timed) : timed_(std::move(timed)) {}
  std::optional<std::uint32_t> timed(const net::Client& client, const std::string& url, bool head) const override {
    return timed_(client, url, head);
  }

 private:
  TimedFn timed_;
};

}  // namespace fakes
