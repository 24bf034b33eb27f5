/*
 * Checks the reader of the binary geosite and geoip files and the lookups built on it. The tests
 * build protobuf wire bytes by hand or load fixtures, then go up in layers: single fields, the
 * code of an entry, whole geosite and geoip entries, and address matching against CIDR blocks.
 * Another group derives an index from rule-set file names and checks rules against it. Damaged
 * input must surface as an error code from the lowest layer, not as a partial result.
 */
#include "core/checks/geodata.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/fixture.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using geodata::CidrBlock;
using namespace geo_wire;

// Names are relative to the "geo/" folder of the fixtures.
std::string read_fixture(const std::string& name) { return test_support::read_fixture("geo/" + name); }

// The text must be a valid address literal, because the parse result is dereferenced without a
// check.
ip::Address addr(const char* s) { return *ip::parse_address(s); }

// The prefix is narrowed to eight bits, which is enough for the range 0 to 128.
CidrBlock block(const char* address, unsigned prefix) { return {addr(address), static_cast<std::uint8_t>(prefix)}; }

TEST(Geodata, FieldReaderReadsEachWireType) {
  // A key is the field number shifted left by three, plus the wire type. So 4 << 3 | 1 is 33,
  // field 4 with eight fixed bytes, and 5 << 3 | 5 is 45, field 5 with four. The value 300 takes
  // two varint bytes, so the multi-byte path is covered too.
  const std::string bytes = field_varint(3, 300) + varint(4 << 3 | 1) + std::string(8, 'x') + varint(5 << 3 | 5) +
                            std::string(4, 'y') + field_bytes(6, "abc");
  geodata::GeoReader r{bytes};
  auto f = geodata::read_geo_field(r);
  // The result has two layers: the outer one fails on damaged input, the inner one is empty at the
  // end of the data. Both must hold before the field is used.
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->number, 3u);
  EXPECT_EQ((*f)->varint, 300u);
  f = geodata::read_geo_field(r);
  ASSERT_TRUE(f && *f);
  // Eight-byte and four-byte values share one wire kind. The reader must still step over the right
  // number of bytes, which "abc" being read correctly further down proves.
  EXPECT_EQ((*f)->wire, geodata::GeoWire::fixed);
  f = geodata::read_geo_field(r);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->wire, geodata::GeoWire::fixed);
  f = geodata::read_geo_field(r);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->bytes, "abc");
  f = geodata::read_geo_field(r);
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);  // the end
}

TEST(Geodata, DamagedFilesGiveTheirErrorCode) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string_view expected;
  };
  // Byte 0x80 has the continuation bit set and seven zero payload bits, so a run of them never
  // ends a varint.
  const std::string ten_continued(10, '\x80');
  // The files go through the code listing, so these rows also show that the field reader's error
  // codes come up unchanged. "length past the end" announces 5 bytes but supplies 3. In the last
  // row the good "cn" entry comes first, and the listing must still fail.
  const Case cases[] = {
      {"group start", varint(1 << 3 | 3), geodata::kBadWireType},
      {"group end", varint(1 << 3 | 4), geodata::kBadWireType},
      {"wire type 7", varint(1 << 3 | 7), geodata::kBadWireType},
      // Ten bytes that all ask for more: an eleven-byte varint.
      {"eleven-byte key", ten_continued + "\x01", geodata::kBadVarint},
      {"eleven-byte value", varint(2 << 3) + ten_continued + "\x01", geodata::kBadVarint},
      {"ends inside a varint", varint(2 << 3) + "\x80\x80", geodata::kTruncated},
      {"length past the end", varint(1 << 3 | 2) + varint(5) + "abc", geodata::kTruncated},
      // A length near 2^64 must not wrap around when added to the position.
      {"huge length", varint(1 << 3 | 2) + varint(~0ull) + "abc", geodata::kTruncated},
      {"short fixed64", varint(2 << 3 | 1) + "1234567", geodata::kTruncated},
      {"short fixed32", varint(2 << 3 | 5) + "123", geodata::kTruncated},
      {"code not utf-8", field_bytes(1, field_bytes(1, "\xff")), geodata::kBadUtf8},
      {"error after a good entry", field_bytes(1, field_bytes(1, "cn")) + varint(1 << 3 | 3), geodata::kBadWireType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto codes = geodata::list_geo_codes(c.file);
    // A failed listing gives no codes at all, not those read before the damage.
    ASSERT_FALSE(codes);
    EXPECT_EQ(codes.error(), c.expected);
  }
}

