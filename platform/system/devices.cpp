/*
 * Device nodes are kept as one JSON file per instance id, and locate and uninstall are answered
 * from those files with CONFIGRET codes. The free functions do the file work and take the root as
 * an argument, so a caller can change devices without a manager. FileDeviceManager holds only the
 * root and its faults and reads the file again on each call, so a record changed by another
 * process shows at the next call.
 */
#include "platform/system/devices.hpp"


#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "platform/base/keyed_files.hpp"
#include "platform/system/process.hpp"
#include "platform/system/sealer.hpp"

namespace platform {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& root) { return root / "devices"; }

std::filesystem::path file_of(const std::filesystem::path& root, std::string_view id) {
  return keyed_file(folder_of(root), id);
}

// One device's file; "ownerPid" only while the device has an owner.
constexpr auto kRecordFields = fields::table(
    "DeviceRecord", fields::member<&DeviceRecord::instance_id>("id", json::Presence::required),
    fields::member<&DeviceRecord::present>("present", json::Presence::required),
    fields::member<&DeviceRecord::owner_pid>("ownerPid", json::Presence::optional, fields::Write::unless_empty));

std::string write_record(const DeviceRecord& record) {
  json::Writer w;
  fields::write(w, kRecordFields, record);
  return w.take();
}

json::Result<DeviceRecord> read_record(json::Reader in) { return fields::read(in, kRecordFields); }

}  // namespace

FileDeviceManager::FileDeviceManager(std::filesystem::path root, DeviceFaults faults)
    : root_(std::move(root)), faults_(faults) {}

FileDeviceManager FileDeviceManager::for_platform_root() { return FileDeviceManager(platform_root()); }

// A fault set for the mode answers before any file is read, and `found` is written only on
// success. With present true and owner 4321 already ended, normal mode gives kCrNoSuchDevnode
// while phantom mode still finds the record.
std::uint32_t FileDeviceManager::locate(std::string_view instance_id, LocateMode mode, DevInst& found) {
  const std::uint32_t fault = mode == LocateMode::normal ? faults_.locate_normal : faults_.locate_phantom;
  if (fault != kCrSuccess) return fault;
  const auto record = device_record(root_, instance_id);
  if (!record) return kCrNoSuchDevnode;
  if (mode == LocateMode::normal && !device_present(*record)) return kCrNoSuchDevnode;
  found.instance_id = record->instance_id;
  return kCrSuccess;
}

std::uint32_t FileDeviceManager::uninstall(const DevInst& node) {
  if (faults_.uninstall != kCrSuccess) return faults_.uninstall;
  // Needed because remove_device also succeeds when there is no file. A damaged record reads as
  // none, so it answers kCrNoSuchDevnode and its file stays.
  if (!device_record(root_, node.instance_id)) return kCrNoSuchDevnode;
  return remove_device(root_, node.instance_id) ? kCrSuccess : kCrAccessDenied;
}

bool add_device(const std::filesystem::path& root, const DeviceRecord& record) {
  return replace_small_file(file_of(root, record.instance_id), write_record(record)).has_value();
}

bool remove_device(const std::filesystem::path& root, std::string_view instance_id) {
  std::error_code ec;
  std::filesystem::remove(file_of(root, instance_id), ec);
  // Judged by the error code, since remove itself returns false for a file that was already
  // missing.
  return !ec;
}

std::optional<DeviceRecord> device_record(const std::filesystem::path& root, std::string_view instance_id) {
  std::ifstream in(file_of(root, instance_id), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto record = json::read(bytes.str(), read_record);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A false `present` wins whatever the owner does; a record without an owner stays present until it
// is rewritten or removed.
bool device_present(const DeviceRecord& record) {
  return record.present && (!record.owner_pid || process_alive(*record.owner_pid));
}

std::string wintun_instance_id(std::string_view alias) {
  const std::string input = "wintun" + std::string(alias);
  unsigned char d[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), d, &size, EVP_md5(), nullptr);
  // The digest is the GUID as laid out in memory: Data1..Data3 little-endian, Data4 as bytes.
  const std::uint32_t data1 = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  // Low byte first: d[4] = 0x05 and d[5] = 0x06 give 0x0605, printed as 0605.
  const unsigned data2 = d[4] | (d[5] << 8);
  const unsigned data3 = d[6] | (d[7] << 8);
  // Doubled braces print as the literal braces around the GUID. Data4 keeps the digest's byte
  // order, so d[8] to d[15] are printed one by one.
  return fmt::format("SWD\\Wintun\\{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", data1,
                     data2, data3, d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

}  // namespace platform
