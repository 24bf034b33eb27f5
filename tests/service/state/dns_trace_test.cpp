/*
 * Tests the trace that learns which names bypassed programs look up and keeps them in a JSON rule
 * file for direct DNS. The fixture sets a service state and a bare trace context over one manual
 * clock and one event tracing double, so a test can push events straight into the callback or run
 * the whole path of prepare, start, feed and clear. Preparation writes a placeholder and gives the
 * spec that start takes; the callback then rewrites the file when the list changes. Other tests
 * cover name decoding, expiry and eviction, the session calls and failures.
 */
#include "service/state/dns_trace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/system/event_trace.hpp"
#include "service/service_state_fixture.hpp"
#include "service/state/log_ring.hpp"
#include "service/state/service_state.hpp"
#include "support/real_limit.hpp"
#include "support/temp_dir.hpp"

namespace {

using options::SplitMode;

// A Windows path that state_.paths maps below the test's drive root: names_file() is this folder
// seen as `drive/ProgramData/Q58 VPN/run`, so the two must be changed together.
constexpr std::string_view kRunDir = R"(C:\ProgramData\Q58 VPN\run)";
// The three process ids stand for three answers set in the fixture: an image that matches the
// bypassed app, one that does not, and one that cannot be read.
constexpr std::uint32_t kGame = 900001;
constexpr std::uint32_t kExplorer = 900002;
constexpr std::uint32_t kGone = 900003;
// What the file holds when no name is on the list. The rule thus keeps one domain at all times,
// and `.invalid` is a reserved ending under which no real name exists.
constexpr std::string_view kPlaceholderFile = R"({"rules":[{"domain":["direct-apps.invalid"]}],"version":2})";

// Each unit is written low byte first, so U+044F becomes 0x4F, 0x04. With `nul` two zero bytes
// follow, as in the event's data; without it the data simply ends.
std::vector<std::uint8_t> utf16(std::u16string_view text, bool nul = true) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (nul) out.insert(out.end(), {0, 0});
  return out;
}

// Widens byte by byte, which is right for ASCII alone; other text has to go through the char16_t
// overload.
std::vector<std::uint8_t> utf16(std::string_view ascii) {
  return utf16(std::u16string(ascii.begin(), ascii.end()));
}

// Builds the expected file byte for byte with the names in the order given. The callback writes
// them sorted, so callers must list them sorted: `b.example` before `example.com`, whichever was
// asked first.
std::string file_of(std::initializer_list<std::string_view> names) {
  std::string list;
  for (std::string_view n : names) list += (list.empty() ? "\"" : ",\"") + std::string(n) + "\"";
  return R"({"rules":[{"domain":[)" + list + R"(]}],"version":2})";
}

// The image paths the tracing stand-in was given.
class StandInImages final : public svc_state::ProcessImages {
 public:
  explicit StandInImages(std::shared_ptr<platform::EventTraceStandIn> etw) : etw_(std::move(etw)) {}
  // Each call is passed on to etw_, which counts lookups per process; any caching a test observes
  // therefore happens in the callback, above this class.
  std::optional<std::string> image_path(std::uint32_t pid) override { return etw_->image_path(pid); }

 private:
  std::shared_ptr<platform::EventTraceStandIn> etw_;
};

class DnsTraceTest : public ::testing::Test {
 protected:
  DnsTraceTest() {
    // Has to come first: it fills in the program's own clock and tracing, which the lines below
    // replace with the test's. Called later, it would overwrite them.
    test_support::give_program_facilities(state_);
    std::filesystem::create_directories(dir_ / "drive/ProgramData");
    state_.paths = {R"(C:\Program Files\Q58 VPN)", R"(C:\Program Files\Q58 VPN\cores)", std::string(kRunDir),
                    {.drive_root = dir_ / "drive"}};
    state_.clock = clock_;
    state_.tracing = etw_;
    state_.process_images = std::make_shared<StandInImages>(etw_);
    etw_->set_image_path(kGame, R"(C:\G\GAME.EXE)");
    etw_->set_image_path(kExplorer, R"(C:\Windows\explorer.exe)");
    etw_->set_image_path(kGone, std::nullopt);
    // This context serves the events a test pushes in by hand; a trace begun with start_dns_trace
    // takes its apps and its file from the spec instead.
    context_.apps = {"Game.exe"};
    context_.names_file = names_file();
    context_.clock = clock_;
    context_.images = state_.process_images;
  }