TEST(Geodata, TenByteVarintKeepsLowBitOfLastGroup) {
  // 2^64-1 is written in ten bytes; bits of the tenth byte above bit 63 are lost.
  const std::string bytes = varint(1 << 3) + std::string(9, '\xff') + "\x7f";
  // Nine 0xff bytes give 9 * 7 = 63 one bits. The lowest bit of the final 0x7f supplies bit 63,
  // and its other six bits have no place in a 64-bit value.
  geodata::GeoReader r{bytes};
  auto f = geodata::read_geo_field(r);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->varint, ~0ull);
}

TEST(Geodata, ListsCodesOfFixtureFiles) {
  auto site = geodata::list_geo_codes(read_fixture("geosite.dat"));
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(*site, (std::unordered_set<std::string>{"cn", "ru", "odd"}));
  auto ip = geodata::list_geo_codes(read_fixture("geoip.dat"));
  ASSERT_TRUE(ip) << ip.error();
  // "bad" is listed although some of its blocks are invalid, since the listing does not judge an
  // entry's contents.
  EXPECT_EQ(*ip, (std::unordered_set<std::string>{"ru", "cn", "bad", "notru"}));
  // An empty file is valid and holds no codes; it must not be reported as truncated.
  EXPECT_TRUE(geodata::list_geo_codes("")->empty());
}

TEST(Geodata, CodeListingDoesNotLookPastTheCode) {
  // The entry's later field has a bad wire type, but the listing stops at the code.
  const std::string file = field_bytes(1, field_bytes(1, "Ok") + varint(9 << 3 | 3));
  auto codes = geodata::list_geo_codes(file);
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, (std::unordered_set<std::string>{"ok"}));
  // Only A to Z are lower-cased.
  auto code = geodata::read_geo_code(field_bytes(1, "ÄB"));
  // The letter Ä takes two bytes in UTF-8, both outside A to Z, so it stays while B becomes b.
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, "Äb");
  // An entry without field 1 is no error: the outer result succeeds and the inner one is empty.
  EXPECT_FALSE(*geodata::read_geo_code(field_varint(2, 1)));
}

