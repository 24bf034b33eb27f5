// Any bytes as the lines of response heads, one line a '\n' as curl hands them over: status lines,
// header lines and the blank lines that end heads. Every finished head must hold what the rest of
// the program relies on: a final status, the content length its digits give, header values
// without surrounding blanks, the same head again when written out and read back, and a server
// time from the Date and Age headers that writes back to itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/calendar.hpp"
#include "desktop/net/http.hpp"
#include "platform/base/clock.hpp"

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The length the first Content-Length header states: decimal digits between blanks that fit in
// 64 bits, else none.
std::optional<std::uint64_t> stated_length(const net::Head& head) {
  for (const auto& [name, value] : head.headers) {
    if (!same_name(name, "content-length")) continue;
    std::string_view digits = value;
    while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
    while (!digits.empty() && blank(digits.back())) digits.remove_suffix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  }
  return std::nullopt;
}

// The head as a server would send it.
std::string written(const net::Head& head) {
  std::string out = "HTTP/1.1 " + std::to_string(head.status) + " X\r\n";
  for (const auto& [name, value] : head.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// The RFC 1123 date of a server time without its half second.
std::string date_text(std::int64_t ms) {
  constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t seconds = ms / 1000;
  const std::int64_t day = seconds / 86400;
  const std::int64_t in_day = seconds % 86400;
  const calendar::CivilDate date = calendar::civil_from_days(day);
  const auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::string(days[static_cast<std::size_t>((day + 4) % 7)]) + ", " + two(date.day) + " " +
         std::string(months[date.month - 1]) + " " + std::to_string(date.year) + " " + two(in_day / 3600) + ":" +
         two(in_day / 60 % 60) + ":" + two(in_day % 60) + " GMT";
}

void check_dates(const net::Head& head) {
  const auto date = head.header("date");
  if (!date) return;
  const auto age = head.header("age");
  const auto plain = net::server_time_ms(*date, std::nullopt);
  const auto aged = net::server_time_ms(*date, age);
  check(plain.has_value() == aged.has_value());
  if (!plain) return;
  // Whole seconds plus the half second; a year from 1970 to 9999 (a day past its end at most, for
  // a 31st of a shorter month or a leap second).
  check(*plain % 1000 == 500);
  check(*plain >= 500 && *plain <= calendar::days_from_civil(10000, 1, 2) * 86400 * 1000);
  // An Age moves the server's time forward by a day at most.
  check(*aged >= *plain && *aged - *plain <= 86400 * 1000);
  // Written back in its normal form the date reads as the same time; a leap second at the end of
  // 9999 has no such form.
  if (calendar::civil_from_days((*plain - 500) / 1000 / 86400).year <= 9999)
    check(net::server_time_ms(date_text(*plain - 500), std::nullopt) == plain);

  net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNow));
  offsets.note(head);
  if (const auto offset = offsets.recent()) check(*offset <= kNow - *plain && *offset >= kNow - *plain - 86400 * 1000);
}

void check_head(const net::Head& head) {
  check(head.status >= 200);
  check(head.content_length == stated_length(head));
  for (const auto& [name, value] : head.headers) {
    check(name.find(':') == std::string::npos && (name.empty() || !blank(name.front())));
    check(value.empty() || (!blank(value.front()) && !blank(value.back())));
    const auto first = head.header(name);
    check(first.has_value());
  }
  check_dates(head);

  // A header line that began with a blank may hold a name that reads as a status line when
  // written at the start of a line; those heads are not written back.
  for (const auto& header : head.headers)
    if (header.first.starts_with("HTTP/")) return;
  const std::string text = written(head);
  net::Head again{.url = head.url, .status = 0, .headers = {}, .content_length = std::nullopt};
  bool done = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at) + 1;
    check(!done);
    done = net::read_head_line(again, std::string_view(text).substr(at, end - at));
    at = end;
  }
  check(done);
  check(again.url == head.url && again.status == head.status && again.headers == head.headers &&
        again.content_length == head.content_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  net::Head head{.url = "https://example.test/", .status = 0, .headers = {}, .content_length = std::nullopt};
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t newline = input.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? input.size() : newline + 1;
    if (net::read_head_line(head, input.substr(at, end - at))) {
      check(head.url == "https://example.test/");
      check_head(head);
    }
    at = end;
  }
  return 0;
}
