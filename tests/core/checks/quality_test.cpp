/*
 * Checks the figures derived from latency samples, where a lost probe is an empty sample. One
 * function summarizes plain latency, another grades a UDP check by loss, jitter and spikes, and a
 * third blends new server latencies into a map that the caller keeps between calls. Expected
 * values are exact, so rounding is part of what is tested.
 */
#include "core/checks/quality.hpp"

#include <gtest/gtest.h>

namespace {

using quality::Sample;
constexpr Sample kLost = std::nullopt;

// Expands pairs of value and count into a flat list, in order: {{5, 8}, {kLost, 2}} gives eight
// samples of 5 and then two lost ones. Order matters, because jitter depends on neighbouring
// samples.
std::vector<Sample> repeat(std::initializer_list<std::pair<Sample, int>> runs) {
  std::vector<Sample> out;
  for (auto [s, n] : runs) out.insert(out.end(), n, s);
  return out;
}

TEST(Quality, LatencySummary) {
  struct Case {
    std::string_view name;
    std::vector<Sample> samples;
    quality::LatencySummary expected;
  };
  // Fields that a row does not name keep their defaults, and the function must leave them so.
  // Jitter is the mean step between received neighbours: for 10, lost, 20 it spans the gap and is
  // 10. For 12, 12, 13 the steps are 0 and 1, so 0.5 rounds up to 1, while the average 12.33
  // rounds down to 12.
  const Case cases[] = {
      {"nothing received", {kLost, kLost}, {.sent = 2, .received = 0}},
      {"one reply has no jitter", {40}, {.sent = 1, .received = 1, .avgMs = 40, .minMs = 40}},
      // Jitter is the mean of 10 and 5, 7.5, rounded half away from zero.
      {"three replies", {10, 20, 15}, {.sent = 3, .received = 3, .avgMs = 15, .minMs = 10, .jitterMs = 8}},
      {"lost samples are skipped",
       {10, kLost, 20},
       {.sent = 3, .received = 2, .avgMs = 15, .minMs = 10, .jitterMs = 10}},
      {"half rounds up", {12, 13}, {.sent = 2, .received = 2, .avgMs = 13, .minMs = 12, .jitterMs = 1}},
      {"a third rounds down", {12, 12, 13}, {.sent = 3, .received = 3, .avgMs = 12, .minMs = 12, .jitterMs = 1}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quality::summarize_latency_samples(c.samples), c.expected);
  }
}

TEST(Quality, UdpGrading) {
  struct Case {
    std::string_view name;
    std::vector<Sample> samples;
    quality::UdpStats expected;
  };
  // In the row with three 20s and three 100s a single step of 80 is spread over five gaps, hence
  // jitter 16. With no replies the verdict is "down", even if nothing was sent. Jitter 30 alone is
  // enough for "fair", as the last row has neither loss nor spikes.
  const Case cases[] = {
      {"all lost", repeat({{kLost, 10}}), {.sent = 10, .lost = 10, .loss = 100, .verdict = "down"}},
      {"nothing sent", {}, {.verdict = "down"}},
      {"20 percent lost is poor whatever the times",
       repeat({{5, 8}, {kLost, 2}}),
       {.sent = 10, .lost = 2, .loss = 20, .avgMs = 5, .jitterMs = 0, .maxMs = 5, .spikes = 0, .verdict = "poor"}},
      // 100 is not above avg + 50 = 110.
      {"no spike below avg plus 50",
       {20, 20, 20, 100, 100, 100},
       {.sent = 6, .avgMs = 60, .jitterMs = 16, .maxMs = 100, .spikes = 0, .verdict = "good"}},
      // avg 67; 200 is above 117 and above 134; jitter 190/9.
      {"three spikes are fair",
       repeat({{10, 7}, {200, 3}}),
       {.sent = 10, .avgMs = 67, .jitterMs = 21, .maxMs = 200, .spikes = 3, .verdict = "fair"}},
      {"one reply has jitter 0", {42}, {.sent = 1, .avgMs = 42, .jitterMs = 0, .maxMs = 42, .verdict = "good"}},
      {"jitter 30 is fair", {10, 40}, {.sent = 2, .avgMs = 25, .jitterMs = 30, .maxMs = 40, .verdict = "fair"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quality::grade_udp_check(c.samples), c.expected);
  }
}

TEST(Quality, UdpLossThresholdOfThreePercent) {
  // Builds n samples with exactly one lost, so the loss is 100 / n percent. The equal replies keep
  // jitter and spikes at zero, which leaves loss as the only thing that can change the verdict.
  const auto one_of = [](int n) {
    std::vector<Sample> s(n - 1, Sample{10});
    s.push_back(kLost);
    return quality::grade_udp_check(s);
  };
  EXPECT_EQ(one_of(34).verdict, "good");  // 2.94 %
  EXPECT_EQ(one_of(33).verdict, "fair");  // 3.03 %
  // The loss is kept as a fraction, not rounded to a whole percent; otherwise 2.94 and 3.03 would
  // both be 3.
  EXPECT_FLOAT_EQ(one_of(33).loss, 100.0f / 33.0f);
}

TEST(Quality, SmoothingBlendsAndForgets) {
  // This map is the memory between calls and is changed in place, so the order of the two calls in
  // this test matters.
  std::map<std::string, double> smoothed = {{"a", 200}, {"b", 50}, {"keep", 70}};
  auto out = quality::smooth_server_latencies(smoothed, {{"a", 100}, {"b", kLost}, {"new", 37}});
  // The old value weighs 0.6 and the new one 0.4: 0.6 * 200 + 0.4 * 100 = 160. A server seen for
  // the first time takes its sample as it is. "keep" was not measured, so it is absent from the
  // output.
  EXPECT_EQ(out, (std::map<std::string, std::optional<std::uint32_t>>{{"a", 160}, {"b", std::nullopt}, {"new", 37}}));
  // The lost sample removed "b" from the memory, while the unmeasured "keep" stays.
  EXPECT_EQ(smoothed, (std::map<std::string, double>{{"a", 160}, {"keep", 70}, {"new", 37}}));
  // After a failure the next success starts afresh.
  out = quality::smooth_server_latencies(smoothed, {{"b", 90}});
  // Had the old 50 been remembered, the blend would give 0.6 * 50 + 0.4 * 90 = 66.
  EXPECT_EQ(out.at("b"), 90u);
}

}  // namespace
