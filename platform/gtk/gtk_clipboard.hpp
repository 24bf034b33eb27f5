#pragma once
// The desktop's clipboard through GTK. Plain C++: only the source includes the toolkit.
#include <thread>

#include "platform/shell/clipboard.hpp"

namespace platform::gtk {

class GtkClipboard final : public platform::Clipboard {
 public:
  // Made on the toolkit's thread, which also delivers the interface's invokes.
  GtkClipboard();

  // The toolkit's thread only: the selection is asked for and awaited there, in a nested loop.
  // Any other thread is told `open`, as when another window holds the clipboard.
  std::optional<ClipboardFailure> read_unicode_text(const std::function<void(ClipboardMemory)>& read) override;

 private:
  std::thread::id toolkit_thread_;
};

}  // namespace platform::gtk
