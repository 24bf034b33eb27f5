/*
 * Performs HTTP requests with libcurl. `send` builds an Exchange, which applies the client's
 * settings to an easy handle, drives it to the last response head and then moves into a Response,
 * from which callers pull the body chunk by chunk until an empty chunk marks its end. The transfer
 * advances only inside those calls, on the caller's thread. Redirects are taken hop by hop here,
 * so that a policy can judge each target against the chain of earlier URLs. Around this stand the
 * builders for clients and proxies, the redirect rules, and ClockOffsets, which keeps the latest
 * difference between the local clock and a server's Date.
 */
#include "desktop/net/http.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/base/calendar.hpp"
#include "core/base/url.hpp"
#include "core/import/builtin_hosts.hpp"
#include "core/import/subscription/subscription_url.hpp"

namespace net {
namespace {

// Past this much unread body the transfer pauses until the reader catches up.
constexpr std::size_t kPendingHigh = 256 * 1024;

// Keeps curl's own number beside its text, because transfer_kind later sorts errors by that
// number.
NetError network_error(CURLcode code) {
  NetError error = network_failure(curl_easy_strerror(code));
  error.transfer_code = static_cast<int>(code);
  return error;
}
NetError cancelled() { return network_failure("cancelled"); }

// curl's global setup has to come before its other calls and run once; send and
// make_connection_pool both pass through here first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only A to Z, whatever the locale. The size test must come first, since std::equal reads as
// much of b as a is long.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text and lives no longer than that text; input of nothing
// but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A token of RFC 9110: what a header name may hold.
bool valid_header_name(std::string_view name) {
  // std::all_of holds for an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A CR or LF would end the header line inside the value, and a NUL would cut the text short where
// append passes curl a C string.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The digit test refuses signs and inner blanks, and from_chars refuses what does not fit:
// 18446744073709551616, one above the 64-bit maximum, gives nullopt, the same as a length that was
// never sent.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  std::uint64_t v = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& item) {
  // On failure curl returns null and leaves the old list as it was, still owned by `list`.
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (!next) return false;
  (void)list.release();
  // For a list that already has nodes curl returns the same head again, so without the release
  // before it this reset would free the nodes it is meant to keep.
  list.reset(next);
  return true;
}

// curl's resolve entry: "host:port:a,b", IPv6 addresses in brackets.
std::string resolve_entry(const PinnedHost& pin) {
  // With no addresses this would end in a bare colon, which is no usable entry; start leaves such
  // pins out.
  std::string out = pin.host + ":" + std::to_string(pin.port) + ":";
  for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
    if (i > 0) out += ",";
    const std::string& a = pin.addresses[i];
    // Of the address texts only IPv6 holds a colon, and its colons would be mixed up with the
    // entry's own separators without brackets.
    out += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return out;
}

// The bytes are copied into a typed local instead of being read through a cast pointer, and the
// copy is bounded by both the structure and addrlen. Families other than IPv4 and IPv6 never count
// as unspecified.
bool unspecified_address(const curl_sockaddr& address) {
  if (address.family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, std::min<std::size_t>(sizeof in, address.addrlen));
    return in.sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (address.family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, std::min<std::size_t>(sizeof in6, address.addrlen));
    return IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
  }
  return false;
}

// Linux would take a connection to 0.0.0.0 or :: to this machine; those callers want it to fail.
curl_socket_t open_specified_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Reports to curl that no socket could be opened, so no connect is tried for this address.
  if (unspecified_address(*address)) return CURL_SOCKET_BAD;
  // This callback replaces curl's own socket creation, so close-on-exec is asked for here; it
  // keeps the descriptor out of programs the process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A sum can overflow only when both operands have the same sign, so the sign of b tells which end
// to stop at: maximum plus 1 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// A difference overflows only when the signs differ, and taking away a negative b pushes upwards:
// 0 minus the minimum gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

// A curl share handle holding the connection cache.
class ConnectionPool {
 public:
  ConnectionPool() : share_(curl_share_init()) {
    if (!share_) return;
    // If any option is refused the whole share is given up, leaving handle() null, which
    // make_connection_pool passes on as a null pool.
    if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  // curl holds `this` as the user data of the lock callbacks, so the object must stay at one
  // address.
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Every easy handle that used it is gone by now (each exchange holds the pool), so this
  // closes the idle connections.
  ~ConnectionPool() {
    // The cleanup takes the locks through the callbacks, so it has to run in the destructor body,
    // while locks_ still exists.
    if (share_) curl_share_cleanup(share_);
  }

  CURLSH* handle() const { return share_; }

 private:
  // curl names the kind of data it is about to touch, and that number picks the mutex, so
  // different kinds do not block each other. unlock must pick by the same number.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionPool*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionPool*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Returns null when the share cannot be set up; Exchange::start takes a null pool as no sharing,
// so the client still works.
std::shared_ptr<ConnectionPool> make_connection_pool() {
  init_curl_once();
  auto pool = std::make_shared<ConnectionPool>();
  if (!pool->handle()) return nullptr;
  return pool;
}

// One request on its own easy handle, driven by a multi handle so that the caller gets control
// back at the response head and pulls the body at its own pace.
class Exchange {
 public:
  // Either handle can come out null; start reports that as out of memory, and the destructor tests
  // each one.
  Exchange() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // The easy handle leaves the multi handle before either is cleaned up. All this happens in the
  // body, before the members go, so the header lists and the pool outlive the handle that points
  // at them.
  ~Exchange() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  // Checks and sets up everything, then queues the first URL; nothing is sent until await_head
  // pumps. request.client must not be null. Both the request and the client are read only during
  // this call, since what is needed later is copied or shared into members or copied by curl.
  std::expected<void, NetError> start(const Request& request) {
    if (!multi_ || !easy_) return std::unexpected(network_error(CURLE_OUT_OF_MEMORY));
    const Client& client = *request.client;
    cancel_ = client.cancel;
    policy_ = client.redirect_policy;
    if (cancel_.stop_requested()) return std::unexpected(cancelled());
    auto parsed = url::parse(request.url);
    if (!parsed) return std::unexpected(network_error(CURLE_URL_MALFORMAT));
    if (parsed->scheme != "http" && parsed->scheme != "https")
      return std::unexpected(network_error(CURLE_UNSUPPORTED_PROTOCOL));
    for (const auto& [name, value] : request.headers) {
      if (!valid_header_name(name) || !valid_header_value(value))
        return std::unexpected(network_error(CURLE_BAD_FUNCTION_ARGUMENT));
      if (!append(headers_, name + ": " + value)) return std::unexpected(network_error(CURLE_OUT_OF_MEMORY));
    }
    for (const std::string& entry : client.env.resolve)
      if (!append(resolve_, entry)) return std::unexpected(network_error(CURLE_OUT_OF_MEMORY));
    // A pin without addresses is skipped, so that name resolves in the usual way.
    for (const PinnedHost& pin : client.pinned)
      if (!pin.addresses.empty() && !append(resolve_, resolve_entry(pin)))
        return std::unexpected(network_error(CURLE_OUT_OF_MEMORY));
    for (const std::string& entry : client.env.connect_to)
      if (!append(connect_to_, entry)) return std::unexpected(network_error(CURLE_OUT_OF_MEMORY));

    CURL* e = easy_;
    // Without this curl may use signals for its time-outs, which does not suit a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects are ours to follow (send), so every hop is seen and counted here.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Redirect targets go to begin without the scheme test above, so when no policy judges them
    // this list is what refuses other schemes.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Otherwise a proxy's answer to CONNECT would reach on_header, and its status 200 with the
    // blank line after it would be taken for the server's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (!client.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, client.user_agent.c_str());
    if (headers_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_.get());
    if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_.get());
    if (client.refuse_unspecified) curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_specified_socket);
    if (client.env.ca_file) {
      // An https proxy has its own certificate check in curl, so the file has to be set for both.
      curl_easy_setopt(e, CURLOPT_CAINFO, client.env.ca_file->c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, client.env.ca_file->c_str());
    }
    if (client.proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, client.proxy->url.c_str());
    } else {
      // An empty proxy switches proxies off, the environment's included; the no-proxy list
      // covers every host for good measure.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    // curl reads 0 as its own default limit, so zero or negative time-outs are raised to 1 ms.
    if (client.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, client.connect_timeout->count())));
    // The HTTP choice also sets what ALPN offers: both protocols, "http/1.1" alone, or HTTP/2
    // spoken at once.
    if (client.http1_only || client.http == HttpChoice::http1)
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    else if (client.http == HttpChoice::http2)
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    // The plain version constant sets only the lowest version allowed, so TLS 1.2 alone needs a
    // maximum as well.
    if (client.tls == TlsChoice::tls12)
      curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    else if (client.tls == TlsChoice::tls13)
      curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    if (client.connections) {
      // Kept past the handles: the connection cache must outlive every handle that used it.
      pool_ = client.connections;
      curl_easy_setopt(e, CURLOPT_SHARE, pool_->handle());
    }
    // The first option refuses an idle connection from the pool and the second closes this one
    // afterwards, so the request neither takes from the pool nor adds to it.
    if (client.fresh_connections) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // HEAD needs NOBODY, because CUSTOMREQUEST changes only the method word and curl would still
    // wait for a body. Other methods go out as a GET with the word replaced and carry no request
    // body.
    if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Fixed once for the whole exchange, so redirects and the reading of the body share it: with
    // 10 s allowed and 4 s spent on the first hop, begin gives the second hop 6 s.
    if (client.request_timeout) deadline_ = std::chrono::steady_clock::now() + *client.request_timeout;
    chain_.push_back(url::serialize(*parsed));
    return begin(chain_.back());
  }

  // Runs until the final response head, following redirects.
  std::expected<void, NetError> await_head() {
    for (int hops = 0;; ++hops) {
      pump([&] { return head_done_; });
      // A transfer that breaks after its head is complete does not fail here; next_chunk reports
      // it once the buffered body is used up.
      if (!head_done_) return std::unexpected(failure());
      char* location = nullptr;
      // A 3xx without a Location, such as 304, is a final answer. curl gives the target as an
      // absolute URL even when the header was relative.
      if (head_.status < 300 || head_.status > 399 ||
          curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
        return {};
      // Copied because the text belongs to the easy handle, which begin is about to reuse.
      const std::string next = location;
      // A policy replaces the hop count altogether, so it has to bound the chain itself, which
      // does not yet hold `next` when it is asked. Without a policy exactly kMaxRedirects hops are
      // followed and the one after fails.
      if (policy_) {
        const RedirectDecision decision = policy_(next, chain_);
        if (decision.kind == RedirectDecision::Kind::stop) return {};
        if (decision.kind == RedirectDecision::Kind::fail) return std::unexpected(network_failure(decision.error));
      } else if (hops >= kMaxRedirects) {
        return std::unexpected(network_error(CURLE_TOO_MANY_REDIRECTS));
      }
      chain_.push_back(next);
      // A handle must leave the multi handle before it can be added again; this also abandons
      // whatever body the redirect carried.
      curl_multi_remove_handle(multi_, easy_);
      // Cleared before begin, which can fail before adding the handle again; the destructor would
      // then remove a handle that is not there.
      added_ = false;
      if (auto started = begin(next); !started) return started;
    }
  }

  // Hands out all that is buffered in one piece. An empty string means the body has ended, and
  // calls after that return the same. When a transfer breaks, the bytes that arrived before come
  // out first and the error on the next call.
  std::expected<std::string, NetError> next_chunk() {
    if (pending_.empty() && !done_) {
      if (paused_) {
        // Cleared before curl is resumed, because curl_easy_pause may deliver the held data at
        // once and on_write may set the flag again.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      pump([&] { return !pending_.empty(); });
    }
    if (!pending_.empty()) return std::exchange(pending_, {});
    if (done_ && result_ != CURLE_OK) return std::unexpected(failure());
    return std::string();
  }

  const Head& head() const { return head_; }

 private:
  // Cancellation is tested first because pump also stores a curl code for it, whose text would
  // hide the real cause.
  NetError failure() const {
    if (cancelled_) return cancelled();
    if (!done_) return network_error(CURLE_RECV_ERROR);
    NetError error = network_error(result_);
    long os_error = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK)
      error.system_error = static_cast<int>(os_error);
    // Out of time once the host had answered is a slow exchange, not an unreachable host.
    error.late = result_ == CURLE_OPERATION_TIMEDOUT && reached_host();
    return error;
  }

  // The connection stood (made for this exchange or reused): the time until the request could go
  // out is set only then.
  bool reached_host() const {
    curl_off_t connect = 0;
    curl_off_t pretransfer = 0;
    const bool connected = curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect) == CURLE_OK && connect > 0;
    const bool sent =
        curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
    return connected || sent;
  }

  // Resets what belongs to one response and queues `target`, keeping chain_, deadline_ and the
  // handle's options for every hop. The easy handle must not be in the multi handle at this point.
  std::expected<void, NetError> begin(const std::string& target) {
    head_ = {};
    head_.url = target;
    head_done_ = false;
    pending_.clear();
    done_ = false;
    paused_ = false;
    result_ = CURLE_OK;
    if (deadline_) {
      // The cast drops fractions, so less than one whole millisecond counts as out of time. That
      // matters because curl would take a time-out of 0 as no limit.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      // Past the first hop an earlier host (a redirect) answered: the time ran out on a slow chain.
      if (left.count() <= 0) {
        NetError error = network_error(CURLE_OPERATION_TIMEDOUT);
        error.late = chain_.size() > 1;
        return std::unexpected(std::move(error));
      }
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (curl_easy_setopt(easy_, CURLOPT_URL, target.c_str()) != CURLE_OK)
      return std::unexpected(network_error(CURLE_URL_MALFORMAT));
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return std::unexpected(network_error(CURLE_FAILED_INIT));
    added_ = true;
    return {};
  }

  // Drives the transfer until done() holds or the transfer is over. The callbacks run inside
  // curl_multi_perform, and that is where head_done_ and pending_ change. When done() holds first
  // the transfer stays open, and a later pump carries on from there.
  template <class Done>
  void pump(Done done) {
    while (!done() && !done_) {
      if (cancel_.stop_requested()) {
        cancelled_ = true;
        // Marks the transfer as over for good, so that later next_chunk calls return the error
        // instead of pumping again.
        done_ = true;
        result_ = CURLE_ABORTED_BY_CALLBACK;
        return;
      }
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
        return;
      }
      int left = 0;
      // A small reply can bring head, body and end in a single perform; the end is recorded at
      // once, so next_chunk need not drive curl again to learn of it.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done() || done_) return;
      // Returns on socket activity or after 100 ms, which limits how long a stop request waits for
      // the test at the top of the loop.
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  // curl calls this once for each complete header line. Returning less than the full count would
  // make it abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    if (read_head_line(self->head_, std::string_view(data, size * count))) self->head_done_ = true;
    return size * count;
  }

  // The limit is tested before appending, so the buffer can pass it by one piece: with 262143
  // bytes held, a piece of 16384 still goes in and makes 278527. curl keeps a piece refused with
  // PAUSE and delivers it again after the resume, so nothing is lost or doubled.
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    if (self->pending_.size() >= kPendingHigh) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending_.append(data, size * count);
    return size * count;
  }

  // Held as long as the handles: the share must outlive every easy handle that used it.
  std::shared_ptr<ConnectionPool> pool_;
  CURLM* multi_;
  CURL* easy_;
  // True only while easy_ is inside multi_; the destructor relies on it.
  bool added_ = false;
  std::stop_token cancel_;
  bool cancelled_ = false;
  RedirectPolicy policy_;
  std::vector<std::string> chain_;  // every URL asked, the starting one first
  // curl stores just the pointers to these three lists, so they have to live as long as the easy
  // handle uses them.
  Slist headers_;
  Slist resolve_;
  Slist connect_to_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Head head_;
  bool head_done_ = false;
  // Body bytes received but not yet handed out by next_chunk.
  std::string pending_;
  bool paused_ = false;
  // The transfer is over, well or badly; result_ means something only once this is set.
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// Takes one raw line and returns true only at the blank line closing a head with status 200 or
// above. Interim heads therefore pass by: after "HTTP/1.1 100 Continue" the blank line returns
// false, and the next status line starts afresh.
bool read_head_line(Head& head, std::string_view line) {
  const std::string_view bare = trim(line);
  if (line.starts_with("HTTP/")) {
    std::string url = std::move(head.url);
    // Drops the status and headers of an interim head, so that they do not mix with the final
    // ones; only the URL carries over.
    head = {};
    head.url = std::move(url);
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      std::string_view rest = line.substr(space + 1);
      // Parsing stops at the first character that is not a digit, so "200 OK" gives 200; text
      // without a number leaves 0.
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
      head.status = status;
    }
  } else if (bare.empty()) {
    if (head.status >= 200) {
      // Read only when the head is complete; a value that is not a plain number leaves the length
      // unset.
      if (auto v = head.header("content-length")) head.content_length = parse_length(*v);
      return true;
    }
  } else if (const auto colon = bare.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so a value may hold colons of its own. Repeated names are all
    // kept, in order of arrival.
    head.headers.emplace_back(std::string(bare.substr(0, colon)), std::string(trim(bare.substr(colon + 1))));
  }
  return false;
}

