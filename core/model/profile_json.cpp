/*
 * Turns stored subscription content into records and back. Each record reader fills a fresh local
 * record through one read_struct call that pairs keys with members, and nested records are read by
 * passing their reader along: the profile reader hands over to the metadata reader, and that one
 * to the headers reader. The inner writers work on a json::Writer supplied by their caller, so the
 * same functions serve a whole profile or one part of it. Writers spell out key names that the
 * readers mostly take from tables, so a renamed key must change on both sides.
 */
#include "core/model/profile_json.hpp"

#include <array>
#include <span>
#include <utility>

#include "core/base/json/members.hpp"
#include "core/model/node_json.hpp"

namespace model {
namespace {

// The order matters: a key's index is its field number, and read_profile picks its keys by the
// same index. Inserting or moving an entry without adjusting k[0] to k[5] there would bind keys to
// the wrong members.
constexpr std::array<std::string_view, 6> kProfileKeys = {"meta",    "nodes",     "skipped",
                                                          "notices", "fetchedAt", "lastError"};
// Positions 0 to 12 are the indexes used in read_subscription_meta, so the table and that list
// have to change together.
constexpr std::array<std::string_view, 13> kMetaKeys = {
    "upload",   "download",   "total",      "expire",   "title", "updateIntervalHours", "supportUrl", "webPageUrl",
    "announce", "refillDate", "providerId", "pingMode", "tarvel"};
constexpr std::array<std::string_view, 3> kSkippedKeys = {"name", "reason", "code"};

// A linear scan with exact comparison. An unknown key gives the table size, one past the last
// valid index, which cannot be mistaken for a hit: among the three skipped keys, "code" gives 2
// and an unlisted key gives 3.
std::size_t field_id(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k] == key) return k;
  return keys.size();
}

}  // namespace

std::size_t profile_field_id(std::string_view key) { return field_id(kProfileKeys, key); }
// With 13 keys, "upload" gives 0, "tarvel" gives 12 and an unlisted key gives 13. Adding a key
// shifts that last number, so callers should not hard-code it.
std::size_t meta_field_id(std::string_view key) { return field_id(kMetaKeys, key); }
std::size_t skipped_field_id(std::string_view key) { return field_id(kSkippedKeys, key); }

json::Result<TarvelHeaders> read_tarvel_headers(json::Reader in) {
  // The field list below refers to members of this local, so it must stay in place until
  // read_struct is done and may be moved from only afterwards, in finish. The other record readers
  // here keep the same order.
  TarvelHeaders t;
  // Every member defaults, also when the record is written as a shorter array.
  auto done = in.read_struct("TarvelHeaders", {
                                                  json::with_default("mirrors", t.mirrors),
                                                  json::with_default("routing", t.routing),
                                                  json::with_default("pingType", t.pingType),
                                                  json::with_default("dnsRemote", t.dnsRemote),
                                                  json::with_default("dnsDirect", t.dnsDirect),
                                                  json::with_default("recommended", t.recommended),
                                                  json::with_default("renewUrl", t.renewUrl),
                                                  json::with_default("topupUrl", t.topupUrl),
                                                  json::with_default("fragment", t.fragment),
                                                  json::with_default("fragmentParams", t.fragmentParams),
                                                  json::with_default("announceLevel", t.announceLevel),
                                                  json::with_default("latestVersion", t.latestVersion),
                                                  json::with_default("updateUrl", t.updateUrl),
                                                  json::with_default("updateManifest", t.updateManifest),
                                                  json::with_default("fallbackUrl", t.fallbackUrl),
                                                  json::with_default("newUrl", t.newUrl),
                                                  json::with_default("newDomain", t.newDomain),
                                                  json::with_default("happRouting", t.happRouting),
                                              });
  return json::finish(std::move(done), std::move(t));
}

