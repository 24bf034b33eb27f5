/*
 * Stops a leftover trace session by its name and checks that it is gone, then stops it once more
 * to show that a stop with no session left does no harm.
 */
#include "service/state/dns_trace_session.hpp"

#include <gtest/gtest.h>

#include "platform/system/event_trace.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(DnsTraceSession, StaleSessionsAreStoppedByName) {
  test_support::TempDir dir;
  platform::EventTraceStandIn etw(dir / "platform");
  etw.leave_session("Q58VPN-dns");
  svc_state::stop_stale_trace(etw, svc_state::kTraceSessionName);
  EXPECT_FALSE(etw.session_exists("Q58VPN-dns"));
  // None left: the failure is ignored.
  svc_state::stop_stale_trace(etw, svc_state::kTraceSessionName);
  EXPECT_EQ(etw.calls().back().result, platform::kErrorWmiInstanceNotFound);
}

}  // namespace
