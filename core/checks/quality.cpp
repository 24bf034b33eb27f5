/*
 * Turns rows of round-trip samples into latency summaries, a graded UDP result and smoothed
 * per-server values. Both row functions drop the missing replies with collect_replies, calculate
 * in doubles and round the results last, so the verdict rests on unrounded figures.
 * smooth_server_latencies keeps its unrounded state in a map owned by the caller.
 */
#include "core/checks/quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quality {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Halves away from zero, clamped to the unsigned 32-bit range.
std::uint32_t round_ms(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;  // negatives and NaN
  // Must come before the cast, because converting a double outside the target range is undefined
  // behaviour.
  if (r >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(r);
}

std::uint32_t saturate(std::size_t n) { return n > kU32Max ? kU32Max : static_cast<std::uint32_t>(n); }

// Needs at least one reply, since an empty row would divide by zero. The 0.0 start value makes the
// sum a double, so large replies cannot wrap it.
double mean(const std::vector<std::uint32_t>& r) {
  return std::accumulate(r.begin(), r.end(), 0.0) / static_cast<double>(r.size());
}

// Mean absolute difference of neighbours; needs at least two replies.
double neighbour_jitter(const std::vector<std::uint32_t>& r) {
  double sum = 0;
  // Converting before subtracting matters: unsigned subtraction would wrap whenever the later
  // reply is the smaller one.
  for (std::size_t i = 1; i < r.size(); ++i) sum += std::abs(static_cast<double>(r[i]) - static_cast<double>(r[i - 1]));
  return sum / static_cast<double>(r.size() - 1);
}

}  // namespace

std::vector<std::uint32_t> collect_replies(const std::vector<Sample>& samples) {
  std::vector<std::uint32_t> out;
  for (const Sample& s : samples)
    if (s) out.push_back(*s);
  return out;
}

LatencySummary summarize_latency_samples(const std::vector<Sample>& samples) {
  const std::vector<std::uint32_t> r = collect_replies(samples);
  LatencySummary s;
  s.sent = saturate(samples.size());
  s.received = saturate(r.size());
  if (!r.empty()) {
    s.avgMs = round_ms(mean(r));
    s.minMs = *std::min_element(r.begin(), r.end());
  }
  // Replies on both sides of a lost sample become neighbours: 20, lost, 30, 25 gives (10 + 5) / 2
  // = 7.5, rounded to 8.
  if (r.size() >= 2) s.jitterMs = round_ms(neighbour_jitter(r));
  return s;
}

UdpStats grade_udp_check(const std::vector<Sample>& samples) {
  const std::vector<std::uint32_t> r = collect_replies(samples);
  UdpStats u;
  u.sent = saturate(samples.size());
  const std::uint32_t received = saturate(r.size());
  u.lost = u.sent > received ? u.sent - received : 0;
  u.loss = u.sent == 0 ? 0.0f : static_cast<float>(u.lost) * 100.0f / static_cast<float>(u.sent);
  if (r.empty()) {
    u.verdict = "down";
    return u;
  }
  const double avg = mean(r);
  const double jitter = r.size() == 1 ? 0.0 : neighbour_jitter(r);
  // Both limits must be exceeded: with an average of 40 a spike lies above 90, with an average of
  // 100 above 200.
  for (std::uint32_t v : r)
    if (v > avg + 50 && v > 2 * avg) ++u.spikes;
  // Loss is tested first, so 2 lost of 10, which is 20 percent, is "poor" however steady the
  // replies are.
  if (u.loss >= 20)
    u.verdict = "poor";
  else if (u.spikes >= 3 || jitter >= 30 || u.loss >= 3)
    u.verdict = "fair";
  else
    u.verdict = "good";
  u.avgMs = round_ms(avg);
  u.jitterMs = round_ms(jitter);
  u.maxMs = *std::max_element(r.begin(), r.end());
  return u;
}

std::map<std::string, std::optional<std::uint32_t>> smooth_server_latencies(
    std::map<std::string, double>& smoothed, const std::map<std::string, Sample>& fresh) {
  std::map<std::string, std::optional<std::uint32_t>> out;
  for (const auto& [id, value] : fresh) {
    if (!value) {
      smoothed.erase(id);
      out[id] = std::nullopt;
      continue;
    }
    double v = *value;
    // An old value of 100 and a fresh 50 give 0.4 * 50 + 0.6 * 100 = 80; a server without an old
    // value starts at its fresh one.
    if (auto old = smoothed.find(id); old != smoothed.end()) v = 0.4 * v + 0.6 * old->second;
    // Stored before rounding, so rounding errors do not build up over repeated calls.
    smoothed[id] = v;
    out[id] = round_ms(v);
  }
  return out;
}

}  // namespace quality
