#pragma once
// An HTTPS server on 127.0.0.1 serving fixed routes, with a certificate authority and a server
// certificate it makes itself (OpenSSL). Clients trust it through its `ca_file()` and reach its
// host names through `connect_to()` (curl's connect-to entries: name:443 -> 127.0.0.1:port), so
// tests use real-looking URLs such as https://h.example/u/latest.json. The same routes are served
// over plain HTTP on a second port (the names' port 80 in `connect_to()`).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace test_support {

// Body bytes a test lets out a few at a time, shared by every connection of the routes that use
// it: a paced body sends only what was released so far and waits for more (a stall when nothing
// comes). A waiting sender gives up when its client leaves or the server ends.
class Pace {
 public:
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      budget_ += bytes;
    }
    more_.notify_all();
  }

  // Up to `want` released bytes, taken from the budget; 0 once `gone` says the client left.
  template <class Gone>
  std::size_t take(std::size_t want, Gone gone) {
    std::unique_lock lock(mutex_);
    while (budget_ == 0) {
      if (more_.wait_for(lock, std::chrono::milliseconds(5)) == std::cv_status::timeout) {
        lock.unlock();
        if (gone()) return 0;
        lock.lock();
      }
    }
    const std::size_t n = std::min(want, budget_);
    budget_ -= n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable more_;
  std::size_t budget_ = 0;
};

struct Route {
  Route(std::string body = {}, int status = 200) : status(status), body(std::move(body)) {}
  Route& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Route& chunks(std::size_t size) {
    chunked = true;
    chunk_size = size;
    return *this;
  }
  Route& close_delimited() {
    no_length = true;
    return *this;
  }
  // A redirect answer to `target`.
  static Route redirect(std::string target, int status = 302) {
    Route r({}, status);
    r.header("Location", std::move(target));
    return r;
  }
  // Waits this long before answering.
  Route& delay(std::chrono::milliseconds d) {
    wait = d;
    return *this;
  }
  // Called on the request's thread before the answer goes out (a test's gate or count).
  Route& before_answer(std::function<void()> call) {
    gate = std::move(call);
    return *this;
  }
  // Never answers: holds the connection until the client leaves (or the server ends).
  Route& hang() {
    hangs = true;
    return *this;
  }
  // Resets the connection once the request is read, before any answer.
  Route& reset() {
    resets = true;
    return *this;
  }
  // After the head (announcing the whole body) only the first `n` bytes of the body are sent; then
  // the connection is closed, held silent until the client leaves, or reset once the test calls
  // HttpsServer::release_resets (a reset that came before the client read the head would take
  // the head with it).
  // A body of `size` bytes (announced by its length) let out as `pace` releases them; with
  // cut_after(n, Cut::close) the connection closes after n of them.
  Route& paced(std::shared_ptr<Pace> p, std::size_t size) {
    pace = std::move(p);
    paced_size = size;
    return *this;
  }
  enum class Cut { close, reset, silence };
  Route& cut_after(std::size_t n, Cut then) {
    cut_at = n;
    cut = then;
    return *this;
  }

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;            // Transfer-Encoding: chunked
  std::size_t chunk_size = 16384;  // the size of each chunk when chunked
  bool no_length = false;          // neither length nor chunks: the body ends with the connection
  std::chrono::milliseconds wait{0};
  bool hangs = false;
  bool resets = false;
  std::function<void()> gate;
  std::optional<std::size_t> cut_at;
  Cut cut = Cut::close;
  std::shared_ptr<Pace> pace;
  std::size_t paced_size = 0;
};

struct ServedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  bool tls = false;
  std::string tls_version;                // "TLSv1.2", "TLSv1.3"
  std::vector<std::string> alpn_offered;  // the client's ALPN list, in its order

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return std::nullopt;
  }
};

namespace detail {

struct SslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, SslFree>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Owned<X509> make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                             const std::vector<std::string>& names) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (names.empty()) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    san += ",IP:127.0.0.1";
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, san);
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

inline std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace detail

