// The qr verb of q58-core, run as a process.
#include <gtest/gtest.h>

#include "core/import/subscription_qr.hpp"
#include "tools/run_tool.hpp"

namespace {

TEST(ToolVerbs, QrPrintsTheSvgOfTheStoredLink) {
  const std::string svg = *subscription_qr::subscription_qr_svg("https://a.example/s");
  // One closing line break is the shell's, not the link's.
  for (std::string_view input : {"https://a.example/s", "https://a.example/s\n", "https://a.example/s\r\n"}) {
    SCOPED_TRACE(input);
    const ToolRun run = run_tool("qr", std::string(input));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, svg);
  }
}

TEST(ToolVerbs, QrOfALinkTooLongAnswersTheCommandError) {
  const ToolRun run = run_tool("qr", "https://a.example/" + std::string(2400, 'z'));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"code\":\"internal\",\"message\":\"qr\"}\n");
}

}  // namespace