json::Result<SubscriptionMeta> read_subscription_meta(json::Reader in) {
  SubscriptionMeta m;
  // Each k[n] below must stand beside the member of the same name, and the compiler does not check
  // this: exchanging k[0] and k[1] would still build and would swap upload and download.
  const auto& k = kMetaKeys;
  // A record written as an array must hold the first twelve; "tarvel" may be left out.
  auto done = in.read_struct("SubscriptionMeta", {
                                                     json::optional(k[0], m.upload),
                                                     json::optional(k[1], m.download),
                                                     json::optional(k[2], m.total),
                                                     json::optional(k[3], m.expire),
                                                     json::optional(k[4], m.title),
                                                     json::optional(k[5], m.updateIntervalHours),
                                                     json::optional(k[6], m.supportUrl),
                                                     json::optional(k[7], m.webPageUrl),
                                                     json::optional(k[8], m.announce),
                                                     json::optional(k[9], m.refillDate),
                                                     json::optional(k[10], m.providerId),
                                                     json::optional(k[11], m.pingMode),
                                                     json::with_default(k[12], m.tarvel, read_tarvel_headers),
                                                 });
  return json::finish(std::move(done), std::move(m));
}

json::Result<Skipped> read_skipped(json::Reader in) {
  Skipped s;
  const auto& k = kSkippedKeys;
  // An entry needs both name and reason, while one stored without a code is still accepted and
  // keeps the default of a new Skipped.
  auto done = in.read_struct("Skipped", {
                                            json::required(k[0], s.name),
                                            json::required(k[1], s.reason),
                                            json::with_default(k[2], s.code),
                                        });
  return json::finish(std::move(done), std::move(s));
}

json::Result<std::vector<Skipped>> read_skipped_list(json::Reader in) { return in.read_list(read_skipped); }

json::Result<Profile> read_profile(json::Reader in) {
  Profile p;
  const auto& k = kProfileKeys;
  // Every member has a default, so an empty object is a valid profile, with no nodes, no notices
  // and fetchedAt 0. A member that is present still goes through its own reader and can fail
  // there.
  auto done = in.read_struct("Profile", {
                                            json::with_default(k[0], p.meta, read_subscription_meta),
                                            json::with_default(k[1], p.nodes, read_node_list),
                                            json::with_default(k[2], p.skipped, read_skipped_list),
                                            json::with_default(k[3], p.notices),
                                            json::with_default(k[4], p.fetchedAt),
                                            json::with_default(k[5], p.lastError),
                                        });
  return json::finish(std::move(done), std::move(p));
}

// The keys are spelled as in read_tarvel_headers and follow the same order. They are not in a
// shared table, so a new member needs a line in both functions.
void write_tarvel_headers(json::Writer& out, const TarvelHeaders& t) {
  out.begin_object();
  json::json_field_string_list(out, "mirrors", t.mirrors);
  json::json_field_opt_string(out, "routing", t.routing);
  json::json_field_opt_string(out, "pingType", t.pingType);
  json::json_field_opt_string(out, "dnsRemote", t.dnsRemote);
  json::json_field_opt_string(out, "dnsDirect", t.dnsDirect);
  json::json_field_opt_string(out, "recommended", t.recommended);
  json::json_field_opt_string(out, "renewUrl", t.renewUrl);
  json::json_field_opt_string(out, "topupUrl", t.topupUrl);
  json::json_field_string_list(out, "fragment", t.fragment);
  json::json_field_opt_string(out, "fragmentParams", t.fragmentParams);
  json::json_field_opt_string(out, "announceLevel", t.announceLevel);
  json::json_field_opt_string(out, "latestVersion", t.latestVersion);
  json::json_field_opt_string(out, "updateUrl", t.updateUrl);
  json::json_field_opt_string(out, "updateManifest", t.updateManifest);
  // The last four keys are left out when unset, while the optional strings above are handed to the
  // writer in either case. The test also guards the dereference. The reader accepts the missing
  // keys because it gives each member a default.
  if (t.fallbackUrl) json::json_field_str(out, "fallbackUrl", *t.fallbackUrl);
  if (t.newUrl) json::json_field_str(out, "newUrl", *t.newUrl);
  if (t.newDomain) json::json_field_str(out, "newDomain", *t.newDomain);
  if (t.happRouting) json::json_field_str(out, "happRouting", *t.happRouting);
  out.end_object();
}