// The first match wins. The view points into this Head and ends with it.
std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

Response::Response(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
// These members are defined here, after Exchange, because unique_ptr needs the complete type to
// delete it.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;
// A moved-from Response holds no exchange, so neither head nor next_chunk may be called on it.
const Head& Response::head() const { return exchange_->head(); }
std::expected<std::string, NetError> Response::next_chunk() { return exchange_->next_chunk(); }

RedirectDecision redirect_follow() { return {}; }
// Stopping gives the caller the 3xx response itself, whereas redirect_error fails the whole
// request.
RedirectDecision redirect_stop() { return {RedirectDecision::Kind::stop, {}}; }
RedirectDecision redirect_error(std::string message) { return {RedirectDecision::Kind::fail, std::move(message)}; }

std::vector<std::string> RedirectHosts::builtin_subscription_hosts() {
  return {builtin_hosts::SUBSCRIPTION_HOSTS.begin(), builtin_hosts::SUBSCRIPTION_HOSTS.end()};
}

// A hop passes only if it is https, lies on the starting site or a listed one, and meets the
// subscription URL check; everything else gets the same message.
RedirectDecision redirect_policy(const RedirectHosts& hosts, std::string_view target,
                                 std::span<const std::string> chain) {
  constexpr std::string_view blocked = "redirect blocked";
  // The chain includes the starting URL. With five entries four redirects have been followed and a
  // fifth may pass; with six entries the next is refused.
  if (chain.size() > 5) return redirect_error("too many redirects");
  // The site is the one the request started at, not the previous hop: a listed mirror cannot
  // hand the request on to its own neighbours.
  const auto origin_host = chain.empty() ? std::nullopt : subscription::host_without_port(chain.front());
  const auto target_host = subscription::host_without_port(target);
  // An empty chain ends here too, since it has no origin to compare with.
  if (!origin_host || !target_host) return redirect_error(std::string(blocked));
  const std::size_t sep = target.find("://");
  if (sep == std::string_view::npos || !ascii_iequals(target.substr(0, sep), "https"))
    return redirect_error(std::string(blocked));
  const std::string domain = subscription::registrable_domain(*target_host);
  bool same_site = domain == subscription::registrable_domain(*origin_host);
  for (std::size_t i = 0; !same_site && i < hosts.listed.size(); ++i) {
    // The listed entries carry no scheme, so one is put in front to make them parse as URLs. An
    // entry that still gives no host matches nothing.
    const auto listed = subscription::host_without_port("https://" + hosts.listed[i]);
    same_site = listed && subscription::registrable_domain(*listed) == domain;
  }
  if (!same_site) return redirect_error(std::string(blocked));
  const std::vector<std::string_view> allowed(hosts.subscription_hosts.begin(), hosts.subscription_hosts.end());
  // Applies to targets on the starting site as well, so a matching domain alone is not enough.
  if (!subscription::check_subscription_url(target, allowed)) return redirect_error(std::string(blocked));
  return redirect_follow();
}

// The returned policy shares ownership of the hosts, so they live as long as any copy of it, the
// one inside an Exchange included. A null pointer stands for a default RedirectHosts.
RedirectPolicy subscription_redirects(std::shared_ptr<const RedirectHosts> hosts) {
  if (!hosts) hosts = std::make_shared<const RedirectHosts>();
  return [hosts = std::move(hosts)](std::string_view target, std::span<const std::string> chain) {
    return redirect_policy(*hosts, target, chain);
  };
}

Client& set_user_agent(Client& client) {
  client.user_agent = std::string(kUserAgent);
  return client;
}

// With socks5h the proxy resolves host names, so no lookup for the target is made on this side.
std::string socks_proxy_url(const LocalProxy& proxy) {
  if (proxy.auth)
    return "socks5h://" + proxy.auth->first + ":" + proxy.auth->second +
           "@127.0.0.1:" + std::to_string(proxy.socks_port);
  return "socks5h://127.0.0.1:" + std::to_string(proxy.socks_port);
}

std::expected<Proxy, NetError> make_proxy(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(net_message("invalid proxy URL: " + std::string(url::describe(parsed.error()))));
  constexpr std::array<std::string_view, 6> schemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(schemes.begin(), schemes.end(), parsed->scheme) == schemes.end())
    return std::unexpected(net_message("unknown proxy scheme"));
  if (!parsed->host || parsed->host->empty()) return std::unexpected(net_message("invalid proxy URL: empty host"));
  return Proxy{url::serialize(*parsed)};
}

