// Hostile key and signature texts never crash the minisign readers, in their plain and base64
// forms; whatever reads as both verifies without crashing, and a key made up from the input
// never verifies a legacy signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/net/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A NUL byte splits the input into a key part and a signature part too.
  const auto cut = text.find('\0');
  const std::string_view first = text.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  auto key = minisign::read_public_key(first);
  auto sig = minisign::read_signature(second.empty() ? first : second);
  (void)minisign::decode_public_key(first);
  auto decoded = minisign::decode_signature(second.empty() ? first : second);
  if (key && sig) {
    const bool ok = minisign::verify(*key, *sig, text);
    if (ok && !sig->prehashed) std::abort();
  }
  if (key && decoded && minisign::verify(*key, *decoded, text) && !decoded->prehashed) std::abort();
  return 0;
}
