#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding): the sealed secrets' form and the program
// list's icon data URLs. Defined with the store, which used it first.
#include <string>
#include <string_view>

namespace storage {

std::string base64_encode(std::string_view bytes);

}  // namespace storage
