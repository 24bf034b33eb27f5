/*
 * Keeps an in-memory model of a packet-filter engine: sessions own sublayers and filters, and
 * calls answer status codes instead of throwing for engine errors. A caller opens a session,
 * registers a sublayer, then adds filters, either directly or staged in the session's transaction
 * until commit moves them into the shared filter table. The calls that return a status take the
 * one mutex and look for an injected fault before touching any state, so a forced failure leaves
 * sessions, sublayers and filters as they were. Handles, filter ids and application-id tokens come
 * from separate rising counters.
 */
#include "platform/system/firewall.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "platform/base/windows_paths.hpp"

namespace platform {

// Doubled braces print literal ones, and the first two bytes of data4 form the fourth group.
// Fields are zero-padded, so a data1 of 0x1A prints as 0000001A.
std::string to_string(const Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

std::string_view layer_name(FwpLayer layer) {
  switch (layer) {
    case FwpLayer::AleAuthConnectV4: return "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
    case FwpLayer::AleAuthRecvAcceptV4: return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4";
    case FwpLayer::AleAuthConnectV6: return "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
    case FwpLayer::AleAuthRecvAcceptV6: return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6";
    case FwpLayer::IpForwardV4: return "FWPM_LAYER_IPFORWARD_V4";
    case FwpLayer::IpForwardV6: return "FWPM_LAYER_IPFORWARD_V6";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new layer lacks a case.
  return "?";
}

namespace {

// UTF-16LE of the text with a terminating zero, as the engine's identifiers hold wide paths.
ByteBlob utf16le_with_zero(std::string_view s) {
  ByteBlob out;
  // Writes the low byte first, which makes the output little-endian on every host.
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::next_code_point(s, pos);
    // Code points above the 16-bit range need a surrogate pair. U+1F600 leaves v = 0xF600, giving
    // the units D83D and DE00, stored as 3D D8 00 DE.
    if (c >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(c));
    }
  }
  unit(0);
  return out;
}

}  // namespace

// A second call with the same key replaces the earlier fault and its remaining count; a count of 0
// never fires.
void InProcessFirewall::fail(std::string call, std::uint32_t status, int times) {
  std::lock_guard lock(mutex_);
  faults_[std::move(call)] = Fault{status, times};
}

void InProcessFirewall::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// The caller must already hold mutex_, which is not recursive. A positive count drops by one per
// hit and the entry stays behind at 0, where it counts as absent; a negative count is left alone,
// so it fires until cleared.
std::optional<std::uint32_t> InProcessFirewall::take_fault(std::string_view key) {
  auto it = faults_.find(std::string(key));
  if (it == faults_.end() || it->second.times == 0) return std::nullopt;
  if (it->second.times > 0) --it->second.times;
  return it->second.status;
}

// The caller must hold mutex_. Works on committed state only; staged changes live in the session
// and go with it.
void InProcessFirewall::drop_owned_by(FwpEngineHandle engine) {
  std::erase_if(filters_, [engine](const auto& f) { return f.second.owner == engine; });
  std::erase_if(sublayers_, [engine](const auto& s) { return s.second.first == engine; });
}

std::uint32_t InProcessFirewall::engine_open(const FwpSessionSpec& session, FwpEngineHandle& engine) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmEngineOpen0")) return *f;
  // Handles start at 1 and are not reused, so a closed handle keeps answering as invalid even
  // after new sessions open.
  engine = next_handle_++;
  sessions_[engine] = Session{session, std::nullopt};
  return kFwpOk;
}

std::uint32_t InProcessFirewall::engine_close(FwpEngineHandle engine) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmEngineClose0")) return *f;
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kFwpInvalidHandle;
  // A dynamic session's objects live exactly as long as the session: that is what keeps a
  // crashed service from leaving the machine cut off.
  if (it->second.spec.dynamic) drop_owned_by(engine);
  // Erasing the session also discards its open transaction. Objects of a non-dynamic session stay
  // in the tables.
  sessions_.erase(it);
  return kFwpOk;
}

