#include "core/checks/device_id.hpp"

#include <cstdlib>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/evp.h>

namespace device_id {

std::string device_id(std::string_view machine) {
  static_assert(kIdentifierPrefix.size() == 16);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over memory fails only when OpenSSL cannot allocate; there is nothing to fall back to.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kIdentifierPrefix.data(), kIdentifierPrefix.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), machine.data(), machine.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    std::abort();
  return fmt::format("{:02x}", fmt::join(std::span(digest, 16), ""));
}

}  // namespace device_id
