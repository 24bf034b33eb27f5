/*
 * Downloads a subscription by trying pairs of URL and user agent in order, and turns the first
 * usable answer into a Profile with notes on the attempts. PoolDownloads builds the request,
 * download_on_pool runs it on a blocking thread, download_subscription decides on order and
 * fallbacks, and send_subscription_request makes a single exchange. DeviceInfo supplies the device
 * headers from the registry; it is shared by downloads that can run side by side, hence its lock.
 */
#include "desktop/catalogue/subscription_download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/error_codes.hpp"
#include "core/base/text.hpp"
#include "core/checks/device_id.hpp"
#include "core/import/subscription/provider_headers.hpp"
#include "core/import/subscription/subscription.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "desktop/runtime/linked_stop.hpp"

namespace catalogue {
namespace {

constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kNoMachineGuid = "no-machine-guid";

// The provider refused this device.
bool refused_device(const net::NetError& error) {
  return error.code == error_codes::Code::hwid_limit || error.code == error_codes::Code::hwid_not_supported;
}

std::optional<std::string> read_string(const platform::Registry& registry, std::string_view key,
                                       std::string_view name) {
  // Asks for the 64-bit view, so a 32-bit build reads the same values as a 64-bit one instead of
  // being redirected to the 32-bit copy of SOFTWARE.
  const auto opened = platform::open_registry_key(registry, platform::RootKey::LocalMachine, key,
                                                  platform::kKeyRead | platform::kKeyWow64_64Key);
  if (!opened) return std::nullopt;
  auto value = platform::read_registry_string(*opened, name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The URL is owned because the "/json" form is built at run time; the views refer to constants.
// The label is more than log text: the attempt loop recognises the plain request by "ua".
struct Attempt {
  std::string url;
  std::string_view label;
  std::string_view user_agent;
};

Profile make_profile(SubscriptionMeta meta, subscription::ParsedSubscription parsed, const platform::Clock& clock) {
  Profile profile;
  profile.meta = std::move(meta);
  profile.nodes = std::move(parsed.nodes);
  profile.skipped = std::move(parsed.skipped);
  profile.notices = std::move(parsed.notices);
  // A system clock set before 1970 gives a negative time, which is stored as 0.
  profile.fetchedAt = std::max<std::int64_t>(0, clock.now_ms());
  return profile;
}

}  // namespace

DeviceInfo::DeviceInfo(platform::Registry registry) : registry_(std::move(registry)) {}

std::string DeviceInfo::device_identifier() {
  // Held during the registry read too, so two first callers do not both perform it, and
  // identifier_ is never read while it is being written.
  std::lock_guard lock(mutex_);
  if (identifier_) return *identifier_;
  if (const auto guid = read_string(registry_, kCryptographyKey, "MachineGuid")) {
    identifier_ = device_id::device_id(*guid);
    return *identifier_;
  }
  // The substitute is not kept in identifier_, so the next call tries the registry again and a
  // passing read failure does not settle the identifier for the whole run.
  return device_id::device_id(kNoMachineGuid);
}

std::string DeviceInfo::windows_version_label() const {
  const auto build = read_string(registry_, kCurrentVersionKey, "CurrentBuild");
  if (!build) return "10";
  const auto number = text::parse_u64(*build);
  // Windows 11 begins at build 22000. Build 22631 with display version 23H2 gives "11 23H2", build
  // 19045 without a display version gives "10 19045", and a build that is not a number counts as
  // 10.
  const std::string_view major = number && *number >= 22000 ? "11" : "10";
  const auto display = read_string(registry_, kCurrentVersionKey, "DisplayVersion");
  const std::string label = fmt::format("{} {}", major, display ? *display : *build);
  // An empty display version would leave a trailing space, as in "11 ", so the label is trimmed.
  return std::string(text::trim(label));
}

bool body_looks_like_json(std::string_view body) {
  // Whitespace and byte order marks may alternate, so each pass strips the one and then the other
  // until no mark is left. Only the first remaining character decides; whether the JSON is valid
  // is left to the parser.
  for (;;) {
    body = text::trim_start(body);
    if (!body.starts_with("\xEF\xBB\xBF")) break;
    body.remove_prefix(3);
  }
  return body.starts_with('[') || body.starts_with('{');
}

std::optional<std::string> json_attempt_url(std::string_view url) {
  // The suffix belongs to the path, so the query is split off first: "/sub/?a=1" becomes
  // "/sub/json?a=1". A path of "/sub/json/" gives none, because the plain attempt already covers
  // it.
  const std::size_t query = url.find('?');
  std::string_view base = query == std::string_view::npos ? url : url.substr(0, query);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/json")) return std::nullopt;
  if (query == std::string_view::npos) return fmt::format("{}/json", base);
  return fmt::format("{}/json?{}", base, url.substr(query + 1));
}

std::expected<SubscriptionReply, net::NetError> send_subscription_request(const DownloadRequest& request,
                                                                          const std::string& url,
                                                                          std::string_view user_agent) {
  net::Client client;
  set_user_agent(client);
  client.request_timeout = request.timeout;
  // Connecting gets at most 10 s and never more than the whole request: a 30 s timeout gives 10 s,
  // a 5 s one gives 5 s.
  client.connect_timeout = std::min<std::chrono::milliseconds>(request.timeout, std::chrono::seconds(10));
  client.redirect_policy = subscription_redirects(request.redirect_hosts);
  client.tls = request.tls;
  client.http = request.http;
  client.cancel = request.cancel;
  client.env = request.env;
  if (request.proxy) {
    auto made = net::make_proxy(socks_proxy_url(*request.proxy));
    // Ends the request, since going on without the proxy would send it by a route the caller did
    // not ask for.
    if (!made) return std::unexpected(made.error());
    client.proxy = std::move(*made);
  }
  const auto& device = request.device;

  net::Request get = start_request(client, "GET", url);
  set_header(get, "user-agent", std::string(user_agent));
  // The identifier would travel in the clear over plain http.
  if (subscription::has_https_prefix(url)) set_header(get, "x-hwid", device->device_identifier());
  set_header(get, "x-device-os", "Windows");
  set_header(get, "x-ver-os", device->windows_version_label());
  set_header(get, "x-device-model", "PC");
  set_header(get, "accept", "*/*");

  auto response = send(get);
  if (!response) return std::unexpected(response.error());
  const net::Head& head = response->head();
  // Noted before the status check, so the heads of error answers count too. The same object's
  // clock later stamps the profile.
  request.offsets->note(head);
  if (head.status < 200 || head.status > 299) return std::unexpected(net::http_failure(head.status));
  // A refusal can arrive with a 2xx status, so these headers are checked before the body is
  // accepted. When both kinds are present, "not supported" wins.
  if (provider_headers::header_is_true(head.headers, "x-hwid-not-supported"))
    return std::unexpected(net::net_failure(error_codes::Code::hwid_not_supported));
  if (provider_headers::header_is_true(head.headers, "x-hwid-max-devices-reached") ||
      provider_headers::header_is_true(head.headers, "x-hwid-limit"))
    return std::unexpected(net::net_failure(error_codes::Code::hwid_limit));

  SubscriptionMeta meta = provider_headers::parse_subscription_headers(head.headers);
  // Settings may only come from a provider that was https all the way to the final answer.
  const bool trusted = subscription::has_https_prefix(url) && subscription::has_https_prefix(head.url);
  // A request that starts on http and ends on https fails the test, as does the reverse. The
  // answer is still used, but without the header settings.
  if (!trusted) meta = subscription::drop_untrusted_header_settings(std::move(meta));

  auto bytes = read_body_limited(*response, kSubscriptionBodyLimit);
  if (!bytes) return std::unexpected(bytes.error());
  SubscriptionReply reply{std::move(meta), text::to_valid_utf8(*bytes)};
  // Waits for the body, because the routing link is searched for there as well as in the headers.
  if (trusted) reply.meta.tarvel.happRouting = provider_headers::find_routing_link(head.headers, reply.body);
  return reply;
}

DownloadOutcome download_subscription(const DownloadRequest& request) {
  // The error here is a placeholder: each way out goes through fail or succeed, which overwrite
  // the profile and move the outcome out together with its notes. Nothing may use it after that.
  DownloadOutcome out{{}, std::unexpected(net::NetError{})};
  auto fail = [&](net::NetError error) {
    out.profile = std::unexpected(std::move(error));
    return std::move(out);
  };
  auto succeed = [&](SubscriptionMeta meta, subscription::ParsedSubscription parsed) {
    out.profile = make_profile(std::move(meta), std::move(parsed), request.offsets->clock());
    return std::move(out);
  };

  if (!subscription::has_https_prefix(request.url)) out.notes.emplace_back(kPlainHttpNote);
  std::vector<Attempt> attempts;
  // Up to three attempts: the "/json" form, the plain URL, then the plain URL with the
  // compatibility user agent. A URL that already ends in "/json" leaves two.
  if (auto json = json_attempt_url(request.url)) attempts.push_back({std::move(*json), "/json", net::kUserAgent});
  attempts.push_back({request.url, "ua", net::kUserAgent});
  attempts.push_back({request.url, "compat", kCompatUserAgent});

  // The plain URL's answer under the default user agent, kept when it held no JSON locations. It
  // serves twice: as a source of headers for the compat attempt, and as the body parsed after the
  // loop.
  std::optional<SubscriptionReply> ua_result;
  for (const Attempt& attempt : attempts) {
    auto reply = send_subscription_request(request, attempt.url, attempt.user_agent);
    if (!reply) {
      // The provider refused this device: no other user agent may try again.
      if (refused_device(reply.error())) return fail(std::move(reply).error());
      out.notes.push_back(fmt::format("{}: {}", attempt.label, reply.error().text()));
      // Another user agent would not cure a network failure, so the first one ends the download.
      // Once ua_result is set, a failing compat attempt is only noted, since there is still a body
      // to parse.
      if (reply.error().code == error_codes::Code::network && !ua_result) return fail(std::move(reply).error());
      continue;
    }
    if (body_looks_like_json(reply->body)) {
      subscription::ParsedSubscription parsed = subscription::parse_subscription_body(reply->body);
      if (!parsed.nodes.empty()) {
        SubscriptionMeta meta = std::move(reply->meta);
        // A "/json" form often comes without the provider's headers: take them from the plain URL.
        if (meta == SubscriptionMeta{}) {
          // Only the compat attempt can find ua_result set here. The earlier ones send one more
          // request, and if that fails the locations are kept with empty metadata.
          if (ua_result) {
            meta = ua_result->meta;
          } else if (auto plain = send_subscription_request(request, request.url, net::kUserAgent)) {
            meta = std::move(plain->meta);
          }
        }
        out.notes.push_back(fmt::format("формат: xray-json ({}), локаций: {}", attempt.label, parsed.nodes.size()));
        return succeed(std::move(meta), std::move(parsed));
      }
      out.notes.push_back(fmt::format("{}: JSON без локаций", attempt.label));
    } else {
      out.notes.push_back(fmt::format("{}: не JSON", attempt.label));
    }
    // Comes last because the steps above still read the reply. An answer that was JSON without
    // locations is kept as well.
    if (attempt.label == "ua") ua_result = std::move(*reply);
  }

  // Reached when the plain attempt failed with something other than a network error or a refusal.
  // The request is repeated once, and this time its error is the final answer.
  if (!ua_result) {
    auto last = send_subscription_request(request, request.url, net::kUserAgent);
    if (!last) return fail(std::move(last).error());
    ua_result = std::move(*last);
  }
  subscription::ParsedSubscription parsed = subscription::parse_subscription_body(ua_result->body);
  // Notices alone are a valid result and give a profile without locations; only a body with
  // neither is an error.
  if (parsed.nodes.empty() && parsed.notices.empty()) return fail(net::net_failure(error_codes::Code::empty));
  out.notes.push_back(fmt::format("формат: base64, локаций: {}", parsed.nodes.size()));
  return succeed(std::move(ua_result->meta), std::move(parsed));
}

namespace {

runtime::Task<net::FetchResult> download_on_pool(runtime::Runtime& rt, DownloadRequest request) {
  // The race's stop or the program's end, whichever comes first.
  auto job = [request = std::move(request), exit = rt.exit_token()]() mutable {
    const runtime::LinkedStop stop(request.cancel, exit);
    // The link is built from the old token before this line replaces it, and it stays alive until
    // the download returns. The replacement is why the lambda is mutable.
    request.cancel = stop.token();
    return download_subscription(request);
  };
  auto running = runtime::run_blocking(rt, std::move(job));
  auto done = co_await std::move(running);
  // A download that threw is no network failure: no mirror would do better.
  if (!done) co_return std::unexpected(net::net_message(std::move(done).error()));
  if (!done->profile) co_return std::unexpected(std::move(done->profile).error());
  co_return net::Fetched{std::move(done->notes), std::move(*done->profile)};
}

}  // namespace

PoolDownloads::PoolDownloads(runtime::Runtime& rt, DownloadShared shared, DownloadOptions options)
    : rt_(rt), shared_(std::move(shared)), options_(options) {}

boost::asio::awaitable<net::FetchResult> PoolDownloads::download(net::DownloadCall call) const {
  // Made anew for each call, because the listed hosts belong to that call while the subscription
  // hosts are shared. Without allowed_hosts the list keeps its default.
  auto redirects = std::make_shared<net::RedirectHosts>();
  if (call.allowed_hosts) redirects->listed = *call.allowed_hosts;
  redirects->subscription_hosts = shared_.hosts;
  DownloadRequest request;
  request.url = std::move(call.url);
  request.proxy = std::move(call.proxy);
  request.redirect_hosts = std::move(redirects);
  request.device = shared_.device;
  request.cancel = call.cancel;
  request.timeout = options_.timeout;
  request.tls = options_.tls;
  request.http = options_.http;
  request.env = shared_.env;
  request.offsets = shared_.offsets;
  // The task takes the request and the runtime, not this: the race may drop its downloads first.
  return download_on_pool(rt_, std::move(request));
}

}  // namespace catalogue
