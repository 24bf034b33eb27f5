/*
 * Decodes the geodata files in layers: read_varint feeds read_geo_field, for_each_field runs it
 * over one message, and the entry readers call that again for each nested message. A read error at
 * any depth stops the walk and reaches the caller unchanged, while unknown fields are passed over.
 * Codes can be listed without decoding the entry bodies, which are read one entry at a time. The
 * remaining functions test addresses against decoded blocks and narrow rule-set file names to the
 * codes that the data files hold.
 */
#include "core/checks/geodata.hpp"

#include <algorithm>
#include <set>

#include "core/base/text.hpp"
#include "core/routing/rules.hpp"

namespace geodata {
namespace {

// Groups land at shifts 0, 7, ... 63, so ten bytes at most; a tenth byte that still asks for
// more can only belong to a damaged file.
std::expected<std::uint64_t, GeoError> read_varint(GeoReader& r) {
  // The lowest seven bits come first: bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300.
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (r.pos >= r.bytes.size()) return std::unexpected(kTruncated);
    const auto b = static_cast<std::uint8_t>(r.bytes[r.pos++]);
    // The cast must come before the shift, because an int is too narrow for the later groups. Of
    // the tenth group only the lowest bit fits; the shift drops the others.
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(kBadVarint);
}

std::expected<void, GeoError> skip(GeoReader& r, std::size_t n) {
  // `pos` never exceeds the size, so this subtraction cannot wrap, whereas `pos + n` could.
  if (r.bytes.size() - r.pos < n) return std::unexpected(kTruncated);
  r.pos += n;
  return {};
}

}  // namespace

std::expected<std::optional<GeoField>, GeoError> read_geo_field(GeoReader& r) {
  // Only an end between two fields is a normal end; running out inside a field is kTruncated.
  if (r.pos >= r.bytes.size()) return std::nullopt;
  const auto key = read_varint(r);
  if (!key) return std::unexpected(key.error());
  GeoField field;
  // The low three bits of the key are the wire type and the rest is the field number: 0x12 is
  // field 2 with wire type 2.
  field.number = *key >> 3;
  switch (*key & 7) {
    case 0: {
      const auto v = read_varint(r);
      if (!v) return std::unexpected(v.error());
      field.wire = GeoWire::varint;
      field.varint = *v;
      return field;
    }
    case 1:
    case 5: {
      // The field is still returned, so the walk goes on, but neither is_bytes nor is_varint
      // accepts it.
      field.wire = GeoWire::fixed;
      if (auto s = skip(r, (*key & 7) == 1 ? 8 : 4); !s) return std::unexpected(s.error());
      return field;
    }
    case 2: {
      const auto len = read_varint(r);
      if (!len) return std::unexpected(len.error());
      // The length is compared as 64 bits before it is narrowed to size_t, so a huge one cannot
      // shrink into range.
      if (*len > r.bytes.size() - r.pos) return std::unexpected(kTruncated);
      field.wire = GeoWire::bytes;
      field.bytes = r.bytes.substr(r.pos, static_cast<std::size_t>(*len));
      r.pos += static_cast<std::size_t>(*len);
      return field;
    }
    // Without a known length the start of the next field cannot be found, so reading has to stop.
    default: return std::unexpected(kBadWireType);
  }
}

std::expected<std::string, GeoError> read_geo_utf8(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected(kBadUtf8);
  return std::string(bytes);
}

namespace {

// The wire type is tested along with the number: a field 2 that arrives as a varint is ignored
// instead of being read as an empty slice.
bool is_bytes(const GeoField& f, std::uint64_t number) { return f.number == number && f.wire == GeoWire::bytes; }

bool is_varint(const GeoField& f, std::uint64_t number) { return f.number == number && f.wire == GeoWire::varint; }

std::expected<std::string, GeoError> read_lower_utf8(std::string_view bytes) {
  auto s = read_geo_utf8(bytes);
  if (!s) return s;
  // Lowering changes only A to Z, so the checked UTF-8 stays valid.
  return text::ascii_lower(*s);
}

// Calls `on_field` for every field of `bytes`; stops at the first read error or the first error
// `on_field` returns.
template <typename F>
std::expected<void, GeoError> for_each_field(std::string_view bytes, F&& on_field) {
  GeoReader r{bytes};
  for (;;) {
    auto f = read_geo_field(r);
    if (!f) return std::unexpected(f.error());
    if (!*f) return {};
    if (auto s = on_field(**f); !s) return s;
  }
}

std::expected<GeoDomain, GeoError> read_domain(std::string_view bytes) {
  // Fields may come in any order. A repeated kind or value replaces the earlier one, attributes
  // add up, and a missing kind leaves plain.
  GeoDomain d;
  auto s = for_each_field(bytes, [&](const GeoField& f) -> std::expected<void, GeoError> {
    if (is_varint(f, 1)) {
      // The range is tested on the full number, because a cast alone would turn 256 into 0.
      d.kind = f.varint < 4 ? static_cast<DomainKind>(f.varint) : DomainKind::plain;
    } else if (is_bytes(f, 2)) {
      auto v = read_geo_utf8(f.bytes);
      if (!v) return std::unexpected(v.error());
      d.value = std::move(*v);
    } else if (is_bytes(f, 3)) {
      // The attribute's name is its field 1; its value is of no use here.
      std::optional<std::string> name;
      auto a = for_each_field(f.bytes, [&](const GeoField& af) -> std::expected<void, GeoError> {
        if (!is_bytes(af, 1)) return {};
        auto n = read_lower_utf8(af.bytes);
        if (!n) return std::unexpected(n.error());
        name = std::move(*n);
        return {};
      });
      if (!a) return a;
      // An attribute without a name is dropped, and the domain is kept.
      if (name) d.attributes.push_back(std::move(*name));
    }
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return d;
}

// A block with a bad address length or too long a prefix is dropped, not an error.
std::expected<std::optional<CidrBlock>, GeoError> read_block(std::string_view bytes) {
  // This slice points into `bytes`, not into the walk's reader, so it is still valid after the
  // walk.
  std::string_view ip;
  bool have_ip = false;
  // A block without a prefix field keeps 0, which covers its whole address family.
  std::uint64_t prefix = 0;
  auto status = for_each_field(bytes, [&](const GeoField& f) -> std::expected<void, GeoError> {
    if (is_bytes(f, 1)) {
      ip = f.bytes;
      have_ip = true;
    } else if (is_varint(f, 2)) {
      prefix = f.varint;
    }
    return {};
  });
  if (!status) return std::unexpected(status.error());
  if (!have_ip || (ip.size() != 4 && ip.size() != 16)) return std::nullopt;
  CidrBlock b;
  b.address.v6 = ip.size() == 16;
  // The prefix stays 64 bits wide until this check; narrowed earlier, 288 would pass as 32.
  if (prefix > (b.address.v6 ? 128u : 32u)) return std::nullopt;
  b.prefix = static_cast<std::uint8_t>(prefix);
  for (std::size_t i = 0; i < ip.size(); ++i) b.address.bytes[i] = static_cast<std::uint8_t>(ip[i]);
  return std::optional<CidrBlock>(b);
}

}  // namespace

std::expected<std::optional<std::string>, GeoError> read_geo_code(std::string_view entry) {
  GeoReader r{entry};
  for (;;) {
    auto f = read_geo_field(r);
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::nullopt;
    // The first code ends the read, so damage further on in the entry is not noticed here.
    if (is_bytes(**f, 1)) {
      auto code = read_lower_utf8((*f)->bytes);
      if (!code) return std::unexpected(code.error());
      return std::optional<std::string>(std::move(*code));
    }
  }
}

std::expected<std::unordered_set<std::string>, GeoError> list_geo_codes(std::string_view file) {
  std::unordered_set<std::string> codes;
  auto s = for_each_field(file, [&](const GeoField& f) -> std::expected<void, GeoError> {
    if (!is_bytes(f, 1)) return {};
    auto code = read_geo_code(f.bytes);
    if (!code) return std::unexpected(code.error());
    // Entries without a code are left out, and codes that differ only in ASCII case become one.
    if (*code) codes.insert(std::move(**code));
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return codes;
}

std::vector<std::string> collect_geo_codes(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto code = rules::next_lowercased_nonempty(codes, pos)) out.push_back(std::move(*code));
  return out;
}

std::expected<GeoSiteEntry, GeoError> read_geosite_entry(std::string_view entry) {
  GeoSiteEntry e;
  auto s = for_each_field(entry, [&](const GeoField& f) -> std::expected<void, GeoError> {
    if (!is_bytes(f, 2)) return {};
    auto d = read_domain(f.bytes);
    if (!d) return std::unexpected(d.error());
    e.domains.push_back(std::move(*d));
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return e;
}

std::expected<GeoIpEntry, GeoError> read_geoip_entry(std::string_view entry) {
  GeoIpEntry e;
  auto s = for_each_field(entry, [&](const GeoField& f) -> std::expected<void, GeoError> {
    if (is_varint(f, 3)) {
      e.reverse = f.varint != 0;
    } else if (is_bytes(f, 2)) {
      auto b = read_block(f.bytes);
      if (!b) return std::unexpected(b.error());
      // An empty result is a dropped block, not a failure; the entry's other blocks are still
      // read.
      if (*b) e.blocks.push_back(**b);
    }
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return e;
}

namespace {

// The IPv4-mapped form (::ffff:a.b.c.d) is judged as its IPv4 address.
ip::Address unmap(const ip::Address& a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!a.v6 || !std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) return a;
  ip::Address v4;
  // An IPv4 address occupies the first four bytes, so bytes 12 to 15 move to 0 to 3.
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

}  // namespace

bool cidr_contains_ip(const CidrBlock& block, const ip::Address& address) {
  const ip::Address raw = unmap(address);
  if (raw.v6 != block.address.v6) return false;
  // A block read from a file never exceeds its family; the clamp keeps a hand-made one in range.
  const unsigned prefix = std::min<unsigned>(block.prefix, block.address.v6 ? 128 : 32);
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (raw.bytes[i] != block.address.bytes[i]) return false;
  const unsigned rest = prefix % 8;
  // This return also keeps the index below in range: a /128 has 16 whole bytes, and byte 16 does
  // not exist.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (raw.bytes[whole] & mask) == (block.address.bytes[whole] & mask);
}

bool any_block_contains(const std::vector<CidrBlock>& blocks, bool reverse, const ip::Address& address) {
  bool found = false;
  for (const CidrBlock& b : blocks) {
    if (cidr_contains_ip(b, address)) {
      found = true;
      break;
    }
  }
  // With no blocks the answer is `reverse` itself.
  return found != reverse;
}

rules::GeodataIndex rule_set_index(std::span<const std::string> file_names, const rules::GeodataIndex& data_files) {
  constexpr std::string_view kSuffix = ".srs";
  constexpr std::string_view kGeosite = "geosite-";
  constexpr std::string_view kGeoip = "geoip-";
  rules::GeodataIndex index;
  index.geosite_with_attributes = true;
  // The same set type as `data_files.geoip`, so that the choice between the two below binds a
  // reference and copies neither.
  std::set<std::string, std::less<>> codes;
  for (const std::string& file_name : file_names) {
    const std::string name = text::ascii_lower(file_name);
    if (!name.ends_with(kSuffix)) continue;
    // The name needs at least 12 characters, the prefix and suffix together, so the length
    // computed below cannot wrap.
    if (name.size() > kGeosite.size() + kSuffix.size() - 1 && name.starts_with(kGeosite)) {
      std::string site = name.substr(kGeosite.size(), name.size() - kGeosite.size() - kSuffix.size());
      const std::string_view category = std::string_view(site).substr(0, site.find('@'));
      // `category` points into `site`, so the lookup has to come before the move.
      if (data_files.geosite.contains(category)) index.geosite.insert(std::move(site));
    } else if (name.size() >= 4 && name.size() <= 9) {
      // Too short to name anything.
      continue;
    } else if (name.starts_with(kGeoip)) {
      // Codes are only gathered here; those missing from the data files drop out in the
      // intersection after the loop.
      codes.insert(name.substr(kGeoip.size(), name.size() - kGeoip.size() - kSuffix.size()));
    }
  }
  // Walk the smaller set, look up in the other.
  const auto& fewer = codes.size() <= data_files.geoip.size() ? codes : data_files.geoip;
  const auto& more = codes.size() <= data_files.geoip.size() ? data_files.geoip : codes;
  for (const std::string& code : fewer)
    if (more.contains(code)) index.geoip.insert(code);
  return index;
}

}  // namespace geodata