std::expected<Proxy, NetError> proxy_from_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed && parsed.error() == url::ParseError::RelativeUrlWithoutBase)
    return make_proxy("http://" + std::string(text));
  return make_proxy(text);
}

// The connect limit is the smaller of t and 10 s: 3 s stays 3 s, while 30 s becomes 10 s for
// connecting and 30 s for the whole. A proxy that cannot be used fails the call, so the client
// never falls back to a direct connection.
std::expected<Client, NetError> http_client(const std::optional<LocalProxy>& proxy, std::chrono::milliseconds t,
                                            ClientEnv env) {
  Client client;
  set_user_agent(client);
  client.http1_only = true;
  client.connect_timeout = std::min<std::chrono::milliseconds>(t, std::chrono::seconds(10));
  client.request_timeout = t;
  if (proxy) {
    auto made = make_proxy(socks_proxy_url(*proxy));
    if (!made) return std::unexpected(made.error());
    client.proxy = std::move(*made);
  }
  client.env = std::move(env);
  return client;
}

std::expected<Client, NetError> url_proxy_client(const std::optional<std::string>& proxy_url,
                                                 std::chrono::milliseconds connect_timeout,
                                                 std::chrono::milliseconds request_timeout, ClientEnv env) {
  Client client;
  set_user_agent(client);
  client.connect_timeout = connect_timeout;
  client.request_timeout = request_timeout;
  client.env = std::move(env);
  if (proxy_url) {
    auto made = proxy_from_url(*proxy_url);
    if (!made) return std::unexpected(made.error());
    client.proxy = std::move(*made);
  }
  return client;
}

