#include "tools/test-bridge/provider.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "tests/support/base64.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace bridge {
namespace {

constexpr std::string_view kPath = "/sub/q58-demo";
constexpr std::uint64_t kGiB = 1ull << 30;

struct Location {
  std::string_view name;
  std::string_view id;
  std::string_view address;  // documentation addresses: data only, never contacted
};

constexpr Location kLocations[] = {
    {"🇩🇪 Germany", "2f1e4b9a-1c3d-4e5f-8a7b-0c1d2e3f4a5b", "203.0.113.11"},
    {"🇳🇱 Netherlands", "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d", "203.0.113.12"},
    {"🇫🇮 Finland", "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f", "203.0.113.13"},
};

// The name as a link's fragment: the parser encodes what is not ASCII itself, a space may not stand.
std::string fragment(std::string_view name) {
  std::string out;
  for (const char c : name) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

}  // namespace

struct Provider::Impl {
  // Before the server: its threads may be waiting here while it stops.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;

  test_support::TempDir dir;  // the authority's file
  test_support::HttpsServer server{dir.path(), {std::string(kProviderHost)}};

  ~Impl() { set_held(false); }

  void set_held(bool value) {
    {
      const std::lock_guard lock(mutex);
      held = value;
    }
    changed.notify_all();
  }
  // On the request's thread, before the answer goes out.
  void wait_while_held() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !held; });
  }
};

std::string provider_body() {
  std::string links;
  for (const Location& l : kLocations) {
    links += "vless://" + std::string(l.id) + "@" + std::string(l.address) +
             ":443?encryption=none&security=tls&type=tcp&sni=" + std::string(kProviderHost) + "#" + fragment(l.name) +
             "\n";
  }
  return test_support::base64(links);
}

Provider::Provider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Provider::~Provider() = default;

std::expected<std::unique_ptr<Provider>, std::string> Provider::start() {
  std::unique_ptr<Impl> impl;
  // The test server reports a failure to make its keys or certificates by throwing.
  try {
    impl = std::make_unique<Impl>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("provider: ") + e.what());
  }
  auto provider = std::unique_ptr<Provider>(new Provider(std::move(impl)));
  provider->serve_body(provider_body());
  return provider;
}

void Provider::serve_body(std::string body) {
  // A month left and a fifth of the traffic used, so the subscription card has figures to show.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto expire = now.count() + 30 * 24 * 3600;
  impl_->server.route(std::string(kPath),
                      test_support::Route(std::move(body))
                          .header("profile-title", "base64:" + test_support::base64("Q58 Test Provider"))
                          .header("subscription-userinfo",
                                  "upload=" + std::to_string(2 * kGiB) + "; download=" + std::to_string(8 * kGiB) +
                                      "; total=" + std::to_string(50 * kGiB) + "; expire=" + std::to_string(expire))
                          .header("profile-update-interval", "12")
                          .before_answer([held = impl_.get()] { held->wait_while_held(); }));
}

void Provider::serve_links(const std::vector<std::string>& links) {
  std::string text;
  for (const auto& link : links) text += link + "\n";
  serve_body(test_support::base64(text));
}

std::string Provider::url() const { return "https://" + std::string(kProviderHost) + std::string(kPath); }

void Provider::hold(bool held) { impl_->set_held(held); }

net::ClientEnv Provider::client_env() const {
  net::ClientEnv env;
  env.connect_to = impl_->server.connect_to();
  env.ca_file = impl_->server.ca_file();
  return env;
}

}  // namespace bridge
