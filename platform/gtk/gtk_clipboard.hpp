#pragma once
// The desktop's clipboard through GTK. Plain C++: only the source includes the toolkit.
#include "platform/clipboard.hpp"

namespace platform::gtk {

class GtkClipboard final : public platform::Clipboard {
 public:
  // Main thread only (the thread that runs the toolkit's loop, which delivers the interface's
  // invokes): the selection is asked for and awaited there. Elsewhere it answers `open`, as a
  // clipboard held by another window would.
  std::optional<ClipboardFailure> read_unicode_text(const std::function<void(ClipboardMemory)>& read) override;
};

}  // namespace platform::gtk