// Every request opens its own connection, so a time taken through this client includes the
// connection setup. The reason for a refused proxy is dropped.
std::optional<Client> proxied_client(std::chrono::milliseconds t, const LocalProxy& proxy, ClientEnv env) {
  auto made = make_proxy(socks_proxy_url(proxy));
  if (!made) return std::nullopt;
  Client client;
  set_user_agent(client);
  client.http1_only = true;
  client.request_timeout = t;
  client.fresh_connections = true;
  client.proxy = std::move(*made);
  client.env = std::move(env);
  return client;
}

// The request holds a pointer to the client, which must therefore stay alive until send has
// returned.
Request start_request(const Client& client, std::string method, std::string url) {
  return Request{&client, std::move(method), std::move(url), {}};
}

// Adds without replacing, so the same name set twice is sent twice. Names and values are checked
// later, in Exchange::start.
void set_header(Request& request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
}

// curl uses one code for connect and overall time-outs, so both come out as timeout; the error's
// `late` flag marks those where the host had been reached.
TransferKind transfer_kind(const NetError& error) {
  switch (static_cast<CURLcode>(error.transfer_code)) {
    case CURLE_OPERATION_TIMEDOUT: return TransferKind::timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return TransferKind::cut_reply;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransferKind::resolve;
    default: return TransferKind::other;
  }
}

