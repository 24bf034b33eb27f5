/*
 * Helpers around a pending update: the routes to try for it, its reduction to the interface's
 * UpdateInfo and that record's JSON, and two marker files. They keep no state of their own.
 */
#include "desktop/updater/updater_state.hpp"

#include <system_error>

#include "core/base/text.hpp"
#include "core/base/url.hpp"

namespace updater {

std::vector<Route> update_routes(const std::optional<std::string>& engine_proxy_url) {
  // The direct route is present whatever the argument, so the list is not empty; a proxy URL that
  // does not parse is dropped silently.
  std::vector<Route> routes{std::nullopt};
  if (engine_proxy_url && url::parse(*engine_proxy_url)) routes.emplace_back(*engine_proxy_url);
  return routes;
}

UpdateInfo update_info(const PendingUpdate& pending) {
  UpdateInfo info{.version = pending.version, .notes = std::nullopt, .date = std::nullopt};
  if (pending.notes && !text::trim(*pending.notes).empty()) info.notes = pending.notes;
  if (pending.raw_manifest.is_object()) {
    const auto date = pending.raw_manifest.find("pub_date");
    // A `pub_date` of another type leaves the date empty instead of failing the whole record.
    if (date != pending.raw_manifest.end() && date->is_string()) info.date = date->get<std::string>();
  }
  return info;
}

void write_update_info(json::Writer& w, const UpdateInfo& info) {
  const auto text_or_null = [&w](const std::optional<std::string>& value) {
    if (value)
      w.string(*value);
    else
      w.null();
  };
  w.begin_object();
  w.key("version");
  w.string(info.version);
  w.key("notes");
  text_or_null(info.notes);
  w.key("date");
  text_or_null(info.date);
  w.end_object();
}

std::string serialize_update_info(const UpdateInfo& info) {
  json::Writer w;
  write_update_info(w, info);
  return w.take();
}

std::filesystem::path resume_marker_path(const std::filesystem::path& data_dir) {
  return data_dir / "resume-after-update";
}

void remove_boot_pending(const std::filesystem::path& run_dir) {
  // The overload with an error code reports failure through it, where the plain one would throw
  // during an exit.
  std::error_code ignored;
  std::filesystem::remove(run_dir / "boot-pending", ignored);
}

}  // namespace updater