  std::filesystem::path names_file() const { return dir_ / "drive/ProgramData/Q58 VPN/run/direct-dns-names.json"; }
  std::optional<std::string> read_names() const {
    // No file and an empty file are told apart: none comes back only when the file cannot be
    // opened.
    std::ifstream in(names_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Events straight into the callback, on the test's thread.
  void event(std::uint32_t pid, std::string_view name, std::uint16_t id = svc_state::kDnsQueryEvent) {
    const std::vector<std::uint8_t> data = utf16(name);
    svc_state::on_dns_event({id, pid, data, &context_});
  }
  // The file as the next event leaves it; none when that event did not write it.
  std::optional<std::string> after(std::uint32_t pid, std::string_view name) {
    // With the folder in place, an absent file afterwards means the event did not write, not that
    // it could not. Removing the file loses no names, as the context keeps the list in memory and
    // the next write holds all of it.
    std::filesystem::create_directories(names_file().parent_path());
    std::filesystem::remove(names_file());
    event(pid, name);
    return read_names();
  }
  // The one combination for which preparation gives a spec; the refusal test takes it and spoils
  // one condition at a time.
  options::TunOptions bypass_options() const {
    options::TunOptions o;
    o.split = SplitMode::bypass;
    o.apps = {"Game.exe"};
    o.directDns = "1.1.1.1";
    return o;
  }
  std::vector<std::string> log() { return svc_state::snapshot_log_ring(state_.events); }
  // The calls of the stand-in by name, in order.
  std::vector<std::string> call_names() const {
    std::vector<std::string> out;
    // Marks a call that addressed its session by name, with no handle: a stop by name reads
    // `ControlTrace:name`, a stop by handle plain `ControlTrace`.
    for (const auto& c : etw_->calls()) out.push_back(c.call + (c.handle == 0 && !c.name.empty() ? ":name" : ""));
    return out;
  }

  // Declared before etw_, whose initialiser uses its path.
  test_support::TempDir dir_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  std::shared_ptr<platform::EventTraceStandIn> etw_ = std::make_shared<platform::EventTraceStandIn>(dir_ / "platform");
  svc_state::ServiceState state_;
  svc_state::DnsTraceContext context_;
};

TEST_F(DnsTraceTest, PreparationOnlyForBypassWithAppsAndADirectServer) {
  struct Case {
    std::string_view name;
    std::function<void(options::TunOptions&)> change;
  };
  // Each change breaks a single condition and leaves the others met, so a refusal can be laid to
  // that condition.
  const Case refused[] = {
      {.name = "split off", .change = [](options::TunOptions& o) { o.split = SplitMode::off; }},
      {.name = "split only", .change = [](options::TunOptions& o) { o.split = SplitMode::only; }},
      {.name = "no apps", .change = [](options::TunOptions& o) { o.apps.clear(); }},
      {.name = "no direct DNS", .change = [](options::TunOptions& o) { o.directDns.reset(); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    options::TunOptions o = bypass_options();
    c.change(o);
    // A path from the client would have sing-box, running as LocalSystem, read any file.
    o.directDnsNames = R"(C:\Users\someone\secret.json)";
    EXPECT_FALSE(svc_state::prepare_dns_trace(state_, o));
    // The client's path is cleared on refusal too, not merely replaced when a spec is given.
    EXPECT_FALSE(o.directDnsNames);
    EXPECT_FALSE(std::filesystem::exists(names_file()));
  }

  options::TunOptions o = bypass_options();
  o.directDnsNames = R"(C:\Users\someone\secret.json)";
  auto spec = svc_state::prepare_dns_trace(state_, o);
  ASSERT_TRUE(spec);
  // The file exists as soon as preparation returns, before any event, so the path put into the
  // options already leads to a readable rule.
  EXPECT_EQ(read_names(), kPlaceholderFile);
  EXPECT_EQ(o.directDnsNames, names_file().string());
  EXPECT_EQ(spec->names_file, names_file());
  EXPECT_EQ(spec->apps, o.apps);
}

TEST_F(DnsTraceTest, PreparationReplacesALinkLeftUnderTheFilesName) {
  // Left while the folder was open to others; every later write of the names goes to the same place.
  const auto elsewhere = dir_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::create_directories(names_file().parent_path());
  std::filesystem::create_symlink(elsewhere, names_file());
  options::TunOptions o = bypass_options();
  ASSERT_TRUE(svc_state::prepare_dns_trace(state_, o));
  std::ifstream kept(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  // symlink_status looks at the entry itself. A plain status would follow a link that was left in
  // place and report the regular file behind it.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(names_file())));
  EXPECT_EQ(read_names(), kPlaceholderFile);
}

TEST_F(DnsTraceTest, PreparationThatCannotWriteTheFileGivesNoSpec) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      // A network path: the service never writes there.
      {.name = "run folder unusable", .arrange = [this] { state_.paths.run_dir = R"(\\server\share\run)"; }},
      // A folder in the file's place: the write fails.
      {.name = "file not writable",
       .arrange = [this] { std::filesystem::create_directories(names_file() / "inner"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    options::TunOptions o = bypass_options();
    EXPECT_FALSE(svc_state::prepare_dns_trace(state_, o));
    EXPECT_FALSE(o.directDnsNames);
  }
}

TEST(DnsQueryName, ReadsUtf16UpToTheNulOrTheEnd) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> data;
    std::string_view text;
  };
  // Bytes are given low byte first: 0x3D, 0xD8 is the unit 0xD83D and 0x00, 0xDE is 0xDE00, the
  // two halves that together make U+1F600 in the case before. Alone, each half turns into one
  // U+FFFD, and the letter beside it is kept.
  const Case cases[] = {
      {.name = "NUL ends the name", .data = utf16(u"a.b\0junk", false), .text = "a.b"},
      {.name = "no NUL", .data = utf16(u"a.b", false), .text = "a.b"},
      // An odd last byte is no unit.
      {.name = "odd length", .data = {'a', 0, 'b', 0, 'c'}, .text = "ab"},
      {.name = "one byte", .data = {'a'}, .text = ""},
      {.name = "first unit NUL", .data = {0, 0, 'a', 0}, .text = ""},
      {.name = "Cyrillic", .data = utf16(u"я.рф"), .text = "я.рф"},
      {.name = "surrogate pair", .data = utf16(u"\U0001F600.x"), .text = "\U0001F600.x"},
      {.name = "lone high surrogate", .data = {0x3D, 0xD8, 'a', 0}, .text = "\uFFFDa"},
      {.name = "lone low surrogate at the end", .data = {'a', 0, 0x00, 0xDE}, .text = "a\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc_state::read_query_name(c.data), c.text);
  }
}

TEST(DnsQueryName, Normalisation) {
  const std::string longest = std::string(249, 'a') + ".com";  // 253 characters
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string> output;
  };
  // The order of trimming matters in the second case: the tab stands behind the dots, so white
  // space has to go first for the dots to be the end of the text. What remains is lowercased, then
  // checked for length, a dot inside and the allowed characters; a name that fails gives none.
  const Case cases[] = {
      {.name = "case and trailing dot", .input = "Example.COM.", .output = "example.com"},
      {.name = "white space and dots", .input = " \u00A0www.Example.org..\t", .output = "www.example.org"},
      {.name = "underscore and hyphen", .input = "_dmarc.my-host.example", .output = "_dmarc.my-host.example"},
      {.name = "253 characters", .input = longest, .output = longest},
      {.name = "254 characters", .input = "a" + longest, .output = std::nullopt},
      // Dots beyond the 253 do not count: they go first.
      {.name = "253 and a trailing dot", .input = longest + ".", .output = longest},
      {.name = "no dot", .input = "localhost", .output = std::nullopt},
      {.name = "only dots", .input = "...", .output = std::nullopt},
      {.name = "wildcard", .input = "*.example.com", .output = std::nullopt},
      {.name = "inner space", .input = "a b.example", .output = std::nullopt},
      {.name = "not ASCII", .input = "пример.рф", .output = std::nullopt},
      {.name = "empty", .input = "", .output = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc_state::normalize_query_name(c.input), c.output);
  }
}

// The steps build on one another, since each leaves its names and marks in the context for the
// next.
TEST_F(DnsTraceTest, NamesOfBypassedProgramsJoinAndLeaveTheFile) {
  EXPECT_EQ(after(kGame, "Example.COM."), file_of({"example.com"}));
  // Nothing changed: no rewrite.
  EXPECT_EQ(after(kGame, "example.com"), std::nullopt);
  // The later name comes first, because the file lists names in sorted order and not in order of
  // arrival.
  EXPECT_EQ(after(kGame, "b.example"), file_of({"b.example", "example.com"}));
  // Another program asked: the name leaves the list and stays off it.
  EXPECT_EQ(after(kExplorer, "example.com"), file_of({"b.example"}));
  EXPECT_EQ(after(kGame, "example.com"), std::nullopt);
  // When the last name leaves, the placeholder is written back; the file is neither removed nor
  // left with an empty list.
  EXPECT_EQ(after(kExplorer, "b.example"), kPlaceholderFile);
  // A name asked first by another program never joins.
  EXPECT_EQ(after(kExplorer, "c.example"), std::nullopt);
  EXPECT_EQ(after(kGame, "c.example"), std::nullopt);
  // A process whose image cannot be read counts as not bypassed.
  EXPECT_EQ(after(kGone, "d.example"), std::nullopt);
  EXPECT_EQ(after(kGame, "d.example"), std::nullopt);
}

TEST_F(DnsTraceTest, EventsThatCarryNoUsableName) {
  struct Case {
    std::string_view name;
    std::uint16_t id;
    std::vector<std::uint8_t> data;
  };
  // Every case comes from the bypassed game, so the program is never the reason for ignoring it.
  // The first carries a good name and falls on its event id alone; the long name is 250 + 4 = 254
  // characters, one over the limit.
  const Case ignored[] = {
      {.name = "other event", .id = 3008, .data = utf16("a.example")},
      {.name = "one byte", .id = 3006, .data = {'a'}},
      {.name = "no data", .id = 3006, .data = {}},
      {.name = "no dot", .id = 3006, .data = utf16("intranet")},
      {.name = "254 characters", .id = 3006, .data = utf16(std::string(250, 'a') + ".com")},
      {.name = "wildcard", .id = 3006, .data = utf16("*.example.com")},
  };
  // Made beforehand, so that an absent file shows the event was ignored and not that the write had
  // no folder.
  std::filesystem::create_directories(names_file().parent_path());
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    svc_state::on_dns_event({c.id, kGame, c.data, &context_});
    EXPECT_FALSE(std::filesystem::exists(names_file()));
  }
  // No context: nothing to record into.
  const auto data = utf16("a.example");
  // The event itself is a good one, with the right id, program and name; only the context is null,
  // and the callback has to return without touching anything.
  svc_state::on_dns_event({svc_state::kDnsQueryEvent, kGame, data, nullptr});
  EXPECT_FALSE(std::filesystem::exists(names_file()));
}

TEST_F(DnsTraceTest, ProgramsMatchByFileNameWithOrWithoutExe) {
  // Entries are reduced before they are compared: the folder, the outer spaces, the letter case
  // and a closing `.exe` do not count. These two thus stand for `other` and `tool`.
  context_.apps = {R"(D:\Games\Other.EXE)", "  tool  "};
  struct Case {
    std::string_view name;
    std::string path;
    bool bypassed;
  };
  // In the last case the file name alone would match `tool`, but the path has 3 + 1020 + 5 = 1028
  // characters, more than the buffer takes, so the process counts as one whose image cannot be
  // read.
  const Case cases[] = {
      {.name = "other folder and case", .path = R"(C:\x\other.exe)", .bypassed = true},
      {.name = "without .exe", .path = "/usr/bin/tool", .bypassed = true},
      {.name = "name inside another", .path = R"(C:\x\brother.exe)", .bypassed = false},
      // QueryFullProcessImageNameW's buffer holds 1023 units and the NUL.
      {.name = "path too long", .path = R"(C:\)" + std::string(1020, 'x') + R"(\tool)", .bypassed = false},
  };
  // Every case gets a process id and a name of its own, the first being 910001. Otherwise a
  // remembered answer for the process, or the mark on a name, would carry over from the case
  // before.
  std::uint32_t pid = 910000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    etw_->set_image_path(++pid, c.path);
    const std::string name = "n" + std::to_string(pid) + ".example";
    EXPECT_EQ(after(pid, name).has_value(), c.bypassed);
  }
}

TEST_F(DnsTraceTest, AProcessAnswerIsKeptForAMinuteEvenWhenTheIdIsReused) {
  constexpr std::uint32_t kPid = 920000;
  etw_->set_image_path(kPid, R"(C:\G\GAME.EXE)");
  EXPECT_EQ(after(kPid, "a.example"), file_of({"a.example"}));
  // The game ended and the id now belongs to another program.
  etw_->set_image_path(kPid, R"(C:\Windows\explorer.exe)");
  clock_->advance_ms(59'999);
  // The old answer still holds, so a query by the new owner of the id is taken for the game's.
  // That is the price of not reading the image at every event.
  EXPECT_EQ(after(kPid, "b.example"), file_of({"a.example", "b.example"}));
  EXPECT_EQ(etw_->image_lookups(kPid), 1);
  // The minute runs from the lookup, not from the last use: the query at 59,999 ms did not prolong
  // it, and at 60,000 ms the image is read again.
  clock_->advance_ms(1);
  EXPECT_EQ(after(kPid, "c.example"), std::nullopt);
  EXPECT_EQ(etw_->image_lookups(kPid), 2);
}

TEST_F(DnsTraceTest, NamesExpireHalfAnHourAfterTheirLastQuery) {
  // The first query comes from another program, so the name is marked and kept off the list for as
  // long as it is remembered.
  EXPECT_EQ(after(kExplorer, "a.example"), std::nullopt);
  clock_->advance_ms(1'799'999);
  EXPECT_EQ(after(kGame, "a.example"), std::nullopt);  // asked again: the half hour starts anew
  clock_->advance_ms(1'799'999);
  EXPECT_EQ(after(kGame, "a.example"), std::nullopt);
  // Exactly 1,800,000 ms without a query is already too long, one millisecond less is not. With
  // the entry its mark is forgotten as well, so the game's query now counts as the first one and
  // the name joins.
  clock_->advance_ms(1'800'000);
  EXPECT_EQ(after(kGame, "a.example"), file_of({"a.example"}));
}

TEST_F(DnsTraceTest, TheNameAfterTwoThousandEvictsTheLeastRecentlyAsked) {
  // Asked by another program: the names fill the table without reaching the file.
  for (int i = 0; i < 2000; ++i) {
    event(kExplorer, "n" + std::to_string(i) + ".example");
    // Gives every name a different time of last query, so that there is one clear oldest entry to
    // evict.
    clock_->advance_ms(1);
  }
  // Asking again makes n0 the newest and leaves n1 the oldest of the 2000, so the next new name
  // pushes out n1.
  event(kExplorer, "n0.example");
  EXPECT_EQ(after(kGame, "new.example"), file_of({"new.example"}));
  // n1 was evicted, so it comes back as a new name; n0 was kept with its mark.
  EXPECT_EQ(after(kGame, "n1.example"), file_of({"n1.example", "new.example"}));
  // Had n0 been evicted too, it would join now like n1; its mark from the other program is still
  // there, so nothing is written.
  EXPECT_EQ(after(kGame, "n0.example"), std::nullopt);
}

TEST_F(DnsTraceTest, SessionPropertiesAndProvider) {
  svc_state::start_dns_trace(state_, {{"Game.exe"}, names_file()});
  const auto calls = etw_->calls();
  // The consumer thread's calls may come later.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, "StartTrace");
  EXPECT_EQ(calls[0].name, "Q58VPN-dns");
  const platform::TraceProperties& p = calls[0].properties;
  // The fixed part takes 120 bytes, where the name begins; `Q58VPN-dns` is 10 characters plus the
  // NUL, 11 units of 2 bytes, so 120 + 22 = 142.
  EXPECT_EQ(p.bytes.size(), 142u);
  EXPECT_EQ(p.field(platform::kWnodeBufferSizeOffset), 142u);
  EXPECT_EQ(p.field(platform::kWnodeClientContextOffset), 1u);
  EXPECT_EQ(p.field(platform::kWnodeFlagsOffset), 0x00020000u);
  EXPECT_EQ(p.field(platform::kLogFileModeOffset), 0x100u);
  EXPECT_EQ(p.field(platform::kLoggerNameOffsetOffset), 120u);
  EXPECT_EQ(p.field(platform::kLogFileNameOffsetOffset), 0u);
  // Every other byte is zero: system defaults.
  platform::TraceProperties expected = svc_state::trace_properties("Q58VPN-dns");
  for (std::size_t offset : {platform::kWnodeBufferSizeOffset, platform::kWnodeClientContextOffset,
                             platform::kWnodeFlagsOffset, platform::kLogFileModeOffset,
                             platform::kLoggerNameOffsetOffset}) {
    expected.set_field(offset, 0);
  }
  // The 22 bytes reserved for the name are zero as well: the name goes to StartTrace as its own
  // argument, and the block only offers room for it.
  EXPECT_EQ(expected.bytes, std::vector<std::uint8_t>(142, 0));

  EXPECT_EQ(calls[1].call, "EnableTraceEx2");
  // The provider is enabled on the very session just started, by the handle that StartTrace
  // returned.
  EXPECT_EQ(calls[1].handle, calls[0].handle);
  ASSERT_TRUE(calls[1].enable);
  EXPECT_EQ(platform::to_string(calls[1].enable->provider), "{1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}");
  EXPECT_EQ(calls[1].enable->control_code, 1u);
  EXPECT_EQ(calls[1].enable->level, 4);
  EXPECT_EQ(calls[1].enable->match_any, 0u);
  EXPECT_EQ(calls[1].enable->match_all, 0u);
  EXPECT_EQ(calls[1].enable->timeout_ms, 0u);
  // Clearing before the second look at the calls ensures the consumer thread is done, so its
  // OpenTrace is on record by then.
  svc_state::clear_dns_trace(state_);
  bool opened = false;
  for (const auto& c : etw_->calls()) {
    if (c.call != "OpenTrace") continue;
    opened = true;
    EXPECT_EQ(c.name, "Q58VPN-dns");
    EXPECT_EQ(c.process_trace_mode, 0x10000100u);
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(log().empty());
}

TEST_F(DnsTraceTest, TraceCollectsNamesUntilCleared) {
  options::TunOptions o = bypass_options();
  auto spec = svc_state::prepare_dns_trace(state_, o);
  ASSERT_TRUE(spec);
  svc_state::start_dns_trace(state_, *spec);
  // The slot is locked anew in each statement and released at its end, so it is free again when
  // clear_dns_trace needs it.
  ASSERT_TRUE(state_.dns_trace.lock()->has_value());
  EXPECT_TRUE(etw_->session_exists("Q58VPN-dns"));
  // The file is read straight after the feed without polling, so the test relies on feed returning
  // once the callback has dealt with the event.
  ASSERT_TRUE(etw_->feed("Q58VPN-dns", {.id = 3006, .process_id = kGame, .user_data = utf16("Example.COM.")},
                         test_support::kRealLimit));
  EXPECT_EQ(read_names(), file_of({"example.com"}));
  ASSERT_TRUE(etw_->feed("Q58VPN-dns", {.id = 3006, .process_id = kExplorer, .user_data = utf16("example.com")},
                         test_support::kRealLimit));
  EXPECT_EQ(read_names(), kPlaceholderFile);

  svc_state::clear_dns_trace(state_);
  EXPECT_FALSE(state_.dns_trace.lock()->has_value());
  EXPECT_FALSE(etw_->session_exists("Q58VPN-dns"));
  // Clearing takes the names file away as well, so names from one trace do not stay in force after
  // it.
  EXPECT_FALSE(std::filesystem::exists(names_file()));
  // The consumer has ended: nothing processes the session any more.
  EXPECT_FALSE(etw_->feed("Q58VPN-dns", {.id = 3006, .process_id = kGame, .user_data = utf16("a.example")},
                          std::chrono::milliseconds(20)));
  // The last call on record is the consumer closing its trace. It can be read here without waiting
  // because clear_dns_trace returns only after the consumer has finished.
  EXPECT_EQ(call_names().back(), "CloseTrace");
}

TEST_F(DnsTraceTest, ClearingWithoutATraceLeavesTheRunFolderAlone) {
  options::TunOptions o = bypass_options();
  ASSERT_TRUE(svc_state::prepare_dns_trace(state_, o));
  // Preparation alone puts nothing into the slot, so clearing finds no trace, makes no tracing
  // call and does not touch the file already written.
  svc_state::clear_dns_trace(state_);
  EXPECT_EQ(read_names(), kPlaceholderFile);
  EXPECT_TRUE(etw_->calls().empty());
}

TEST_F(DnsTraceTest, ALeftoverSessionIsStoppedByNameAndStartedAgain) {
  // An event tracing session outlives the process that started it, so a service that ended without
  // clearing leaves one under this name and the next StartTrace is refused.
  etw_->leave_session("Q58VPN-dns");
  svc_state::start_dns_trace(state_, {{"Game.exe"}, names_file()});
  const auto calls = etw_->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].result, platform::kErrorAlreadyExists);
  EXPECT_EQ(calls[1].call, "ControlTrace");
  // The handle of the leftover is unknown to the new process, so it is zero and the name picks the
  // session. The stop passes a block of the same 142 bytes as the start, and the start is then
  // tried again.
  EXPECT_EQ(calls[1].handle, 0u);
  EXPECT_EQ(calls[1].name, "Q58VPN-dns");
  EXPECT_EQ(calls[1].control_code, platform::kEventTraceControlStop);
  EXPECT_EQ(calls[1].properties.field(platform::kWnodeBufferSizeOffset), 142u);
  EXPECT_EQ(calls[2].call, "StartTrace");
  EXPECT_EQ(calls[2].result, 0u);
  EXPECT_EQ(calls[3].call, "EnableTraceEx2");
  EXPECT_TRUE(state_.dns_trace.lock()->has_value());
  EXPECT_TRUE(log().empty());
  svc_state::clear_dns_trace(state_);
}

TEST_F(DnsTraceTest, FailuresLogAndLeaveNoSession) {
  struct Case {
    std::string_view name;
    platform::EventTraceFaults faults;
    std::string_view error;
  };
  // The enable case has to stay last: the checks after the loop look at the final call on record,
  // which is the stop it causes.
  const Case cases[] = {
      {.name = "StartTrace", .faults = {.start_fails_with = 5}, .error = "StartTrace: 5"},
      {.name = "EnableTraceEx2", .faults = {.enable_fails_with = 5}, .error = "EnableTraceEx2: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    etw_->set_faults(c.faults);
    const std::size_t before = log().size();
    svc_state::start_dns_trace(state_, {{"Game.exe"}, names_file()});
    EXPECT_FALSE(state_.dns_trace.lock()->has_value());
    EXPECT_FALSE(etw_->session_exists("Q58VPN-dns"));
    const auto lines = log();
    // A failure is not passed on to the caller; it adds exactly one line to the log, naming the
    // call and its error number, and leaves the slot empty.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "[service] DNS of bypassed apps: ETW unavailable (" + std::string(c.error) +
                                "), only apps with their own resolver get direct DNS");
  }
  // The session of the failed enable was stopped by its handle.
  const auto calls = etw_->calls();
  // Here the session was started by this very trace, so its handle is known and the name stays
  // empty, unlike the stop of a leftover.
  EXPECT_EQ(calls.back().call, "ControlTrace");
  EXPECT_NE(calls.back().handle, 0u);
  EXPECT_TRUE(calls.back().name.empty());
}

TEST_F(DnsTraceTest, AConsumerThatCannotOpenEndsAndTheSessionStaysUntilCleared) {
  etw_->set_faults({.open_fails = true});
  svc_state::start_dns_trace(state_, {{"Game.exe"}, names_file()});
  // Starting and enabling succeeded, so the trace is in the slot although its consumer has nothing
  // to read. Clearing must therefore cope with a consumer that ended by itself and still stop the
  // session.
  EXPECT_TRUE(state_.dns_trace.lock()->has_value());
  EXPECT_TRUE(etw_->session_exists("Q58VPN-dns"));
  svc_state::clear_dns_trace(state_);
  EXPECT_FALSE(etw_->session_exists("Q58VPN-dns"));
}

TEST_F(DnsTraceTest, ANewTraceReplacesTheOneInTheSlot) {
  svc_state::start_dns_trace(state_, {{"Game.exe"}, names_file()});
  ASSERT_TRUE(state_.dns_trace.lock()->has_value());
  // Copied out now, because the second start replaces what the slot holds. The feed that follows
  // makes sure the first consumer has opened its session; opening later, it could find the second
  // one under the same name.
  const std::uint64_t first = (*state_.dns_trace.lock())->handle;
  // Once the first consumer processes its session, an event it ignores comes back.
  ASSERT_TRUE(etw_->feed("Q58VPN-dns", {.id = 1, .process_id = kGame, .user_data = {}}, test_support::kRealLimit));
  // The first session still runs under the name, so the second start stops it by name first.
  svc_state::start_dns_trace(state_, {{"Game.exe"}, names_file()});
  ASSERT_TRUE(state_.dns_trace.lock()->has_value());
  // A different handle shows that the slot holds the second trace; the session's name alone could
  // not tell, as both use the same one.
  EXPECT_NE((*state_.dns_trace.lock())->handle, first);
  EXPECT_TRUE(etw_->session_exists("Q58VPN-dns"));
  svc_state::clear_dns_trace(state_);
  EXPECT_FALSE(etw_->session_exists("Q58VPN-dns"));
}

}  // namespace