std::expected<Response, NetError> send(const Request& request) {
  init_curl_once();
  // Kept on the heap because curl holds its address as callback data; the Response can then be
  // moved while the Exchange stays in place.
  auto exchange = std::make_unique<Exchange>();
  if (auto started = exchange->start(request); !started) return std::unexpected(started.error());
  if (auto head = exchange->await_head(); !head) return std::unexpected(head.error());
  return Response(std::move(exchange));
}

std::expected<std::string, NetError> read_body_limited(Response& response, std::size_t limit) {
  // Refuses by the declared length before any body is taken; the loop still counts, since the
  // length may be absent.
  if (response.head().content_length && *response.head().content_length > limit)
    return std::unexpected(net_failure(error_codes::Code::too_large));
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return body;
    // body never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held,
    // a chunk of 2 passes and one of 3 is too large.
    if (chunk->size() > limit - body.size()) return std::unexpected(net_failure(error_codes::Code::too_large));
    body += *chunk;
  }
}

// Any status counts as an answer; only a failed send gives nullopt.
std::optional<std::uint32_t> timed_request(const Client& client, const std::string& url, bool head,
                                           ClockOffsets& offsets) {
  const auto started = std::chrono::steady_clock::now();
  auto response = send(start_request(client, head ? "HEAD" : "GET", url));
  if (!response) return std::nullopt;
  // Taken before the body is read, so it covers connecting, redirects and the final head only.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  offsets.note(response->head());
  // Reading to the end lets the connection be used again; an error here leaves the measured time
  // standing.
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk || chunk->empty()) break;
  }
  // An answer in under a millisecond counts as 1, so the result is never 0.
  const auto ms = std::clamp<std::int64_t>(elapsed.count(), 1, std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(ms);
}

