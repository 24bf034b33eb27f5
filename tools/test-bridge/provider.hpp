#pragma once
// The browser tests' subscription provider: an HTTPS server on 127.0.0.1 with a certificate
// authority of its own, known under a name of the reserved test domain. It serves one
// subscription of three locations with the provider's title and traffic figures; the program
// reaches the name on loopback and trusts the authority through the client environment.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/net/http.hpp"

namespace bridge {

inline constexpr std::string_view kProviderHost = "sub.q58.test";

class Provider {
 public:
  // Error: why the server or its certificates could not be made.
  static std::expected<std::unique_ptr<Provider>, std::string> start();
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // https://sub.q58.test/sub/<token>
  std::string url() const;
  // The name connected to the server's ports, the authority trusted.
  net::ClientEnv client_env() const;
  // While held, the subscription's answers wait (a slow provider); releasing sends them.
  void hold(bool held);
  // From now on the subscription holds these share links (a test's loopback servers), with the
  // same headers.
  void serve_links(const std::vector<std::string>& links);

  struct Impl;

 private:
  explicit Provider(std::unique_ptr<Impl> impl);
  void serve_body(std::string body);
  std::unique_ptr<Impl> impl_;
};

// The subscription body: base64 of three vless links whose servers are documentation addresses.
std::string provider_body();

}  // namespace bridge