// The caller must have an object open, since a key is valid only there. The value has to follow at
// once, and write_subscription_meta opens and closes its own object for it.
void serialize_subscription_meta(json::Writer& obj, const SubscriptionMeta& meta) {
  obj.key("meta");
  write_subscription_meta(obj, meta);
}

// Writes the value alone, so it also fits where no key belongs, such as a document that holds just
// the metadata.
void write_subscription_meta(json::Writer& obj, const SubscriptionMeta& m) {
  obj.begin_object();
  json::json_field_opt_u64(obj, "upload", m.upload);
  json::json_field_opt_u64(obj, "download", m.download);
  json::json_field_opt_u64(obj, "total", m.total);
  json::json_field_opt_i64(obj, "expire", m.expire);
  json::json_field_opt_string(obj, "title", m.title);
  json::json_field_opt_u32(obj, "updateIntervalHours", m.updateIntervalHours);
  json::json_field_opt_string(obj, "supportUrl", m.supportUrl);
  json::json_field_opt_string(obj, "webPageUrl", m.webPageUrl);
  json::json_field_opt_string(obj, "announce", m.announce);
  json::json_field_opt_i64(obj, "refillDate", m.refillDate);
  json::json_field_opt_string(obj, "providerId", m.providerId);
  json::json_field_opt_string(obj, "pingMode", m.pingMode);
  // The nested object is written even when none of its members is set. The reader does not depend
  // on that, as it also takes metadata without this key.
  obj.key("tarvel");
  write_tarvel_headers(obj, m.tarvel);
  obj.end_object();
}

void serialize_skipped_list(json::Writer& obj, const std::vector<Skipped>& skipped) {
  obj.key("skipped");
  write_skipped_list(obj, skipped);
}

void write_skipped_list(json::Writer& obj, const std::vector<Skipped>& skipped) {
  obj.begin_array();
  // Input order is kept. With no entries the loop does nothing and the surrounding begin and end
  // calls leave an empty array, so the "skipped" member still has a value.
  for (const Skipped& s : skipped) {
    obj.begin_object();
    json::json_field_str(obj, "name", s.name);
    json::json_field_str(obj, "reason", s.reason);
    json::json_field_str(obj, "code", s.code);
    obj.end_object();
  }
  obj.end_array();
}

namespace {

// Shared body of the compact and pretty forms: the Writer passed in decides the layout, so the two
// forms hold the same members in the same order, that of kProfileKeys.
void write_profile(json::Writer& out, const Profile& p) {
  out.begin_object();
  serialize_subscription_meta(out, p.meta);
  // No key call comes before this, so write_nodes_field has to supply the "nodes" key itself, as
  // the two serialize functions around it do for theirs.
  write_nodes_field(out, p.nodes);
  serialize_skipped_list(out, p.skipped);
  json::json_field_string_list(out, "notices", p.notices);
  json::json_field_i64(out, "fetchedAt", p.fetchedAt);
  json::json_field_opt_string(out, "lastError", p.lastError);
  out.end_object();
}

}  // namespace

void write_profile_compact(const Profile& profile, std::string& out) {
  // A fresh Writer starts at the top level whatever the string already holds, and the string is
  // touched only once the whole text is ready. Existing text stays in front, so a caller that
  // reuses a buffer must clear it first.
  json::Writer w;
  write_profile(w, profile);
  out += w.text();
}

void write_profile_pretty(const Profile& profile, std::string& out, int indent) {
  json::Writer w(indent);
  write_profile(w, profile);
  out += w.text();
}

// Returning a const reference by value runs the copy constructor, and that is the whole copy. A
// reference as return type would tie the result to its source.
TarvelHeaders clone_tarvel_headers(const TarvelHeaders& tarvel) { return tarvel; }
SubscriptionMeta clone_subscription_meta(const SubscriptionMeta& meta) { return meta; }
std::vector<Skipped> clone_skipped_list(const std::vector<Skipped>& skipped) { return skipped; }

}  // namespace model
