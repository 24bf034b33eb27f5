/*
 * Writes files atomically, seals secrets and moves unusable files aside, working through the file
 * and sealer objects it is given. A sealed write goes from payload to sealed blob, base64,
 * envelope, pretty JSON, temporary file and rename; a failure before the rename leaves the target
 * untouched. Writers of one temporary name wait for each other, while the error lines have a lock
 * of their own. The objects passed to the constructor are held by reference and must outlive the
 * store.
 */
#include "desktop/storage/store.hpp"

#include <sodium.h>

#include <limits>
#include <ostream>

#include "core/base/text.hpp"
#include "desktop/storage/base64.hpp"

namespace storage {

namespace {

SaveError os_error(const std::error_code& ec) { return {ec.message()}; }

// Standard alphabet with canonical padding: the length is a multiple of four and no bit of the
// last character is left over.
std::optional<std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // An upper bound, since padding yields fewer bytes: "TQ==" has 4 characters, so 3 bytes are
  // reserved and 1 is kept.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium can report success after stopping early, so the end is also
  // compared with that of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::filesystem::path temp_path(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("tmp");
}

// Numbers 0 and 1 give the same name, so a search for a free one starts at 1.
std::filesystem::path quarantine_path(const std::filesystem::path& target, unsigned number) {
  return std::filesystem::path(target).replace_extension(number <= 1 ? std::string("broken.json")
                                                                     : "broken-" + std::to_string(number) + ".json");
}

json::Value sealed_envelope(std::string sealed_text) { return json::Value{{"dpapi", std::move(sealed_text)}}; }

std::optional<std::string> envelope_sealed_text(const json::Value& document) {
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find("dpapi");
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string refused_message(const std::filesystem::path& file, std::string_view reader_error) {
  return file.string() + ": " + std::string(reader_error) + "; используются значения по умолчанию";
}

std::string unseal_failed_message(const std::filesystem::path& file) {
  return file.string() + ": не удалось расшифровать, используются значения по умолчанию";
}

storage::Store::Store(platform::FileOps& files, platform::Sealer& sealer, std::ostream& errors)
    : files_(files), sealer_(sealer), errors_(errors) {}

// The key is absolute and normalised, so "x/../a.tmp" and "a.tmp" share one lock; the normalising
// is lexical and does not resolve links. Entries are never removed, so the reference stays valid
// after `locks_mutex_` is released.
std::mutex& storage::Store::lock_for(const std::filesystem::path& temp) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(temp, ec);
  if (ec) key = temp;
  std::lock_guard guard(locks_mutex_);
  auto& slot = locks_[key.lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::expected<void, storage::SaveError> storage::Store::write_json_atomic(const std::filesystem::path& target,
                                                                          const json::Value& value) {
  // The document is complete in memory before any file is touched.
  return write_text_atomic(target, json::write_pretty(value));
}

std::expected<void, storage::SaveError> storage::Store::write_text_atomic(const std::filesystem::path& target,
                                                                          std::string_view text) {
  if (const auto parent = target.parent_path(); !parent.empty()) {
    if (auto made = files_.create_directories(parent); !made) return std::unexpected(os_error(made.error()));
  }
  const std::filesystem::path temp = temp_path(target);
  // Held until after the rename: a second writer could otherwise write into the same temporary
  // file or move it half-written.
  std::lock_guard one_writer(lock_for(temp));
  auto fd = files_.open_for_write(temp);
  if (!fd) return std::unexpected(os_error(fd.error()));
  platform::FileStatus done = files_.write_all(*fd, text);
  if (done) done = files_.flush(*fd);
  // Closed after a failure as well, and before the rename; `done` keeps the error of the first
  // step that failed.
  files_.close(*fd);
  if (!done) return std::unexpected(os_error(done.error()));
  // The target changes only here, and then in full.
  if (auto moved = files_.rename_replace(temp, target); !moved) return std::unexpected(os_error(moved.error()));
  return {};
}

std::expected<void, storage::SaveError> storage::Store::write_sealed_atomic(const std::filesystem::path& target,
                                                                            std::string_view payload,
                                                                            std::string_view what) {
  auto sealed = seal_secret(payload);
  if (!sealed) return std::unexpected(seal_failed(target, what));
  return write_json_atomic(target, sealed_envelope(std::move(*sealed)));
}

storage::SaveError storage::Store::seal_failed(const std::filesystem::path& file, std::string_view what) {
  std::string error = file.string() + ": не удалось зашифровать " + std::string(what) + ", файл не записан";
  print_line(error);
  return {std::move(error)};
}

std::optional<std::string> storage::Store::seal_secret(std::string_view bytes) {
  // The longest input accepted is 4,294,967,295 bytes, the largest 32-bit length; anything longer
  // counts as a failed sealing.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto blob = sealer_.seal(bytes);
  if (!blob) return std::nullopt;
  return base64_encode(*blob);
}

std::string base64_encode(std::string_view bytes) {
  // The length sodium gives includes the terminating NUL: one byte encodes to 4 characters and so
  // needs 5 places, cut back to 4 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> storage::Store::unseal_secret(std::string_view text) {
  // Trimmed first, because the decoder skips no characters and a trailing line feed would already
  // break its multiple-of-four test.
  auto blob = base64_decode_canonical(text::trim(text));
  if (!blob || blob->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto plain = sealer_.unseal(*blob);
  // The opened bytes must be UTF-8, since the loaders parse them as JSON or put them into a JSON
  // string.
  if (!plain || !text::is_valid_utf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

bool storage::Store::quarantine(const std::filesystem::path& file, std::string_view message) {
  bool done = false;
  // A free name each time, so an earlier quarantined file is never replaced.
  for (unsigned number = 1; number < std::numeric_limits<unsigned>::max(); ++number) {
    auto moved = files_.rename_no_replace(file, quarantine_path(file, number));
    done = moved.has_value();
    // Only a taken name leads to the next number: with local.broken.json present the file becomes
    // local.broken-2.json. Any other error, such as a missing file, ends the loop and the answer
    // is false.
    if (moved || moved.error() != std::errc::file_exists) break;
  }
  print_line(message);
  return done;
}

void storage::Store::print_line(std::string_view message) {
  // The line is put together before the lock is taken and then written whole, so lines from
  // several threads do not mix.
  std::string line = "[tarvel] ";
  line += message;
  line += '\n';
  std::lock_guard guard(errors_mutex_);
  errors_ << line << std::flush;
}

}  // namespace storage
