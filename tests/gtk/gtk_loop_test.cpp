/*
 * Checks that work given to post() runs on the thread inside run(), in the order posted, and after
 * the code that posted it. Both tests end their loop from within, through posted work that calls
 * quit().
 */
#include "platform/gtk/gtk_loop.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gtk/gtk_test_loop.hpp"

namespace {

using platform::gtk::GtkMainLoop;

TEST(GtkMainLoop, RunsWorkPostedFromOtherThreadsInOrderUntilQuit) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  GtkMainLoop loop;
  std::vector<int> seen;
  std::thread::id loop_thread = std::this_thread::get_id();
  bool on_loop_thread = true;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i)
      loop.post([&, i] {
        seen.push_back(i);
        on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
      });
    // Posted last, so the five numbers are in before the loop ends; were it run earlier, seen
    // would be short.
    loop.post([&] { loop.quit(); });
  });
  loop.run();
  poster.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(on_loop_thread);
}

TEST(GtkMainLoop, WorkPostedOnTheLoopThreadRunsAfterTheCallerNotInsideIt) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  GtkMainLoop loop;
  std::vector<std::string> order;
  loop.post([&] {
    loop.post([&] {
      order.push_back("inner");
      loop.quit();
    });
    order.push_back("outer ends");
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"outer ends", "inner"}));
}

}  // namespace
