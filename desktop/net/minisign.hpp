#pragma once
// minisign keys and detached signatures, verified with libsodium. Only pre-hashed ("ED")
// signatures verify: Ed25519 over the BLAKE2b-512 digest of the bytes. The reader also takes the
// legacy "Ed" form so that a legacy signature is refused by verification, not as unreadable.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line key text (comment line, key line); none when it does not read as a key.
std::optional<PublicKey> read_public_key(std::string_view text);
// The four-line signature text; none when it does not read as a signature.
std::optional<Signature> read_signature(std::string_view text);

// The same readers behind the standard base64 of the whole text (trimmed first); none when the
// text is not base64, the bytes are not UTF-8 or the text does not read.
std::optional<PublicKey> decode_public_key(std::string_view base64);
std::optional<Signature> decode_signature(std::string_view base64);

// True only for a pre-hashed signature by this key over exactly these bytes whose global
// signature covers its trusted comment.
bool verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace minisign
