#pragma once
// The filtering platform's stand-in: sessions, sublayers, transactions and filters with the calls
// and status codes of the Windows filter engine. On Linux it is an in-process engine that records
// what it is given and enforces nothing; tests read what was committed and make calls fail.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// Status codes of the filter engine (0 is success).
inline constexpr std::uint32_t kFwpOk = 0;
inline constexpr std::uint32_t kFwpInvalidHandle = 6;  // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kFwpFileNotFound = 2;   // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kFwpConditionNotFound = 0x80320002;
inline constexpr std::uint32_t kFwpFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kFwpSublayerNotFound = 0x80320007;
inline constexpr std::uint32_t kFwpAlreadyExists = 0x80320009;
inline constexpr std::uint32_t kFwpNoTxnInProgress = 0x8032000D;
inline constexpr std::uint32_t kFwpTxnInProgress = 0x8032000E;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  auto operator<=>(const Guid&) const = default;
};
// "{A3F38FDF-DF65-4F9F-AB64-230674C75A97}"
std::string to_string(const Guid& g);

enum class FwpLayer : std::uint8_t {
  AleAuthConnectV4,
  AleAuthRecvAcceptV4,
  AleAuthConnectV6,
  AleAuthRecvAcceptV6,
  IpForwardV4,
  IpForwardV6,
};
std::string_view layer_name(FwpLayer layer);

enum class FwpField : std::uint8_t {
  AleAppId,
  Flags,
  IpProtocol,
  IpLocalPort,  // the ICMP type on ICMP traffic
  IpRemotePort,
  IpRemoteAddress,
  IpLocalInterface,
  IpForwardInterface,
  SourceInterfaceIndex,
  IpDestinationAddress,
};

enum class FwpMatch : std::uint8_t { Equal, FlagsAllSet };
enum class FwpAction : std::uint8_t { Permit, Block };

struct V4AddrMask {
  std::uint32_t address = 0;  // host order
  std::uint32_t mask = 0;
  bool operator==(const V4AddrMask&) const = default;
};
struct V6AddrPrefix {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix = 0;
  bool operator==(const V6AddrPrefix&) const = default;
};
// The application identifier blob, copied into the condition.
using ByteBlob = std::vector<std::uint8_t>;

using FwpValue =
    std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, V4AddrMask, V6AddrPrefix, ByteBlob>;

struct FwpCondition {
  FwpField field = FwpField::Flags;
  FwpMatch match = FwpMatch::Equal;
  FwpValue value;
  bool operator==(const FwpCondition&) const = default;
};

struct FwpSessionSpec {
  bool dynamic = false;
  std::uint32_t txn_wait_timeout_ms = 0;
  std::string display_name;
  bool operator==(const FwpSessionSpec&) const = default;
};

struct FwpSublayer {
  Guid key;
  std::string display_name;
  std::uint16_t weight = 0;
  bool operator==(const FwpSublayer&) const = default;
};

struct FwpFilter {
  FwpLayer layer = FwpLayer::AleAuthConnectV4;
  Guid sublayer;
  std::string display_name;
  std::uint8_t weight = 0;
  FwpAction action = FwpAction::Block;
  std::vector<FwpCondition> conditions;  // empty: the call gets a null condition array
  bool operator==(const FwpFilter&) const = default;
};

using FwpEngineHandle = std::uint64_t;

// An application identifier as the engine hands it out; give it back with free_app_id.
struct FwpAppId {
  ByteBlob bytes;
  std::uint64_t token = 0;  // which allocation this is
};

// The filter engine's calls. Every call answers the engine's status code, results come through
// the out parameters.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual std::uint32_t engine_open(const FwpSessionSpec& session, FwpEngineHandle& engine) = 0;  // FwpmEngineOpen0
  virtual std::uint32_t engine_close(FwpEngineHandle engine) = 0;                                 // FwpmEngineClose0
  virtual std::uint32_t sublayer_add(FwpEngineHandle engine, const FwpSublayer& sublayer) = 0;    // FwpmSubLayerAdd0
  virtual std::uint32_t sublayer_get_by_key(FwpEngineHandle engine, const Guid& key,
                                            FwpSublayer& sublayer) = 0;  // FwpmSubLayerGetByKey0
  virtual std::uint32_t transaction_begin(FwpEngineHandle engine) = 0;   // FwpmTransactionBegin0
  virtual std::uint32_t transaction_commit(FwpEngineHandle engine) = 0;  // FwpmTransactionCommit0
  virtual std::uint32_t transaction_abort(FwpEngineHandle engine) = 0;   // FwpmTransactionAbort0
  virtual std::uint32_t filter_add(FwpEngineHandle engine, const FwpFilter& filter,
                                   std::uint64_t& id) = 0;  // FwpmFilterAdd0
  virtual std::uint32_t filter_delete_by_id(FwpEngineHandle engine, std::uint64_t id) = 0;  // FwpmFilterDeleteById0
  virtual std::uint32_t filter_get_by_id(FwpEngineHandle engine, std::uint64_t id,
                                         FwpFilter& filter) = 0;  // FwpmFilterGetById0
  // FwpmGetAppIdFromFileName0 for a path in Windows form.
  virtual std::uint32_t app_id_from_file_name(std::string_view windows_path, FwpAppId& app_id) = 0;
  virtual void free_app_id(FwpAppId& app_id) = 0;  // FwpmFreeMemory0
};

