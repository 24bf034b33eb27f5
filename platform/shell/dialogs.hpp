#pragma once
// The framework's dialogs: shown without blocking the caller, each answering a callback on the
// main thread. GTK implements it (platform/gtk); headless tests script the answers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

// Closed: the dialog went away without a button.
enum class DialogAnswer { Ok, Cancel, Closed };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::string title;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show_message(MessageDialog dialog, std::function<void(DialogAnswer)> done) = 0;
  // The chosen paths; none when cancelled.
  virtual void pick_files(FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
};

}  // namespace platform
