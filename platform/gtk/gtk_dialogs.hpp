#pragma once
// The framework's dialogs on GTK 3: non-modal, never blocking the main loop; each answers its
// callback once, on the main thread, and is destroyed after the answer.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/shell/dialogs.hpp"

namespace platform::gtk {

class GtkDialogs : public platform::Dialogs {
 public:
  GtkDialogs();
  ~GtkDialogs() override;  // dialogs still open answer Closed
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  // Main thread.
  void show_message(MessageDialog dialog, std::function<void(DialogAnswer)> done) override;
  void pick_files(FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override;

  // Test hooks: the dialogs open now, oldest first.
  std::size_t open_count() const;
  // The labels of the OK and cancel buttons of open dialog `index`; empty when there is none.
  std::vector<std::string> button_labels(std::size_t index) const;
  // Answers open dialog `index` as its button (Ok, Cancel) or its window's close (Closed) would;
  // false when there is none.
  bool respond(std::size_t index, DialogAnswer answer);

  struct Open;

 private:
  std::vector<Open*> open_;  // each owned until its answer
};

}  // namespace platform::gtk