// A committed filter with the id the engine gave it.
struct FwpFilterRecord {
  std::uint64_t id = 0;
  FwpFilter filter;
};

// The in-process engine. Changes made inside a transaction stay apart until the commit; an abort
// (or closing the engine) drops them. Closing a dynamic session removes its sublayers and filters.
// Application ids are the file's canonical Windows path, lower-cased, in UTF-16LE with its
// terminating zero, given only for files that exist (through the drive root). Safe to call from several threads.
class InProcessFirewall final : public Firewall {
 public:
  // `drive_root`: where the Windows paths of application ids are found.
  explicit InProcessFirewall(std::filesystem::path drive_root) : drive_root_(std::move(drive_root)) {}

  std::uint32_t engine_open(const FwpSessionSpec& session, FwpEngineHandle& engine) override;
  std::uint32_t engine_close(FwpEngineHandle engine) override;
  std::uint32_t sublayer_add(FwpEngineHandle engine, const FwpSublayer& sublayer) override;
  std::uint32_t sublayer_get_by_key(FwpEngineHandle engine, const Guid& key, FwpSublayer& sublayer) override;
  std::uint32_t transaction_begin(FwpEngineHandle engine) override;
  std::uint32_t transaction_commit(FwpEngineHandle engine) override;
  std::uint32_t transaction_abort(FwpEngineHandle engine) override;
  std::uint32_t filter_add(FwpEngineHandle engine, const FwpFilter& filter, std::uint64_t& id) override;
  std::uint32_t filter_delete_by_id(FwpEngineHandle engine, std::uint64_t id) override;
  std::uint32_t filter_get_by_id(FwpEngineHandle engine, std::uint64_t id, FwpFilter& filter) override;
  std::uint32_t app_id_from_file_name(std::string_view windows_path, FwpAppId& app_id) override;
  void free_app_id(FwpAppId& app_id) override;

  // Test switch: the call named `call` ("FwpmFilterAdd0", ...) answers `status` the next `times`
  // times (negative: until cleared). A filter add also fails when `call` is the filter's display
  // name or its rule name (the part after "<brand>: "); an application-id query also fails
  // when `call` is the path asked for.
  void fail(std::string call, std::uint32_t status, int times = -1);
  void clear_faults();

  // What a restart of the filtering service does to our objects: the filters, or the sublayers
  // and their filters, vanish without any call of ours.
  void remove_filters_from_outside();
  void remove_sublayers_from_outside();
  // The filtering service restarted: every session is gone with what it owned, and its handle
  // answers as invalid from then on.
  void lose_sessions_from_outside();

  // The committed state, filters in the order they were added.
  std::vector<FwpFilterRecord> filters() const;
  std::vector<FwpSublayer> sublayers() const;
  // The sessions still open, by handle.
  std::map<FwpEngineHandle, FwpSessionSpec> sessions() const;
  // Application ids handed out and not yet freed.
  std::size_t app_ids_outstanding() const;

 private:
  struct Pending {
    std::vector<std::pair<std::uint64_t, FwpFilter>> adds;
    std::set<std::uint64_t> deletes;
  };
  struct Session {
    FwpSessionSpec spec;
    std::optional<Pending> txn;
  };
  struct Owned {
    FwpEngineHandle owner = 0;
    FwpFilter filter;
  };
  struct Fault {
    std::uint32_t status = 0;
    int times = -1;
  };

  std::optional<std::uint32_t> take_fault(std::string_view key);
  void drop_owned_by(FwpEngineHandle engine);

  const std::filesystem::path drive_root_;
  mutable std::mutex mutex_;
  std::map<FwpEngineHandle, Session> sessions_;
  std::map<Guid, std::pair<FwpEngineHandle, FwpSublayer>> sublayers_;
  std::map<std::uint64_t, Owned> filters_;  // ids grow, so the map's order is the add order
  std::map<std::string, Fault> faults_;
  std::set<std::uint64_t> app_ids_;
  FwpEngineHandle next_handle_ = 1;
  std::uint64_t next_filter_id_ = 1;
  std::uint64_t next_app_id_ = 1;
};

}  // namespace platform
