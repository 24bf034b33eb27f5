#pragma once
// A scripted network for the updater: probe answers per URL, signed fetches and plain GETs per URL
// and route, and a stand-in for minisign whose keys and signatures are short texts, so tests can
// sign with another key, sign legacy, or break a signature without real cryptography.
//
// Key text: "key:<id>". Signature text: "sig:<id>:<ED|Ed>:<hash of the bytes>\n<trusted comment>".
// Both travel base64-wrapped, as the real ones do.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/update_net.hpp"
#include "tests/support/net_failures.hpp"

namespace fakes {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string fake_hash(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return std::to_string(h);
}

// The base64 key text of key `id`.
inline std::string fake_key(std::string_view id) { return base64("key:" + std::string(id)); }

// The base64 signature of `bytes` by key `id`.
inline std::string fake_sign(std::string_view id, std::string_view bytes, std::string_view trusted = "timestamp:1",
                             bool legacy = false) {
  return base64("sig:" + std::string(id) + ":" + (legacy ? "Ed" : "ED") + ":" + fake_hash(bytes) + "\n" +
                std::string(trusted));
}

inline std::expected<std::string, updater::MinisignFailure> fake_verify(std::string_view key, std::string_view signature,
                                                                        std::string_view bytes) {
  using updater::MinisignFailure;
  if (!key.starts_with("key:") || key.size() == 4) return std::unexpected(MinisignFailure::bad_key);
  if (!signature.starts_with("sig:")) return std::unexpected(MinisignFailure::bad_signature);
  const auto line_end = signature.find('\n');
  if (line_end == std::string_view::npos) return std::unexpected(MinisignFailure::bad_signature);
  const std::string_view head = signature.substr(4, line_end - 4);
  const auto colon = head.find(':');
  if (colon == std::string_view::npos) return std::unexpected(MinisignFailure::bad_signature);
  const std::string_view id = head.substr(0, colon);
  const std::string_view rest = head.substr(colon + 1);
  if (id != key.substr(4)) return std::unexpected(MinisignFailure::mismatch);
  if (!rest.starts_with("ED:")) return std::unexpected(MinisignFailure::mismatch);  // legacy
  if (rest.substr(3) != fake_hash(bytes)) return std::unexpected(MinisignFailure::mismatch);
  return std::string(signature.substr(line_end + 1));
}

class FakeUpdateNet final : public updater::UpdaterNet {
 public:
  struct Call {
    std::string url;
    std::optional<std::string> proxy;
    bool operator==(const Call&) const = default;
  };
  // A plain GET's answer: the body in chunks of `chunk` bytes, with `total` announced, or a failure.
  struct GetAnswer {
    std::expected<std::string, net::NetError> body;
    std::size_t chunk = 0;  // 0: one chunk
    bool announce_total = true;
  };

  // Probe answers by URL (any route); unlisted URLs do not answer.
  std::map<std::string, std::uint32_t> probe_ms;
  // Signed fetch answers by "<url>" or "<url>|<proxy>" (the route's own answer wins).
  std::map<std::string, std::expected<net::SignedManifest, net::SignedFetchError>> signed_answers;
  // GET answers by "<url>" or "<url>|<proxy>", each used once in order; the last one stays.
  mutable std::map<std::string, std::deque<GetAnswer>> get_answers;
  std::optional<std::string> engine_proxy;
  bool token_limited = true;

  // Runs before a GET answers (a test holds a download there); none: answers at once.
  std::function<void()> before_get;
  // The token test throws, as a check that cannot report does.
  bool token_check_throws = false;

  // This net, not owned: the test keeps the fake alive while the services use it.
  std::shared_ptr<const updater::UpdaterNet> net() const {
    return std::shared_ptr<const updater::UpdaterNet>(std::shared_ptr<void>(), this);
  }

  net::ProbeResult probe(const std::string& url, const std::optional<std::string>& proxy,
                         std::size_t index) const override {
    std::lock_guard lock(mutex_);
    probes_.push_back({url, proxy});
    const auto found = probe_ms.find(url);
    return net::ProbeResult{index, found == probe_ms.end() ? std::nullopt : std::optional(found->second)};
  }
  net::SignedFetchResult signed_fetch(const std::string& url, const std::optional<std::string>& proxy,
                                      std::size_t index) const override {
    std::lock_guard lock(mutex_);
    fetches_.push_back({url, proxy});
    auto found = signed_answers.find(keyed(url, proxy));
    if (found == signed_answers.end()) found = signed_answers.find(url);
    if (found == signed_answers.end())
      return net::SignedFetchResult{
          index, std::unexpected(net::SignedFetchError{false, test_support::net_error_of("network: refused")})};
    return net::SignedFetchResult{index, found->second};
  }
  std::expected<std::string, net::NetError> get(const net::GetRequest& request,
                                                const net::ChunkSink& on_chunk) const override {
    if (before_get) before_get();
    GetAnswer answer;
    {
      std::lock_guard lock(mutex_);
      gets_.push_back(request);
      auto found = get_answers.find(keyed(request.url, request.proxy));
      if (found == get_answers.end()) found = get_answers.find(request.url);
      if (found == get_answers.end() || found->second.empty())
        return std::unexpected(test_support::net_error_of("network: refused"));
      answer = found->second.front();
      if (found->second.size() > 1) found->second.pop_front();
    }
    if (answer.body && on_chunk) {
      const std::size_t size = answer.body->size();
      const std::size_t step = answer.chunk ? answer.chunk : size;
      const std::optional<std::uint64_t> total = answer.announce_total ? std::optional<std::uint64_t>(size) : std::nullopt;
      for (std::size_t at = 0; at < size; at += step) on_chunk(std::min(step, size - at), total);
    }
    return answer.body;
  }
  std::expected<std::string, updater::MinisignFailure> verify_minisign(std::string_view key,
                                                                       std::string_view signature,
                                                                       std::string_view bytes) const override {
    return fake_verify(key, signature, bytes);
  }
  std::optional<std::string> engine_proxy_url() const override {
    std::lock_guard lock(mutex_);
    return engine_proxy;
  }
  bool token_is_limited() const override {
    std::lock_guard lock(mutex_);
    ++token_checks_;
    if (token_check_throws) throw std::runtime_error("token");
    return token_limited;
  }

  void set_engine_proxy(std::optional<std::string> proxy) {
    std::lock_guard lock(mutex_);
    engine_proxy = std::move(proxy);
  }
  std::vector<Call> probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  std::vector<Call> fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  std::vector<net::GetRequest> gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  int token_checks() const {
    std::lock_guard lock(mutex_);
    return token_checks_;
  }

 private:
  static std::string keyed(const std::string& url, const std::optional<std::string>& proxy) {
    return url + "|" + proxy.value_or("");
  }
  mutable std::mutex mutex_;
  mutable std::vector<Call> probes_;
  mutable std::vector<Call> fetches_;
  mutable std::vector<net::GetRequest> gets_;
  mutable int token_checks_ = 0;
};

}  // namespace fakes
