/*
 * Reads a player's command strings by peeling fixed words off a view until only the alias is left.
 * send_string records the command and then has answer() judge it under the same lock. The set of
 * opened aliases is the state the commands share: open adds to it, and stop, seek and play demand
 * membership. Nothing removes an alias, so a stopped one can be played again.
 */
#include "platform/shell/mci.hpp"

#include <filesystem>

namespace platform {

namespace {

// Leaves `text` untouched on a mismatch, so answer() can try the next form on the same view.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool take_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// An alias is one word.
bool is_alias(std::string_view alias) {
  return !alias.empty() && alias.find_first_of(" \t\"") == std::string_view::npos;
}

}  // namespace

std::uint32_t StandInMci::send_string(std::string_view command) {
  std::lock_guard lock(mutex_);
  commands_.emplace_back(command);
  return answer(command);
}

// Runs with mutex_ already held by send_string; locking it again here would deadlock.
std::uint32_t StandInMci::answer(std::string_view command) {
  std::string_view rest = command;
  if (take_prefix(rest, "open \"")) {
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) return kMciErrUnrecognizedCommand;
    const std::string_view file = rest.substr(0, quote);
    rest.remove_prefix(quote + 1);
    if (!take_prefix(rest, " type mpegvideo alias ") || !is_alias(rest)) return kMciErrUnrecognizedCommand;
    // Checked before the file, so a reused alias answers as a duplicate even when the file is
    // missing.
    if (open_.contains(rest)) return kMciErrDuplicateAlias;
    std::error_code ec;
    // With an error code given, a failed lookup does not throw and counts as not found.
    if (!std::filesystem::is_regular_file(std::filesystem::path(file), ec)) return kMciErrFileNotFound;
    open_.emplace(rest);
    return 0;
  }
  if (take_prefix(rest, "stop ")) {
    if (!open_.contains(rest)) return kMciErrInvalidDeviceName;
    // One alias plays at a time: after play a and play b, stop a succeeds and leaves b playing.
    if (playing_ == rest) playing_.clear();
    return 0;
  }
  if (take_prefix(rest, "seek ")) {
    if (!take_suffix(rest, " to start")) return kMciErrUnrecognizedCommand;
    return open_.contains(rest) ? 0 : kMciErrInvalidDeviceName;
  }
  if (take_prefix(rest, "play ")) {
    if (!open_.contains(rest)) return kMciErrInvalidDeviceName;
    playing_ = rest;
    return 0;
  }
  return kMciErrUnrecognizedCommand;
}

std::vector<std::string> StandInMci::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::string StandInMci::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

}  // namespace platform