std::uint32_t InProcessFirewall::sublayer_add(FwpEngineHandle engine, const FwpSublayer& sublayer) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmSubLayerAdd0")) return *f;
  if (!sessions_.contains(engine)) return kFwpInvalidHandle;
  // Keys are shared by all sessions, so a key registered by another session also counts as
  // existing.
  if (sublayers_.contains(sublayer.key)) return kFwpAlreadyExists;
  sublayers_[sublayer.key] = {engine, sublayer};
  return kFwpOk;
}

std::uint32_t InProcessFirewall::sublayer_get_by_key(FwpEngineHandle engine, const Guid& key, FwpSublayer& sublayer) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmSubLayerGetByKey0")) return *f;
  if (!sessions_.contains(engine)) return kFwpInvalidHandle;
  auto it = sublayers_.find(key);
  if (it == sublayers_.end()) return kFwpSublayerNotFound;
  sublayer = it->second.second;
  return kFwpOk;
}

std::uint32_t InProcessFirewall::transaction_begin(FwpEngineHandle engine) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmTransactionBegin0")) return *f;
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kFwpInvalidHandle;
  // The optional itself marks an open transaction: an empty Pending still means one has begun, and
  // a session holds one at most.
  if (it->second.txn) return kFwpTxnInProgress;
  it->second.txn.emplace();
  return kFwpOk;
}

std::uint32_t InProcessFirewall::transaction_commit(FwpEngineHandle engine) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmTransactionCommit0")) return *f;  // the transaction stays open for the abort
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kFwpInvalidHandle;
  if (!it->second.txn) return kFwpNoTxnInProgress;
  Pending pending = std::move(*it->second.txn);
  it->second.txn.reset();
  // Erasing an id that has meanwhile vanished does nothing, so the commit still succeeds. Deletes
  // and adds cannot name the same id, because deleting a staged add removes it from the adds
  // instead.
  for (std::uint64_t id : pending.deletes) filters_.erase(id);
  for (auto& [id, filter] : pending.adds) filters_[id] = Owned{engine, std::move(filter)};
  return kFwpOk;
}

std::uint32_t InProcessFirewall::transaction_abort(FwpEngineHandle engine) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmTransactionAbort0")) return *f;
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kFwpInvalidHandle;
  if (!it->second.txn) return kFwpNoTxnInProgress;
  it->second.txn.reset();
  return kFwpOk;
}

std::uint32_t InProcessFirewall::filter_add(FwpEngineHandle engine, const FwpFilter& filter, std::uint64_t& id) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmFilterAdd0")) return *f;
  if (auto f = take_fault(filter.display_name)) return *f;
  // For "Brand: Block all" the key tried here is "Block all", the text after the first colon and
  // space. The three lookups run in turn, and only the one that hits uses up a count.
  if (const auto colon = filter.display_name.find(": "); colon != std::string::npos) {
    if (auto f = take_fault(std::string_view(filter.display_name).substr(colon + 2))) return *f;
  }
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kFwpInvalidHandle;
  if (!sublayers_.contains(filter.sublayer)) return kFwpSublayerNotFound;
  // The id is taken only after every check has passed. A staged filter gets its final id now, and
  // an abort leaves a gap in the numbering.
  id = next_filter_id_++;
  if (it->second.txn)
    it->second.txn->adds.emplace_back(id, filter);
  else
    filters_[id] = Owned{engine, filter};
  return kFwpOk;
}

std::uint32_t InProcessFirewall::filter_delete_by_id(FwpEngineHandle engine, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmFilterDeleteById0")) return *f;
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kFwpInvalidHandle;
  if (!it->second.txn) return filters_.erase(id) ? kFwpOk : kFwpFilterNotFound;
  Pending& txn = *it->second.txn;
  // A filter added in this same transaction was never committed, so dropping the staged entry is
  // the whole deletion.
  if (std::erase_if(txn.adds, [id](const auto& a) { return a.first == id; })) return kFwpOk;
  // A second delete of the same id in one transaction answers not found, although the filter stays
  // in the shared table until the commit.
  if (!filters_.contains(id) || txn.deletes.contains(id)) return kFwpFilterNotFound;
  txn.deletes.insert(id);
  return kFwpOk;
}

