/*
 * Reads minisign key and signature texts and checks a signature over a message. The decode
 * functions undo an outer base64 layer and hand the text to the matching reader, which splits it
 * into lines, checks the comment prefixes and cuts fixed-size fields out of the inner base64.
 * Reading proves nothing about authenticity: a parsed signature still has to pass verify, which
 * checks two Ed25519 signatures, one over the message digest and one over the first signature plus
 * the trusted comment.
 */
#include "desktop/net/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/base/codec.hpp"

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at '\n', each without a trailing '\r'; empty lines at the end are dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. For example, "a\r\nb\n\n" is
  // cut into "a", "b" and "", and the last is dropped, leaving two.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

// Strict standard base64 into exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> base64_exact(std::string_view text) {
  // Text that decodes to fewer than N bytes fails the length test; a longer one fails that test or
  // overruns the buffer's limit, which the decoder reports as an error.
  std::array<std::uint8_t, N + 3> buffer{};
  std::size_t len = 0;
  if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != N)
    return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy_n(buffer.begin(), N, out.begin());
  return out;
}

std::optional<std::string> decode_text(std::string_view base64) {
  base64 = trim(base64);
  // Base64 turns four characters into at most three bytes, so a buffer as long as the input is
  // enough; it is cut to the decoded length below.
  std::string bytes(base64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), base64.data(), base64.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(len);
  if (!codec::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// sodium_init returns 1 when the library is already set up, so repeated calls count as success
// too.
bool init_sodium() { return sodium_init() >= 0; }

}  // namespace

std::optional<PublicKey> read_public_key(std::string_view text) {
  const auto l = lines(text);
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) return std::nullopt;
  // 42 bytes: two algorithm letters, 8 of key id from offset 2 and 32 of key from offset 10.
  const auto raw = base64_exact<42>(trim(l[1]));
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::optional<Signature> read_signature(std::string_view text) {
  const auto l = lines(text);
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted)) return std::nullopt;
  // 74 bytes, laid out like the key but with a 64-byte signature from offset 10.
  const auto raw = base64_exact<74>(trim(l[1]));
  const auto global = base64_exact<64>(trim(l[3]));
  if (!raw || !global || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return std::nullopt;
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Kept untrimmed, because the global signature covers these exact bytes: dropping a space here
  // would make verify fail.
  sig.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  sig.global_signature = *global;
  return sig;
}

std::optional<PublicKey> decode_public_key(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return std::nullopt;
  return read_public_key(*text);
}

std::optional<Signature> decode_signature(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return std::nullopt;
  return read_signature(*text);
}

bool verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  // The cheap refusals come first, so libsodium is set up only for a pre-hashed signature whose
  // key id matches.
  if (!signature.prehashed || signature.key_id != key.key_id || !init_sodium()) return false;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return false;
  // The trusted comment is bound to this signature by the global signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                     key.key.data()) == 0;
}

}  // namespace minisign
