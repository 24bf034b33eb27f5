/*
 * Keeps a bounded history of traffic rates, writes one sample as a JSON object, and copies out the
 * samples newer than a given time. The copy is made under the ring's lock, so callers get values
 * of their own.
 */
#include "desktop/model/traffic_ring.hpp"

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"

namespace traffic_ring {

void TrafficRing::push(const TrafficSample& sample) {
  // Making room before appending holds the size at 600: the 601st push drops the first sample.
  if (samples_.size() >= kTrafficRingCapacity) samples_.pop_front();
  samples_.push_back(sample);
}

void write_traffic_sample(json::Writer& out, const TrafficSample& sample) {
  out.begin_object();
  json::json_field_i64(out, "at", sample.at);
  json::json_field_u64(out, "up", sample.up);
  json::json_field_u64(out, "down", sample.down);
  json::json_field_u64(out, "directUp", sample.directUp);
  json::json_field_u64(out, "directDown", sample.directDown);
  out.end_object();
}

std::vector<TrafficSample> samples_since(guarded::Guarded<TrafficRing>& ring, std::optional<std::uint64_t> since) {
  std::vector<TrafficSample> out;
  auto held = ring.lock();
  if (held.poisoned()) return out;
  for (const TrafficSample& sample : held->samples()) {
    // A sample before 1970 is never later than any `since`.
    if (since && (sample.at < 0 || static_cast<std::uint64_t>(sample.at) <= *since)) continue;
    out.push_back(sample);
  }
  return out;
}

}  // namespace traffic_ring
