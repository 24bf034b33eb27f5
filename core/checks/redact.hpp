#pragma once
// Hides secrets in texts before they reach a log, a crash log or a support report.
// Every function takes any bytes and never fails; the scanners are hand-written and linear.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace redact {

// Maps one token to its placeholder, or nothing to keep it.
using TokenMask = std::optional<std::string> (*)(std::string_view token, std::span<const std::string> names);

// Secrets: values after key words, user information of URLs, subscription tokens in web
// paths, and tokens that look like keys, each replaced by "<hidden>", "<key>" or "<uuid>".
std::string redact_secrets(std::string_view text);

// False when redact_secrets would return `text` unchanged: no key word with a value, no URL
// and no token that looks like a key. It builds nothing, so a line without secrets costs one
// read; true may still leave the text as it was.
bool may_hold_secret(std::string_view text);

// Byte length of the unquoted value starting at `start` (up to white space or one of " & ' ) , }).
std::size_t value_length(std::string_view text, std::size_t start);

// "<uuid>" for a UUID, "<key>" for a random-looking token, nothing to keep it.
std::optional<std::string> mask_token(std::string_view token);

// Whether the token looks like a key, a JSON web token or a digest.
bool looks_random(std::string_view token);

// Appends `token` masked by `mask`: trailing "." and "/" are set aside and written after it;
// when the rest is kept and holds "/", each "/"-separated piece is masked on its own.
void flush_masked(std::string& out, std::string_view token, TokenMask mask, std::span<const std::string> names = {});
// One step of that split: appends the piece of `rest` at `pos`, masked or kept, and moves
// `pos` past it and its "/". False when no piece is left.
bool next_masked_piece(std::string& out, std::string_view rest, std::size_t& pos, TokenMask mask,
                       std::span<const std::string> names);

void flush_token(std::string& out, std::string_view token);
bool next_masked_path_piece(std::string& out, std::string_view rest, std::size_t& pos);

// Harder masking for texts that leave the machine: secrets first, then public IPv4 ("<ip>")
// and global IPv6 ("<ip6>") addresses, the N-th of `names` ("<server-N>") and host names
// ("<host>") except kept public-service and own domains.
std::string redact_report(std::string_view text, std::span<const std::string> names);

// "<ip>", "<ip6>" or nothing.
std::optional<std::string> mask_ipv6_token(std::string_view token);
// "<ip>", "<server-N>", "<host>" or nothing.
std::optional<std::string> mask_host_token(std::string_view token, std::span<const std::string> names);
bool is_public_ipv4(std::string_view text);
// `host` is lower-case; true for a kept domain or any subdomain of one.
bool is_kept_domain(std::string_view host);

void flush_ip_token(std::string& out, std::string_view token);
void flush_host_token(std::string& out, std::string_view token, std::span<const std::string> names);
bool next_masked_ip_piece(std::string& out, std::string_view rest, std::size_t& pos);
bool next_masked_host_piece(std::string& out, std::string_view rest, std::size_t& pos,
                            std::span<const std::string> names);

}  // namespace redact