std::uint32_t InProcessFirewall::filter_get_by_id(FwpEngineHandle engine, std::uint64_t id, FwpFilter& filter) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmFilterGetById0")) return *f;
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kFwpInvalidHandle;
  // A session sees its own transaction's changes.
  if (it->second.txn) {
    for (const auto& [added, f] : it->second.txn->adds) {
      if (added == id) {
        filter = f;
        return kFwpOk;
      }
    }
    // Must come before the shared lookup, which would still find a filter staged for deletion.
    if (it->second.txn->deletes.contains(id)) return kFwpFilterNotFound;
  }
  auto found = filters_.find(id);
  if (found == filters_.end()) return kFwpFilterNotFound;
  filter = found->second.filter;
  return kFwpOk;
}

std::uint32_t InProcessFirewall::app_id_from_file_name(std::string_view path, FwpAppId& app_id) {
  std::lock_guard lock(mutex_);
  if (auto f = take_fault("FwpmGetAppIdFromFileName0")) return *f;
  if (auto f = take_fault(path)) return *f;
  const auto native = native_path(drive_root_, path);
  std::error_code ec;
  // The error_code overload makes a failed lookup count as a missing file instead of throwing.
  if (!native || !std::filesystem::exists(*native, ec)) return kFwpFileNotFound;
  // Named by the file, not by the spelling of the path: the canonical Windows form, lower-cased.
  const std::string canonical = windows_path(drive_root_, *native).value_or(std::string(path));
  app_id.bytes = utf16le_with_zero(text::to_lower(canonical));
  // Each query gets its own token, even for the same file, so each result has to be freed
  // separately.
  app_id.token = next_app_id_++;
  app_ids_.insert(app_id.token);
  return kFwpOk;
}

void InProcessFirewall::free_app_id(FwpAppId& app_id) {
  std::lock_guard lock(mutex_);
  app_ids_.erase(app_id.token);
  // Resetting the token to 0, which is never handed out, makes a second free of the same object a
  // no-op.
  app_id = FwpAppId{};
}

void InProcessFirewall::remove_filters_from_outside() {
  std::lock_guard lock(mutex_);
  filters_.clear();
}

void InProcessFirewall::remove_sublayers_from_outside() {
  std::lock_guard lock(mutex_);
  // Filters go too, since filter_add accepts a filter only under an existing sublayer.
  filters_.clear();
  sublayers_.clear();
}

void InProcessFirewall::lose_sessions_from_outside() {
  std::lock_guard lock(mutex_);
  // Unlike engine_close, this drops the objects of non-dynamic sessions as well.
  for (const auto& [handle, session] : sessions_) drop_owned_by(handle);
  sessions_.clear();
}

std::vector<FwpFilterRecord> InProcessFirewall::filters() const {
  std::lock_guard lock(mutex_);
  std::vector<FwpFilterRecord> out;
  out.reserve(filters_.size());
  for (const auto& [id, owned] : filters_) out.push_back({id, owned.filter});
  return out;
}

std::vector<FwpSublayer> InProcessFirewall::sublayers() const {
  std::lock_guard lock(mutex_);
  std::vector<FwpSublayer> out;
  // The order is that of the GUID keys, not the order of adding.
  for (const auto& [key, owned] : sublayers_) out.push_back(owned.second);
  return out;
}

std::map<FwpEngineHandle, FwpSessionSpec> InProcessFirewall::sessions() const {
  std::lock_guard lock(mutex_);
  std::map<FwpEngineHandle, FwpSessionSpec> out;
  for (const auto& [handle, session] : sessions_) out[handle] = session.spec;
  return out;
}

std::size_t InProcessFirewall::app_ids_outstanding() const {
  std::lock_guard lock(mutex_);
  return app_ids_.size();
}

}  // namespace platform
