#pragma once
// The address other devices of the home network reach this computer at: the local address that
// faces the default gateway, when it is a private IPv4 address.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace net {

// Where the gateway and the local address come from; the program's command services register
// the system ones on the application handle, tests their own.
class LanSeams {
 public:
  virtual ~LanSeams() = default;
  virtual std::optional<std::string> default_gateway() const = 0;
  // The local address of a UDP socket connected toward the gateway.
  virtual std::expected<std::string, std::error_code> local_address_toward(std::string_view gateway) const = 0;
};

// The machine's default gateway (net::default_gateway) and a UDP socket's own address.
class SystemLanSeams final : public LanSeams {
 public:
  std::optional<std::string> default_gateway() const override;
  std::expected<std::string, std::error_code> local_address_toward(std::string_view gateway) const override;
};

// `address` when it is an IPv4 address in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
std::optional<std::string> private_ipv4(std::string_view address);

// The private local address toward the gateway; none without a gateway, on a socket failure, or
// for an address that is IPv6 or not private (public, carrier-grade NAT, loopback).
std::optional<std::string> lan_address(const LanSeams& seams);

}  // namespace net
