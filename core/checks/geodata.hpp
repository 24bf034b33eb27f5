#pragma once
// Reader of the engines' geosite.dat and geoip.dat files (Protocol Buffers wire format), and the
// address block record with its containment test. Everything reads the caller's buffer in place.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/ip.hpp"
#include "core/routing/rules.hpp"

namespace re2 {
class RE2;
}

namespace geodata {

// Read errors are these plain codes, passed unchanged to the caller.
using GeoError = std::string_view;
inline constexpr GeoError kBadWireType = "geo_bad_wire_type";
inline constexpr GeoError kTruncated = "geo_truncated";
inline constexpr GeoError kBadVarint = "geo_bad_varint";
inline constexpr GeoError kBadUtf8 = "geo_bad_utf8";

// A cursor over a borrowed buffer; a nested message gets a reader of its own.
struct GeoReader {
  std::string_view bytes;
  std::size_t pos = 0;
};

enum class GeoWire : std::uint8_t { varint, bytes, fixed };

// One field. `bytes` is a slice of the reader's buffer; a fixed value is skipped and not kept.
struct GeoField {
  std::uint64_t number = 0;
  GeoWire wire = GeoWire::varint;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

// The next field, nothing at the end of the buffer, or a read error. Advances past the field.
std::expected<std::optional<GeoField>, GeoError> read_geo_field(GeoReader& reader);

// An owned copy of valid UTF-8 bytes; kBadUtf8 otherwise.
std::expected<std::string, GeoError> read_geo_utf8(std::string_view bytes);

// The entry's code (first field 1 of wire type 2), ASCII-lower-cased; nothing when the entry has
// none; the first read error otherwise.
std::expected<std::optional<std::string>, GeoError> read_geo_code(std::string_view entry);

// Every code of a whole geosite.dat or geoip.dat file; the first read error instead of a
// partial set.
std::expected<std::unordered_set<std::string>, GeoError> list_geo_codes(std::string_view file);

// What sing-box can resolve: the ".srs" rule-set file names of its `rules` folder (any ASCII
// case; "geosite-<category>[@attribute].srs", "geoip-<code>.srs") kept where `data_files` holds
// the category (the part before "@") or the code. The geosite names keep their attribute part.
rules::GeodataIndex rule_set_index(std::span<const std::string> file_names, const rules::GeodataIndex& data_files);

// Trimmed, ASCII-lower-cased, empty ones left out, in order.
std::vector<std::string> collect_geo_codes(const std::vector<std::string>& codes);

enum class DomainKind : std::uint8_t { plain = 0, regex = 1, domain = 2, full = 3 };

struct GeoDomain {
  DomainKind kind = DomainKind::plain;
  std::string value;
  std::vector<std::string> attributes;  // lower case
};

struct GeoSiteEntry {
  std::vector<GeoDomain> domains;  // file order
  // Compiled kind-1 patterns by their position in `domains`; a pattern that did not compile
  // has none.
  std::map<std::size_t, std::shared_ptr<const re2::RE2>> regexes;
};

// An address with its prefix length. The address keeps any bits beyond the prefix; only the
// prefix bits are compared.
using CidrBlock = ip::Block;

struct GeoIpEntry {
  std::vector<CidrBlock> blocks;  // file order
  bool reverse = false;           // matches every address that none of the blocks contains
};

// Reads the body of one geosite entry (its domain patterns; the code is not kept). Values are
// kept as written; the routing check lower-cases and compiles them.
std::expected<GeoSiteEntry, GeoError> read_geosite_entry(std::string_view entry);
// Reads the body of one geoip entry; invalid blocks are dropped without an error.
std::expected<GeoIpEntry, GeoError> read_geoip_entry(std::string_view entry);

// An IPv4-mapped IPv6 address counts as IPv4; families never match across.
bool cidr_contains_ip(const CidrBlock& block, const ip::Address& address);

// (Some block contains the address) XOR reverse.
bool any_block_contains(const std::vector<CidrBlock>& blocks, bool reverse, const ip::Address& address);

}  // namespace geodata
