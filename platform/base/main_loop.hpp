#pragma once
// The toolkit's main loop, as the framework's application drives it: work posted from any thread
// runs on the loop's thread, in order. GTK implements it (platform/gtk).
#include <functional>

namespace platform {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `work` for the loop's thread; safe from any thread, never waits.
  virtual void post(std::function<void()> work) = 0;
  // Runs the loop on the calling thread until quit.
  virtual void run() = 0;
  // Ends run(); safe from the loop's thread.
  virtual void quit() = 0;
};

}  // namespace platform