// A port on 127.0.0.1 that nothing listens on now: a connection to it is refused.
inline std::uint16_t refused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

class HttpsServer {
 public:
  // The certificate names `names` (and 127.0.0.1); the authority's file is written into `dir`.
  explicit HttpsServer(const std::filesystem::path& dir,
                       std::vector<std::string> names = {"localhost", "h.example", "cdn.example", "provider.example"})
      : names_(std::move(names)) {
    // OpenSSL writes with write(2): a client that hangs up early (a refused body) must not end
    // the test process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    ca_key_.reset(EVP_EC_gen("P-256"));
    detail::check(ca_key_ != nullptr, "key");
    ca_ = detail::make_cert(ca_key_.get(), "Q58 test authority", nullptr, nullptr, 1, {});
    ca_file_ = (dir / "test-ca.pem").string();
    std::ofstream(ca_file_) << detail::pem(ca_.get());
    use_certificate(Signer::test_ca);
    listener_ = std::make_unique<LoopbackListener>([this](int fd) { serve(fd, true); });
    plain_listener_ = std::make_unique<LoopbackListener>([this](int fd) { serve(fd, false); });
  }

  ~HttpsServer() {
    listener_.reset();
    plain_listener_.reset();
  }

  // Serves `route` for this exact target (path and query); a target without a route answers 404.
  void route(std::string target, Route r) {
    std::lock_guard lock(mutex_);
    routes_[std::move(target)] = std::move(r);
  }

  // Serves `route` for this target only to requests for this host (the Host header without its
  // port); it wins over the target's plain route.
  void route_for_host(std::string host, std::string target, Route r) {
    std::lock_guard lock(mutex_);
    host_routes_[{std::move(host), std::move(target)}] = std::move(r);
  }

  // Serves `route` to the next request for this target only, before the target's plain route;
  // several wait their turn in order.
  void route_once(std::string target, Route r) {
    std::lock_guard lock(mutex_);
    once_routes_[std::move(target)].push_back(std::move(r));
  }

  // Paced bodies whose client left before the body was complete.
  int paced_left() const {
    std::lock_guard lock(mutex_);
    return paced_left_;
  }

  // Cut bodies waiting to be reset are reset now, and later ones at once.
  void release_resets() {
    std::lock_guard lock(mutex_);
    resets_released_ = true;
  }

  // Bodies cut short so far (Route::cut_after), counted once their bytes were written.
  int cut_bodies() const {
    std::lock_guard lock(mutex_);
    return cut_bodies_;
  }

  // Serves `route` for this target only to requests with exactly this User-Agent; it wins over
  // the target's plain route.
  void route_for_agent(std::string target, std::string user_agent, Route r) {
    std::lock_guard lock(mutex_);
    agent_routes_[{std::move(target), std::move(user_agent)}] = std::move(r);
  }

  enum class Signer { test_ca, self_signed };

