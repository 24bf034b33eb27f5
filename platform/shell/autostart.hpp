#pragma once
// Start at logon, the stand-in for the autostart plug-in's Run entry: an XDG autostart entry,
// <config_home>/autostart/<name>.desktop, that starts the program with its launch arguments.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/shell_error.hpp"
#include "platform/shell/url_scheme.hpp"

namespace platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // The error is the facility's text, shown to nobody but kept in the command's answer.
  virtual std::expected<void, ShellError> enable() = 0;
  virtual std::expected<void, ShellError> disable() = 0;
  virtual std::expected<bool, ShellError> is_enabled() const = 0;
};

class XdgAutostart final : public Autostart {
 public:
  // `name`: the entry's file stem; `executable`: absolute; `args`: plain words (no quoting is
  // applied to them, so callers pass options such as "--minimized").
  XdgAutostart(XdgDirs dirs, std::string name, std::filesystem::path executable, std::vector<std::string> args);

  // Writes the entry, replacing one that is there.
  std::expected<void, ShellError> enable() override;
  // Removes the entry; none there is not a failure.
  std::expected<void, ShellError> disable() override;
  // True while the entry exists and is not switched off by Hidden=true or
  // X-GNOME-Autostart-enabled=false (a desktop's settings panel writes those instead of
  // deleting the file); an entry that cannot be read is an error.
  std::expected<bool, ShellError> is_enabled() const override;

  std::filesystem::path entry_path() const;
  // The file's text as enable() writes it.
  std::string entry_text() const;

 private:
  XdgDirs dirs_;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

}  // namespace platform