TEST(GeodataRuleSets, NamesAreKeptWhereTheDataFilesHoldThem) {
  // The reference data decides which file names count. The two families are looked up apart: "cn"
  // is a geosite code here but no geoip code, so geoip-cn.srs is dropped below.
  rules::GeodataIndex data;
  data.geosite = {"google", "cn"};
  data.geoip = {"ru", "us"};
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    // The comparator has to match that of the index's sets for the two to be compared directly.
    std::set<std::string, std::less<>> geosite;
    std::set<std::string, std::less<>> geoip;
  };
  const Case cases[] = {
      {"the sing-box folder",
       {"geosite-google@cn.srs", "GEOSITE-Google@Ads.SRS", "geosite-netflix.srs", "geoip-ru.srs", "geoip-cn.srs",
        "x.srs"},
       {"google@cn", "google@ads"},
       {"ru"}},
      {"a category without attribute", {"geosite-cn.srs"}, {"cn"}, {}},
      // Looked up by the part before the first "@" only.
      {"attribute of an unknown category", {"geosite-netflix@cn.srs"}, {}, {}},
      {"two @", {"geosite-google@a@b.srs"}, {"google@a@b"}, {}},
      {"other suffixes", {"geosite-google.json", "geoip-ru.srs.bak", "geosite-google.srsx"}, {}, {}},
      {"empty folder", {}, {}, {}},
      // 4 to 9 bytes name nothing, whatever they start with.
      {"short names", {".srs", "geoip.srs", "a-ru.srs"}, {}, {}},
      // Twelve bytes: the prefix and the suffix around nothing.
      {"empty category", {"geosite-.srs"}, {}, {}},
      {"upper-case code", {"GeoIP-US.srs", "geoip-zz.srs"}, {}, {"us"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rules::GeodataIndex index = geodata::rule_set_index(c.files, data);
    EXPECT_EQ(index.geosite, c.geosite);
    EXPECT_EQ(index.geoip, c.geoip);
    // The flag is set even for an empty folder. It marks that geosite names in this index are
    // whole, attribute included.
    EXPECT_TRUE(index.geosite_with_attributes);
  }
}

// The result is the intersection of the folder's codes and the data's codes. One call has four
// files against one code, the other two files against five codes, so an implementation may walk
// either side as long as both give the same set.
TEST(GeodataRuleSets, CodesAreTheSameWhicheverSetIsSmaller) {
  rules::GeodataIndex few;
  few.geoip = {"ru"};
  rules::GeodataIndex many;
  many.geoip = {"ru", "cn", "us", "de", "fr"};
  const std::vector<std::string> few_files = {"geoip-ru.srs", "geoip-de.srs"};
  const std::vector<std::string> many_files = {"geoip-ru.srs", "geoip-cn.srs", "geoip-zz.srs", "geoip-yy.srs"};
  EXPECT_EQ(geodata::rule_set_index(many_files, few).geoip, (std::set<std::string, std::less<>>{"ru"}));
  EXPECT_EQ(geodata::rule_set_index(few_files, many).geoip, (std::set<std::string, std::less<>>{"de", "ru"}));
}

// The index answers rules as the engine reads their names: whole for rule sets, up to "@" for
// the data files.
TEST(GeodataRuleSets, RulesAreLookedUpAsTheEngineReadsThem) {
  rules::GeodataIndex data;
  data.geosite = {"google"};
  data.geoip = {"ru"};
  const std::vector<std::string> files = {"geosite-google@cn.srs"};
  // This index holds just "google@cn". The plain rule "geosite:google" is therefore missing from
  // it, although the data files know that category.
  const rules::GeodataIndex rule_sets = geodata::rule_set_index(files, data);
  struct Case {
    std::string_view name;
    // A reference, so both indexes must outlive the table; they are declared before it.
    const rules::GeodataIndex& index;
    std::string rule;
    bool missing;
  } cases[] = {
      {"sing-box, the file's name", rule_sets, "geosite:google@cn", false},
      {"sing-box, another attribute", rule_sets, "geosite:google@play", true},
      {"sing-box, the category alone", rule_sets, "geosite:google", true},
      {"xray, any attribute", data, "geosite:google@play", false},
      {"xray, unknown category", data, "geosite:netflix", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> list = {c.rule};
    // The scan starts from the beginning for each row. With a single rule in the list, a returned
    // value can only mean that this rule is missing.
    std::size_t pos = 0;
    EXPECT_EQ(rules::next_valid_rule_missing_geo(list, pos, c.index).has_value(), c.missing);
  }
}

TEST(Geodata, ReadsGeositeEntry) {
  // Field 1 is the code and field 2 a domain, repeated. The numbers 2 and 3 give the kinds domain
  // and full, and the unknown 7 falls back to plain. The last domain has field 1 set to 1 and no
  // value, so it is a regex with empty text.
  const std::string entry = field_bytes(1, "cn") + field_bytes(2, domain(2, "a.example", {"ADS", "cn"})) +
                            field_bytes(2, domain(7, "sub")) +
                            // a later value replaces an earlier one; unknown fields are ignored
                            field_bytes(2, domain(3, "x") + field_bytes(2, "y.example") + field_varint(9, 1)) +
                            field_bytes(2, field_varint(1, 1));
  auto e = geodata::read_geosite_entry(entry);
  ASSERT_TRUE(e) << e.error();
  // The size must hold before the entries are indexed below.
  ASSERT_EQ(e->domains.size(), 4u);
  EXPECT_EQ(e->domains[0].kind, geodata::DomainKind::domain);
  EXPECT_EQ(e->domains[0].value, "a.example");
  // Attributes are lower-cased and keep their order: "ADS" comes out as "ads".
  EXPECT_EQ(e->domains[0].attributes, (std::vector<std::string>{"ads", "cn"}));
  EXPECT_EQ(e->domains[1].kind, geodata::DomainKind::plain);
  EXPECT_EQ(e->domains[2].kind, geodata::DomainKind::full);
  // The second value field of the same domain replaced "x".
  EXPECT_EQ(e->domains[2].value, "y.example");
  EXPECT_EQ(e->domains[3].kind, geodata::DomainKind::regex);
  EXPECT_EQ(e->domains[3].value, "");

  // Byte 0xc3 opens a two-byte UTF-8 sequence whose second byte is absent, so the domain value is
  // not valid text.
  auto bad = geodata::read_geosite_entry(field_bytes(2, field_bytes(2, "\xc3")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), geodata::kBadUtf8);
}

TEST(Geodata, ReadsGeoipEntryAndDropsInvalidBlocks) {
  const std::string fixture = read_fixture("geoip.dat");
  // The third entry of the fixture is "bad": a 5-byte address, prefix 33 for IPv4 and a /0.
  geodata::GeoReader r{fixture};
  std::optional<geodata::GeoIpEntry> bad, notru;
  // The loop condition ends the walk on an error, and the inner check ends it at the end of the
  // data. Entries are found by code, so their order in the fixture does not matter.
  while (auto f = geodata::read_geo_field(r)) {
    if (!*f) break;
    auto code = geodata::read_geo_code((*f)->bytes);
    ASSERT_TRUE(code && *code);
    if (**code == "bad") bad = *geodata::read_geoip_entry((*f)->bytes);
    if (**code == "notru") notru = *geodata::read_geoip_entry((*f)->bytes);
  }
  // Guards the accesses below if the fixture lacks one of the two entries.
  ASSERT_TRUE(bad && notru);
  // Of the blocks in "bad" the /0 alone survives. Invalid blocks are dropped one by one, without
  // failing the entry.
  ASSERT_EQ(bad->blocks.size(), 1u);
  EXPECT_EQ(bad->blocks[0], block("0.0.0.0", 0));
  EXPECT_FALSE(bad->reverse);
  EXPECT_TRUE(notru->reverse);

  // Field 3 is the reverse flag, last occurrence wins; a block without a prefix is a /0.
  auto e = geodata::read_geoip_entry(field_varint(3, 1) + field_varint(3, 0) +
                                     field_bytes(2, field_bytes(1, std::string(16, '\0'))) +
                                     field_bytes(2, field_bytes(1, "\x01\x02\x03\x04") + field_varint(2, 129)));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->reverse);
  // The address length picks the family: the sixteen zero bytes are IPv6 and stay. The four-byte
  // address has prefix 129, above the 32 bits of IPv4, and is dropped.
  ASSERT_EQ(e->blocks.size(), 1u);
  EXPECT_TRUE(e->blocks[0].address.v6);
  EXPECT_EQ(e->blocks[0].prefix, 0);
}

TEST(Geodata, CidrContainment) {
  struct Case {
    std::string_view name;
    CidrBlock block;
    const char* address;
    bool expected;
  };
  const Case cases[] = {
      {"inside", block("10.0.0.0", 8), "10.200.1.1", true},
      {"outside", block("10.0.0.0", 8), "11.0.0.1", false},
      {"mapped form is IPv4", block("10.0.0.0", 8), "::ffff:10.1.2.3", true},
      {"mapped form never in the mapped IPv6 range", block("::ffff:0:0", 96), "::ffff:10.1.2.3", false},
      {"loopback v6", block("::1", 128), "::1", true},
      {"v6 never in v4", block("0.0.0.0", 0), "::1", false},
      {"v4 never in v6", block("::", 0), "1.2.3.4", false},
      {"prefix 0 holds all of its family", block("0.0.0.0", 0), "255.1.2.3", true},
      {"partial byte inside", block("100.64.0.0", 10), "100.127.255.255", true},
      {"partial byte outside", block("100.64.0.0", 10), "100.128.0.0", false},
      // Bits beyond the prefix are kept in the block but not compared.
      {"host bits ignored", block("192.168.7.9", 16), "192.168.200.1", true},
      {"fc00::/7", block("fc00::", 7), "fd12::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geodata::cidr_contains_ip(c.block, addr(c.address)), c.expected);
  }
  const std::vector<CidrBlock> ru = {block("5.8.0.0", 16)};
  EXPECT_TRUE(geodata::any_block_contains(ru, false, addr("5.8.1.1")));
  // The reverse flag inverts the answer for the whole list: an address inside a block no longer
  // matches, and one outside the blocks does.
  EXPECT_FALSE(geodata::any_block_contains(ru, true, addr("5.8.1.1")));
  EXPECT_TRUE(geodata::any_block_contains(ru, true, addr("1.1.1.1")));
}

TEST(Geodata, CollectGeoCodes) {
  // Blanks and tabs around a code are trimmed, letters are lower-cased, and entries with nothing
  // left are skipped.
  EXPECT_EQ(geodata::collect_geo_codes({" CN\t", "", "  ", "Ru"}), (std::vector<std::string>{"cn", "ru"}));
}

}  // namespace
