#pragma once
// GTK's main loop as the framework's main loop: the thread that runs it owns every window, view
// and dialog.
#include "platform/base/main_loop.hpp"

namespace platform::gtk {

// Initialises GTK on the first call; false when there is no display to open (every later call
// answers the same).
bool gtk_available();

class GtkMainLoop : public platform::MainLoop {
 public:
  // Work runs from the default main context, in the order posted, never inside post() itself.
  void post(std::function<void()> work) override;
  // gtk_main(); needs gtk_available().
  void run() override;
  void quit() override;
};

}  // namespace platform::gtk
