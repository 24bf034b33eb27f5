#pragma once
// The stored JSON form of the active subscription's content: `Profile`, `SubscriptionMeta`,
// `TarvelHeaders` and `Skipped`. Reading rules as for nodes (core/node_json.hpp): exact keys,
// unknown keys skipped, a repeated key or a value of the wrong kind fails the whole read.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/model/profile.hpp"

namespace model {

json::Result<Profile> read_profile(json::Reader in);
json::Result<SubscriptionMeta> read_subscription_meta(json::Reader in);
json::Result<TarvelHeaders> read_tarvel_headers(json::Reader in);
json::Result<Skipped> read_skipped(json::Reader in);
json::Result<std::vector<Skipped>> read_skipped_list(json::Reader in);

// Member numbers of the keys in declaration order; the number after the last member for any
// other key (which the readers skip).
std::size_t profile_field_id(std::string_view key);
std::size_t meta_field_id(std::string_view key);
std::size_t skipped_field_id(std::string_view key);

// The member "meta" / "skipped" into the object `obj` is writing.
void serialize_subscription_meta(json::Writer& obj, const SubscriptionMeta& meta);
void serialize_skipped_list(json::Writer& obj, const std::vector<Skipped>& skipped);
// Their values, without a key.
void write_subscription_meta(json::Writer& out, const SubscriptionMeta& meta);
void write_skipped_list(json::Writer& out, const std::vector<Skipped>& skipped);
// The object of a `TarvelHeaders`, without a key.
void write_tarvel_headers(json::Writer& out, const TarvelHeaders& tarvel);

// Appends the whole profile to `out`: compact, or pretty with `indent` spaces per level.
void write_profile_compact(const Profile& profile, std::string& out);
void write_profile_pretty(const Profile& profile, std::string& out, int indent);

// Copies that share nothing with their source.
TarvelHeaders clone_tarvel_headers(const TarvelHeaders& tarvel);
SubscriptionMeta clone_subscription_meta(const SubscriptionMeta& meta);
std::vector<Skipped> clone_skipped_list(const std::vector<Skipped>& skipped);

}  // namespace model
