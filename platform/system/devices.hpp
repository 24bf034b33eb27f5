#pragma once
// The Configuration Manager's stand-in (the device nodes the service looks up and removes): one
// record per device instance under <platform root>/devices, so the service and a fake engine's
// tunnel see the same devices. A device is present or phantom (installed, not attached); a record
// that names an owner process turns phantom when that process ends, as a Wintun adapter does when
// its engine ends without removing it. Answers are CONFIGRET codes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kCrSuccess = 0x00;
inline constexpr std::uint32_t kCrNoSuchDevnode = 0x0D;
inline constexpr std::uint32_t kCrRemoveVetoed = 0x17;
inline constexpr std::uint32_t kCrAccessDenied = 0x33;

// CM_LOCATE_DEVNODE_NORMAL finds present devices only; CM_LOCATE_DEVNODE_PHANTOM finds phantom
// ones as well.
enum class LocateMode : std::uint8_t { normal, phantom };

struct DeviceRecord {
  std::string instance_id;
  bool present = true;
  // While set, the device is present only as long as this process lives.
  std::optional<std::uint32_t> owner_pid{};
  bool operator==(const DeviceRecord&) const = default;
};

// A located device node (DEVINST): its instance id.
struct DevInst {
  std::string instance_id;
};

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // CM_Locate_DevNodeW: kCrSuccess with the node in `found`, else kCrNoSuchDevnode (or a fault).
  virtual std::uint32_t locate(std::string_view instance_id, LocateMode mode, DevInst& found) = 0;
  // CM_Uninstall_DevNode with flags 0: the record goes.
  virtual std::uint32_t uninstall(const DevInst& node) = 0;
};

struct DeviceFaults {
  std::uint32_t locate_normal = kCrSuccess;   // every normal locate answers this code
  std::uint32_t locate_phantom = kCrSuccess;  // every phantom locate answers this code
  std::uint32_t uninstall = kCrSuccess;       // every uninstall answers this code, the record stays
};

class FileDeviceManager final : public DeviceManager {
 public:
  explicit FileDeviceManager(std::filesystem::path root, DeviceFaults faults = {});
  // Under platform_root().
  static FileDeviceManager for_platform_root();

  std::uint32_t locate(std::string_view instance_id, LocateMode mode, DevInst& found) override;
  std::uint32_t uninstall(const DevInst& node) override;

  void set_faults(DeviceFaults faults) { faults_ = faults; }

 private:
  std::filesystem::path root_;
  DeviceFaults faults_;
};

// Records, one file per instance id (ASCII case ignored, as device ids are). Adding an existing id
// replaces its record; removing a missing one is not an error. False when the file cannot be
// written or removed.
bool add_device(const std::filesystem::path& root, const DeviceRecord& record);
bool remove_device(const std::filesystem::path& root, std::string_view instance_id);
// The record as stored; none when there is none or it is damaged.
std::optional<DeviceRecord> device_record(const std::filesystem::path& root, std::string_view instance_id);
// Present now: a present record whose owner, if it names one, still runs.
bool device_present(const DeviceRecord& record);

// The instance id the Wintun driver gives the adapter of this alias: "SWD\Wintun\" and a GUID
// read from the MD5 digest of "wintun" followed by the alias, in registry form, upper case.
std::string wintun_instance_id(std::string_view alias);

}  // namespace platform
