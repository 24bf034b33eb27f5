#pragma once
// The file store: atomic JSON writes through a temporary file, secrets sealed for the current
// user and carried as base64, the sealed envelope, and the quarantine of unreadable files.
// Every operation blocks the calling thread.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "platform/base/files.hpp"
#include "platform/system/sealer.hpp"

namespace storage {

// A file that was not written: the failing step's text (the system's, or the store's own line when
// a secret could not be sealed), as the saves' callers log it or put it in a command error.
struct SaveError {
  std::string message;
  bool operator==(const SaveError&) const = default;
};

// settings.json -> settings.tmp; a name without an extension gets ".tmp" appended.
std::filesystem::path temp_path(const std::filesystem::path& target);
// local.json -> local.broken.json; number 2 and up give local.broken-2.json, ...
std::filesystem::path quarantine_path(const std::filesystem::path& target, unsigned number = 1);

// The sealed envelope: {"dpapi": <sealed text>}.
json::Value sealed_envelope(std::string sealed_text);
// The sealed text when the document is an object whose "dpapi" member is a string; none when
// the document is the file's plain form.
std::optional<std::string> envelope_sealed_text(const json::Value& document);

// The loaders' lines for a file they set aside: content the reader refused, and a sealed
// envelope that could not be opened or read.
std::string refused_message(const std::filesystem::path& file, std::string_view reader_error);
std::string unseal_failed_message(const std::filesystem::path& file);

class Store {
 public:
  // `errors` receives the store's own lines; the program passes standard error.
  Store(platform::FileOps& files, platform::Sealer& sealer, std::ostream& errors);

  // Writes the pretty form (two spaces per level, keys in byte order, no line feed at the end)
  // beside the target, flushes it and moves it over the target. The
  // target is either unchanged or replaced in full; the error is the failing step's text.
  std::expected<void, SaveError> write_json_atomic(const std::filesystem::path& target, const json::Value& value);
  // The same procedure for a document a record's own writer produced.
  std::expected<void, SaveError> write_text_atomic(const std::filesystem::path& target, std::string_view text);

  // Seals `payload` (a record's compact text) and writes it atomically as the sealed envelope.
  // When sealing fails nothing is written and the old file stays: the line of
  // `seal_failed` is printed and answered, since the payload holds secrets.
  std::expected<void, SaveError> write_sealed_atomic(const std::filesystem::path& target, std::string_view payload,
                                                     std::string_view what);
  // "<file>: не удалось зашифровать <what>, файл не записан", printed; the error of a save refused
  // because a secret would have gone to disk in the clear.
  SaveError seal_failed(const std::filesystem::path& file, std::string_view what);

  // Base64 of the blob sealed for the current user; none when sealing fails.
  std::optional<std::string> seal_secret(std::string_view bytes);
  // The sealed text back; none for anything that is not canonical base64 of a blob of this
  // user holding UTF-8. Surrounding white space is ignored.
  std::optional<std::string> unseal_secret(std::string_view text);

  // Moves an unusable file aside to a quarantine name that is still free, then prints
  // `message`. A failed move is ignored: the line is printed anyway. True when the file moved.
  bool quarantine(const std::filesystem::path& file, std::string_view message);
  // "[tarvel] ", the message and a line feed on the error stream; never in the log file.
  void print_line(std::string_view message);

  platform::FileOps& files() { return files_; }

 private:
  std::mutex& lock_for(const std::filesystem::path& temp);

  platform::FileOps& files_;
  platform::Sealer& sealer_;
  std::ostream& errors_;
  std::mutex errors_mutex_;
  // All writers of a target share its temporary file, so each temporary name has one lock.
  std::mutex locks_mutex_;
  std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace storage