namespace {

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Digits only, at most four of them, no sign.
std::optional<int> small_decimal(std::string_view text) {
  // Four digits keep the value at 9999 or below, so the int cannot overflow.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Reads the six-word date form and returns milliseconds since 1970, or nullopt when a part does
// not fit. "Thu, 01 Jan 1970 00:01:00 GMT" with an age of 30 gives 60000 + 30000 + 500 = 90500.
// The weekday is not compared with the date.
std::optional<std::int64_t> server_time_ms(std::string_view date, std::optional<std::string_view> age) {
  const auto w = words(date);
  if (w.size() != 6 || !w[0].ends_with(',')) return std::nullopt;
  const auto day = small_decimal(w[1]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find(months.begin(), months.end(), w[2]);
  if (month == months.end()) return std::nullopt;
  const auto year = small_decimal(w[3]);
  if (!year || *year < 1970 || *year > 9999) return std::nullopt;
  const std::string_view time = w[4];
  const auto c1 = time.find(':');
  // A missing first colon carries over into c2, so the one test below covers both. A third colon
  // would land in the seconds and fail as a non-digit.
  const auto c2 = c1 == std::string_view::npos ? c1 : time.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto h = small_decimal(time.substr(0, c1));
  const auto m = small_decimal(time.substr(c1 + 1, c2 - c1 - 1));
  const auto s = small_decimal(time.substr(c2 + 1));
  // Second 60 is let through for leap seconds.
  if (!h || !m || !s || *h >= 24 || *m >= 60 || *s >= 61) return std::nullopt;
  if (w[5] != "GMT") return std::nullopt;

  const std::int64_t days = calendar::days_from_civil(*year, (month - months.begin()) + 1, *day);
  std::int64_t ms = (days * 86400 + *h * 3600 + *m * 60 + *s) * 1000;
  // Date tells when the reply was made and Age how long it has since sat in caches, so the sum
  // approximates the present. The age counts for at most one day, and one that is malformed or
  // negative is ignored without losing the date.
  if (age) {
    if (auto a = signed_decimal(trim(*age)); a && *a >= 0)
      ms = saturating_add(ms, std::min<std::int64_t>(*a, 86400) * 1000);
  }
  // Date has whole seconds only; aiming at the middle of the second keeps the rounding error
  // within 500 ms.
  return saturating_add(ms, 500);
}

ClockOffsets::ClockOffsets(std::shared_ptr<const platform::Clock> clock) : clock_(std::move(clock)) {}

// Stores local minus server time, positive when the local clock is ahead: local 100000 and server
// 97500 give 2500. Each usable reply overwrites the last one, and an unusable Date leaves it in
// place.
void ClockOffsets::note(const Head& head) {
  const auto date = head.header("date");
  if (!date || !visible_ascii(*date)) return;
  const std::int64_t local = std::max<std::int64_t>(0, clock_->now_ms());
  std::optional<std::string_view> age = head.header("age");
  // An unreadable Age is dropped by itself, and the Date still counts.
  if (age && !visible_ascii(*age)) age.reset();
  const auto server = server_time_ms(*date, age);
  if (!server) return;
  auto cell = cell_.lock();
  if (cell.poisoned()) return;
  *cell = ClockOffset{saturating_sub(local, *server), clock_->monotonic_ms()};
}

std::optional<std::int64_t> ClockOffsets::recent() {
  auto cell = cell_.lock();
  if (cell.poisoned() || !*cell) return std::nullopt;
  // The age is taken from the monotonic clock, so setting the wall clock does not disturb it. An
  // offset counts for 30 minutes: at 1799999 ms it is returned, at 1800000 it is not.
  if (clock_->monotonic_ms() - (*cell)->measured_monotonic_ms >= 1800 * 1000) return std::nullopt;
  return (*cell)->offset_ms;
}

}  // namespace net

namespace net {

// Counts the starting URL, so two redirects are followed; at the third the chain has three entries
// and the caller gets that 3xx response instead of an error. The target itself is not looked at.
net::RedirectDecision redirect_limit(std::span<const std::string> chain) {
  return chain.size() > 2 ? net::redirect_stop() : net::redirect_follow();
}

}  // namespace net
