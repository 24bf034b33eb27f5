/*
 * Fetches update manifests and other bodies over HTTP with blocking GETs, each entry point
 * building a client for the route it is given. The probe times a manifest and only says whether a
 * usable one arrived, the signed fetch brings manifest and signature together, and http_get reads
 * a body piece by piece while reporting progress. They share one order: send, note the server's
 * date, check the status, then read the body under a limit where one is set. Nothing here verifies
 * a signature; the caller receives both texts.
 */
#include "desktop/net/manifest_fetch.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <system_error>

#include "core/base/codec.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/url.hpp"

namespace net {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kProbeTimeout{5000};
constexpr std::chrono::milliseconds kSignedTimeout{15000};

// The manifest fetches' client: our user agent, short time-outs, the given proxy or none at all.
std::expected<Client, NetError> manifest_client(const std::optional<std::string>& proxy,
                                                std::chrono::milliseconds timeout, const ClientEnv& env) {
  return url_proxy_client(proxy, kConnectTimeout, timeout, env);
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string SignedFetchError::text() const { return of_signature ? "sig " + error.text() : error.text(); }

std::expected<std::string, NetError> fetch_body_limited(const Client& client, const std::string& url,
                                                        ClockOffsets& offsets) {
  auto response = send(start_request(client, "GET", url));
  if (!response) return std::unexpected(response.error());
  // Noted before the status is judged, so an answer such as 503 still teaches the clock offset.
  offsets.note(response->head());
  if (!success(response->head().status)) return std::unexpected(http_failure(response->head().status));
  return read_body_limited(*response, kManifestLimit);
}

bool usable_manifest(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value || !value->is_object()) return false;
  auto version = value->find("version");
  return version != value->end() && version->is_string();
}

ProbeResult fetch_json_manifest(const std::string& url, const std::optional<std::string>& proxy, std::size_t index,
                                const ClientEnv& env, ClockOffsets& offsets) {
  // Starts without a time, and each early return below hands it back that way, so the caller still
  // learns which index failed.
  ProbeResult result{.index = index, .elapsed_ms = std::nullopt};
  auto client = manifest_client(proxy, kProbeTimeout, env);
  if (!client) return result;
  // The time covers connecting, any redirects, the whole body and the check of its JSON, but not
  // building the client.
  const auto started = std::chrono::steady_clock::now();
  auto response = send(start_request(*client, "GET", url));
  if (!response) return result;
  offsets.note(response->head());
  if (!success(response->head().status)) return result;
  auto body = read_body_limited(*response, kManifestLimit);
  if (!body) return result;
  if (!usable_manifest(*body)) return result;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Clamped before narrowing, so a long wait cannot wrap round to a small number. Unlike a latency
  // probe, 0 is possible here.
  result.elapsed_ms = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(elapsed.count(), 0, std::numeric_limits<std::uint32_t>::max()));
  return result;
}

SignedFetchResult fetch_direct_and_tunnel(const std::string& url, const std::optional<std::string>& proxy,
                                          std::size_t index, const ClientEnv& env, ClockOffsets& offsets) {
  auto fail = [&](NetError error, bool of_signature = false) {
    return SignedFetchResult{index, std::unexpected(SignedFetchError{of_signature, std::move(error)})};
  };
  auto client = manifest_client(proxy, kSignedTimeout, env);
  if (!client) return fail(std::move(client).error());
  auto parsed = url::parse(url);
  if (!parsed) return fail(net_failure(error_codes::Code::bad_url));
  // The signature sits beside the manifest: the path gains ".sig", a query stays where it is.
  parsed->path += ".sig";
  const std::string sig_url = url::serialize(*parsed);

  // Placeholders only: both are assigned before they are read, on the parallel path and on the
  // sequential one.
  std::expected<std::string, NetError> signature = std::unexpected(NetError{});
  std::expected<std::string, NetError> manifest = std::unexpected(NetError{});
  try {
    // The task borrows the client, the URL and the offsets by reference. That holds because a
    // future from std::async waits for its task when destroyed, even if the manifest fetch throws
    // first. The launch policy forces a real thread; a deferred task would not start until get().
    auto sig_task = std::async(std::launch::async, [&] { return fetch_body_limited(*client, sig_url, offsets); });
    manifest = fetch_body_limited(*client, url, offsets);
    signature = sig_task.get();
  } catch (const std::system_error&) {
    // No thread to be had: one after the other.
    manifest = fetch_body_limited(*client, url, offsets);
    // A std::system_error thrown inside either fetch also leads here, and then both are requested
    // again from the start.
    signature = fetch_body_limited(*client, sig_url, offsets);
  }

  // The signature is judged first: when both requests end in 404, the reported reason is the
  // signature's.
  if (!signature) return fail(std::move(signature).error(), true);
  // The signature is handed on as text and so must be valid UTF-8; the manifest stays raw bytes
  // and is not checked.
  if (!codec::is_valid_utf8(*signature)) return fail(net_message("not utf-8"), true);
  if (!manifest) return fail(std::move(manifest).error());
  return SignedFetchResult{index, SignedManifest{std::move(*manifest), std::move(*signature)}};
}

std::expected<std::string, NetError> http_get(const GetRequest& request, ClockOffsets& offsets,
                                              const ChunkSink& on_chunk) {
  auto client = url_proxy_client(request.proxy, request.connect_timeout, request.request_timeout, request.env);
  if (!client) return std::unexpected(client.error());
  // Parsed only as a check, so a malformed URL is reported as bad_url rather than as a network
  // failure from send.
  if (!url::parse(request.url)) return std::unexpected(net_failure(error_codes::Code::bad_url));
  auto response = send(start_request(*client, "GET", request.url));
  if (!response) return std::unexpected(response.error());
  offsets.note(response->head());
  const Head& head = response->head();
  if (!success(head.status)) return std::unexpected(http_failure(head.status));
  // Refuses an oversized body before reading any of it. A server that announces no length is
  // caught by the count in the loop.
  if (request.limit && head.content_length && *head.content_length > *request.limit)
    return std::unexpected(net_failure(error_codes::Code::too_large));
  std::string body;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return body;
    // Written as a subtraction so that no sum can overflow; it cannot go below zero because the
    // body never grows past the limit. With a limit of 100 and 90 bytes held, a chunk of 10 passes
    // and one of 11 fails.
    if (request.limit && chunk->size() > *request.limit - body.size())
      return std::unexpected(net_failure(error_codes::Code::too_large));
    body += *chunk;
    // Runs on the calling thread between reads, so a slow sink delays the download; a chunk over
    // the limit is not reported.
    if (on_chunk) on_chunk(chunk->size(), head.content_length);
  }
}

}  // namespace net
