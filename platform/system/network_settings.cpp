/*
 * Keeps two machine settings as JSON files under one root folder and answers reads with Windows
 * error codes. Both getters go the same way: a configured fault code answers first, an absent file
 * gives the default or empty result, and a file that does not parse is an error. Members that are
 * not found keep the struct's defaults. The setters ignore the fault switches and replace the
 * whole file.
 */
#include "platform/system/network_settings.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/base/json/access.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"

namespace platform {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorWriteFault = 29;

// Absent: no file. A file that is there but cannot be read or parsed is ERROR_FILE_NOT_FOUND.
std::expected<std::optional<json::Value>, SysError> read_state(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = json::parse_value(text);
  // The buffer iterators read past the stream's state flags, so `in` still tells whether the open
  // worked; reaching the end of the file does not make it false.
  if (!in || !value) return std::unexpected(windows_error(kErrorFileNotFound));
  return std::optional<json::Value>(std::move(*value));
}

std::expected<void, SysError> write_state(const std::filesystem::path& file, const json::Value& value) {
  std::error_code error;
  // The error is not looked at: without the folder the stream below cannot open, and the check on
  // `out` reports that.
  std::filesystem::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << json::write_compact(value);
  if (!out) return std::unexpected(windows_error(kErrorWriteFault));
  return {};
}

}  // namespace

NetworkSettings::NetworkSettings(std::filesystem::path root, NetworkSettingsFaults faults)
    : root_(std::move(root)), faults_(faults) {}

std::expected<WinHttpProxy, SysError> NetworkSettings::default_proxy() const {
  if (faults_.winhttp != 0) return std::unexpected(windows_error(faults_.winhttp));
  auto state = read_state(root_ / "winhttp.json");
  if (!state) return std::unexpected(std::move(state).error());
  WinHttpProxy proxy;
  // Two layers: the outer expected tells failure, the inner optional tells whether there was a
  // file, hence the double dereference below.
  if (!*state) return proxy;
  const json::Value& v = **state;
  if (auto type = json::non_negative_integer_member(v, "accessType"))
    proxy.access_type = static_cast<std::uint32_t>(*type);
  if (const std::string* text = json::string_member(v, "proxy")) proxy.proxy = *text;
  if (const std::string* text = json::string_member(v, "bypass")) proxy.bypass = *text;
  return proxy;
}

std::expected<std::vector<RasConnection>, SysError> NetworkSettings::active_connections(std::size_t capacity) const {
  if (faults_.ras != 0) return std::unexpected(windows_error(faults_.ras));
  auto state = read_state(root_ / "ras.json");
  if (!state) return std::unexpected(std::move(state).error());
  std::vector<RasConnection> out;
  // Content that parses but is no array counts as no connections.
  if (!*state || !(*state)->is_array()) return out;
  if ((*state)->size() > capacity) return std::unexpected(windows_error(kErrorBufferTooSmall));
  for (const json::Value& entry : **state) {
    RasConnection c;
    if (const std::string* name = json::string_member(entry, "entryName")) c.entry_name = *name;
    // Cut on reading; the file keeps the full text set_connections was given.
    if (const std::string* type = json::string_member(entry, "deviceType"))
      c.device_type = std::string(text::take_chars(*type, kRasDeviceTypeChars));
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<void, SysError> NetworkSettings::set_default_proxy(const WinHttpProxy& proxy) const {
  return write_state(root_ / "winhttp.json",
                     {{"accessType", proxy.access_type}, {"proxy", proxy.proxy}, {"bypass", proxy.bypass}});
}

std::expected<void, SysError> NetworkSettings::set_connections(std::span<const RasConnection> connections) const {
  // An explicit array, so that an empty span is stored as an empty list.
  json::Value all = json::Value::array();
  for (const RasConnection& c : connections)
    all.push_back({{"entryName", c.entry_name}, {"deviceType", c.device_type}});
  return write_state(root_ / "ras.json", all);
}

}  // namespace platform