  // From now on, handshakes present a new certificate for the same names: signed by the test
  // authority, or by its own new key. The authority stays the same.
  void use_certificate(Signer signer, bool new_key = true) {
    std::lock_guard lock(mutex_);
    if (new_key || !key_) key_.reset(EVP_EC_gen("P-256"));
    detail::check(key_ != nullptr, "key");
    auto cert = signer == Signer::test_ca
                    ? detail::make_cert(key_.get(), names_.front(), ca_.get(), ca_key_.get(), ++serial_, names_)
                    : detail::make_cert(key_.get(), names_.front(), nullptr, nullptr, ++serial_, names_);
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    detail::check(ctx && SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx.get(), key_.get()) == 1,
                  "context");
    SSL_CTX_set_alpn_select_cb(ctx.get(), &HttpsServer::select_alpn, nullptr);
    const int size = i2d_X509(cert.get(), nullptr);
    der_.assign(static_cast<std::size_t>(size), 0);
    unsigned char* out = der_.data();
    i2d_X509(cert.get(), &out);
    ctx_ = std::move(ctx);
  }

  // The DER bytes of the certificate handshakes present now.
  std::vector<std::uint8_t> certificate_der() const {
    std::lock_guard lock(mutex_);
    return der_;
  }

  // TLS handshakes that completed, in any order of requests.
  int handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }

  std::uint16_t port() const { return listener_->port(); }
  std::uint16_t plain_port() const { return plain_listener_->port(); }
  const std::string& ca_file() const { return ca_file_; }

  // Every name of the certificate on port 443 connects to this server.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const auto& n : names_) {
      out.push_back(n + ":443:127.0.0.1:" + std::to_string(port()));
      out.push_back(n + ":80:127.0.0.1:" + std::to_string(plain_port()));
    }
    return out;
  }

  // The SOCKS5 server's map for the same names.
  std::map<std::string, std::string> socks_targets() const {
    std::map<std::string, std::string> out;
    for (const auto& n : names_) {
      out[n + ":443"] = "127.0.0.1:" + std::to_string(port());
      out[n + ":80"] = "127.0.0.1:" + std::to_string(plain_port());
    }
    return out;
  }

  std::vector<ServedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  // Keeps the client's ALPN list and picks "http/1.1" when offered; otherwise no ALPN at all.
  static int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void*) {
    auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
    int result = SSL_TLSEXT_ERR_NOACK;
    for (unsigned int i = 0; i < inlen;) {
      const unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      const std::string name(reinterpret_cast<const char*>(in + i + 1), len);
      if (offered) offered->push_back(name);
      if (name == "http/1.1" && result != SSL_TLSEXT_ERR_OK) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        result = SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
    return result;
  }

  void serve(int fd, bool tls) {
    ServedRequest req;
    req.tls = tls;
    detail::Owned<SSL> ssl;
    if (tls) {
      std::shared_ptr<SSL_CTX> ctx;
      {
        std::lock_guard lock(mutex_);
        ctx = ctx_;
      }
      ssl.reset(SSL_new(ctx.get()));
      if (!ssl) return;
      SSL_set_app_data(ssl.get(), &req.alpn_offered);
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) return;
      {
        std::lock_guard lock(mutex_);
        ++handshakes_;
      }
      req.tls_version = SSL_get_version(ssl.get());
    }
    auto read_byte = [&](char& c) { return tls ? SSL_read(ssl.get(), &c, 1) == 1 : ::recv(fd, &c, 1, 0) == 1; };
    auto write_some = [&](const char* data, std::size_t size) -> long {
      if (tls) return SSL_write(ssl.get(), data, static_cast<int>(size));
      return ::send(fd, data, size, MSG_NOSIGNAL);
    };
    auto write_all = [&](const std::string& out) {
      for (std::size_t at = 0; at < out.size();) {
        const long n = write_some(out.data() + at, std::min<std::size_t>(out.size() - at, 1 << 20));
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      return true;
    };
    std::string head;
    char c = 0;
    while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
      if (!read_byte(c)) {
        // An HTTP/2 preface or a client that left: what arrived is still recorded.
        if (!head.empty()) {
          req.method = head.substr(0, head.find(' '));
          std::lock_guard lock(mutex_);
          served_.push_back(req);
        }
        return;
      }
      head += c;
    }
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const auto s1 = line.find(' ');
    const auto s2 = line.find(' ', s1 + 1);
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    while (pos + 2 < head.size()) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string h = head.substr(pos + 2, next - pos - 2);
      if (const auto colon = h.find(':'); colon != std::string::npos)
        req.headers.emplace_back(h.substr(0, colon), h.substr(h.find_first_not_of(' ', colon + 1)));
      pos = next;
    }
    Route r;
    {
      std::lock_guard lock(mutex_);
      served_.push_back(req);
      const auto agent = agent_routes_.find({req.target, req.header("user-agent").value_or("")});
      std::string host = req.header("host").value_or("");
      if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos)
        host.resize(colon);
      const auto by_host = host_routes_.find({host, req.target});
      if (auto once = once_routes_.find(req.target); once != once_routes_.end() && !once->second.empty()) {
        r = std::move(once->second.front());
        once->second.erase(once->second.begin());
      } else if (agent != agent_routes_.end())
        r = agent->second;
      else if (by_host != host_routes_.end())
        r = by_host->second;
      else if (auto it = routes_.find(req.target); it != routes_.end())
        r = it->second;
      else
        r = Route("not found", 404);
    }
    if (r.hangs) {
      // Until the client hangs up, the server ends, or the receive time-out passes.
      while (read_byte(c)) {}
      return;
    }
    if (r.resets) {
      const ::linger hard{1, 0};  // the listener's close now sends a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    if (r.gate) r.gate();
    if (r.wait.count() > 0) std::this_thread::sleep_for(r.wait);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
    if (r.chunked)
      out += "Transfer-Encoding: chunked\r\n";
    else if (!r.no_length)
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    if (req.method != "HEAD" && r.pace) {
      out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
      for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(r.paced_size) + "\r\n\r\n";
      if (!write_all(out)) return;
      const std::size_t stop_at = std::min(r.paced_size, r.cut_at.value_or(r.paced_size));
      // A TLS client may leave a closing alert behind: its end of the stream is what counts.
      const auto client_gone = [fd] {
        ::pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      };
      const std::string block(1 << 16, 'x');
      for (std::size_t sent = 0; sent < stop_at;) {
        const std::size_t n = r.pace->take(std::min(stop_at - sent, block.size()), client_gone);
        bool written = n > 0;
        for (std::size_t at = 0; written && at < n;) {
          const long w = write_some(block.data() + at, n - at);
          written = w > 0;
          at += written ? static_cast<std::size_t>(w) : 0;
        }
        if (!written) {
          std::lock_guard lock(mutex_);
          ++paced_left_;
          return;
        }
        sent += n;
      }
      if (tls && !r.cut_at) SSL_shutdown(ssl.get());
      return;
    }
    if (req.method != "HEAD" && r.cut_at) {
      out += r.body.substr(0, *r.cut_at);
      if (!write_all(out)) return;
      {
        std::lock_guard lock(mutex_);
        ++cut_bodies_;
      }
      if (r.cut == Route::Cut::silence) {
        while (read_byte(c)) {}
      } else if (r.cut == Route::Cut::reset) {
        for (;;) {
          {
            std::lock_guard lock(mutex_);
            if (resets_released_) break;
          }
          ::pollfd p{fd, POLLIN, 0};
          char b = 0;
          // The client left, or the server is ending: nothing to reset.
          if (::poll(&p, 1, 5) > 0 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
        }
        const ::linger hard{1, 0};  // closing now sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      return;
    }
    if (req.method != "HEAD") {
      if (!r.chunked) {
        out += r.body;
      } else {
        for (std::size_t at = 0; at < r.body.size(); at += r.chunk_size) {
          const std::string piece = r.body.substr(at, r.chunk_size);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
      }
    }
    if (!write_all(out)) return;
    if (tls) SSL_shutdown(ssl.get());
  }

  std::vector<std::string> names_;
  std::string ca_file_;
  detail::Owned<EVP_PKEY> ca_key_;
  detail::Owned<X509> ca_;
  mutable std::mutex mutex_;
  detail::Owned<EVP_PKEY> key_;
  long serial_ = 1;
  std::shared_ptr<SSL_CTX> ctx_;
  std::vector<std::uint8_t> der_;
  int handshakes_ = 0;
  std::map<std::string, Route> routes_;
  std::map<std::pair<std::string, std::string>, Route> agent_routes_;
  std::map<std::pair<std::string, std::string>, Route> host_routes_;
  std::map<std::string, std::vector<Route>> once_routes_;
  int paced_left_ = 0;
  int cut_bodies_ = 0;
  bool resets_released_ = false;
  std::vector<ServedRequest> served_;
  std::unique_ptr<LoopbackListener> listener_;
  std::unique_ptr<LoopbackListener> plain_listener_;
};

}  // namespace test_support
