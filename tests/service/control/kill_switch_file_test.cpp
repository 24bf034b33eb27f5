/*
 * Checks the saved kill switch record in its two forms, as JSON text and as killswitch.json in the
 * run folder. The text tests use only the writer and the reader, with no service state. The file
 * tests pass the fixture's state_ to save_kill_switch, which replaces the file for a record and
 * deletes it for nullopt. They judge the outcome by what is left on disk, by the log and by the
 * steps that files_ recorded.
 */
#include "service/control/kill_switch_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "service/control/kill_switch_restore.hpp"
#include "service/kill_switch_fixture.hpp"

namespace {

using Strings = std::vector<std::string>;
using svc_state::SavedKillSwitch;

using test_support::address;
// The text of allow_lan on, strict off, tick 5000 and the one name radmin; saving that record must
// produce these very bytes.
constexpr std::string_view kExample = test_support::kSavedKillSwitchExample;

TEST(SavedKillSwitchText, WrittenCompactInDeclaredOrder) {
  struct Case {
    std::string_view name;
    SavedKillSwitch saved;
    std::string_view text;
  };
  const Case cases[] = {
      {"the example", {.allow_lan = true, .tick = 5000, .lan_vpns = {"radmin"}}, kExample},
      {"client path backslashes escaped",
       {.client_exe = R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)"},
       R"({"allowLan":false,"allowDns":[],"strict":false,"clientExe":"C:\\Program Files\\Q58 VPN\\tarvel_vpn.exe","tick":0,"lanVpns":[]})"},
      // IPv6 in compressed form; names written as the request sent them, unknown ones included.
      {"addresses and names",
       {.allow_dns = {address("192.0.2.53"), address("2001:db8:0:0:0:0:0:1")},
        .strict = true,
        .tick = std::numeric_limits<std::uint64_t>::max(),
        .lan_vpns = {"zerotier", "Quote\"d"}},
       R"({"allowLan":false,"allowDns":["192.0.2.53","2001:db8::1"],"strict":true,"clientExe":null,"tick":18446744073709551615,"lanVpns":["zerotier","Quote\"d"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared byte for byte, so key order, the lack of spaces and the defaults count too: no
    // client becomes null, empty lists stay as []. The tick 18446744073709551615 is 2^64 - 1 and
    // has to come back exactly; a detour through a double would round it.
    EXPECT_EQ(svc_control::write_saved_kill_switch(c.saved), c.text);
    auto back = svc_control::read_saved_kill_switch(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.saved);
  }
}

TEST(SavedKillSwitchText, ReaderTakesOptionalAndUnknownKeys) {
  struct Case {
    std::string_view name;
    std::string_view text;
    SavedKillSwitch expected;
  };
  // A missing tick, clientExe or lanVpns leaves the field at its default, and a null clientExe
  // means none. Addresses are compared as parsed values, so 2001:DB8::1 in capitals equals the
  // lower-case form.
  const Case cases[] = {
      {"only the required keys", R"({"allowLan":false,"allowDns":[],"strict":true})", {.strict = true}},
      {"keys in another order, white space around",
       " {\"strict\":false,\n\"allowDns\":[\"2001:DB8::1\"],\"allowLan\":true,\"tick\":7} \n",
       {.allow_lan = true, .allow_dns = {address("2001:db8::1")}, .tick = 7}},
      {"unknown keys skipped",
       R"({"allowLan":false,"allowDns":[],"strict":false,"future":{"a":[1]},"lanVpns":["hamachi"]})",
       {.lan_vpns = {"hamachi"}}},
      {"clientExe null", R"({"allowLan":false,"allowDns":[],"strict":false,"clientExe":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = svc_control::read_saved_kill_switch(c.text);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, c.expected);
  }
}

TEST(SavedKillSwitchText, ReaderRefusals) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // A repeated key is refused even when both values agree. Null passes for clientExe but not for
  // lanVpns, and one bad allowDns entry refuses the whole record.
  const Case cases[] = {
      {"key given twice", R"({"allowLan":true,"allowLan":true,"allowDns":[],"strict":false})"},
      {"allowLan missing", R"({"allowDns":[],"strict":false})"},
      {"allowDns missing", R"({"allowLan":true,"strict":false})"},
      {"strict missing", R"({"allowLan":true,"allowDns":[]})"},
      {"wrong type", R"({"allowLan":"yes","allowDns":[],"strict":false})"},
      {"allowDns entry not an address", R"({"allowLan":true,"allowDns":["dns.example"],"strict":false})"},
      {"allowDns entry not a text", R"({"allowLan":true,"allowDns":[8],"strict":false})"},
      {"negative tick", R"({"allowLan":true,"allowDns":[],"strict":false,"tick":-1})"},
      {"lanVpns null", R"({"allowLan":true,"allowDns":[],"strict":false,"lanVpns":null})"},
      {"trailing text", R"({"allowLan":true,"allowDns":[],"strict":false}x)"},
      {"cut short", R"({"allowLan":true,"allowDns":[],"strict":false)"},
      {"empty", ""},
      {"not an object", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(svc_control::read_saved_kill_switch(c.text));
  }
}

class KillSwitchSave : public test_support::KillSwitchService {};

TEST_F(KillSwitchSave, WritesThroughAFlushedTemporaryFile) {
  svc_control::save_kill_switch(state_, SavedKillSwitch{.allow_lan = true, .tick = 5000, .lan_vpns = {"radmin"}});
  EXPECT_EQ(read_saved(), std::string(kExample));
  EXPECT_FALSE(std::filesystem::exists(run_file("killswitch.json.tmp")));
  // The order matters: flush comes before rename, so killswitch.json only comes to name content
  // already flushed, and the old file stays in place until then. The first remove clears whatever
  // was left under the temporary name.
  EXPECT_EQ(files_->steps(), (Strings{"remove killswitch.json.tmp", "open killswitch.json.tmp", "write", "flush",
                                      "close", "rename killswitch.json.tmp killswitch.json"}));
  EXPECT_TRUE(log().empty());
}

TEST_F(KillSwitchSave, ALinkLeftUnderTheTemporaryNameIsNotWrittenThrough) {
  // Left while the folder was open to others; the save takes the folder back first.
  const auto elsewhere = dir_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::create_directories(run_file(""));
  // The save's first step removes the link itself, not its target, so the open that follows
  // creates a new file.
  std::filesystem::create_symlink(elsewhere, run_file("killswitch.json.tmp"));
  svc_control::save_kill_switch(state_, SavedKillSwitch{.allow_lan = true, .tick = 5000, .lan_vpns = {"radmin"}});
  std::ifstream kept(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  // symlink_status does not follow links, so a link renamed into place would fail here even though
  // its target is a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(run_file("killswitch.json"))));
  EXPECT_EQ(read_saved(), std::string(kExample));
  EXPECT_TRUE(log().empty());
}

TEST_F(KillSwitchSave, AFailedStepLeavesTheOldFile) {
  const auto boom = std::make_error_code(std::errc::io_error);
  struct Case {
    std::string_view name;
    std::optional<std::error_code> fakes::FaultyFiles::* step;
  };
  const Case cases[] = {
      {"open", &fakes::FaultyFiles::fail_open},
      {"write", &fakes::FaultyFiles::fail_write},
      {"flush", &fakes::FaultyFiles::fail_flush},
      {"rename", &fakes::FaultyFiles::fail_rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text need not be valid JSON; only its survival through the failed save counts.
    write_saved("old");
    (*files_).*c.step = boom;
    svc_control::save_kill_switch(state_, SavedKillSwitch{.strict = true});
    (*files_).*c.step = std::nullopt;
    EXPECT_EQ(read_saved(), "old");
    EXPECT_FALSE(std::filesystem::exists(run_file("killswitch.json.tmp")));
    ASSERT_FALSE(log().empty());
    EXPECT_EQ(log().back(), "[service] killswitch.json: Input/output error (os error 5)");
  }
}

TEST_F(KillSwitchSave, NothingDeletesTheFileAndAMissingFileIsNoError) {
  write_saved(kExample);
  // nullopt stands for no saved kill switch, so the file goes away. The second call finds nothing
  // to delete and must stay silent.
  svc_control::save_kill_switch(state_, std::nullopt);
  EXPECT_FALSE(read_saved());
  svc_control::save_kill_switch(state_, std::nullopt);
  EXPECT_TRUE(log().empty());

  write_saved(kExample);
  files_->fail_remove = std::make_error_code(std::errc::permission_denied);
  svc_control::save_kill_switch(state_, std::nullopt);
  EXPECT_EQ(log(), Strings{"[service] killswitch.json: Permission denied (os error 13)"});
}

TEST_F(KillSwitchSave, TurningOffDeletesTheFile) {
  turn_on();
  write_saved(kExample);
  auto ks = state_.kill_switch.lock();
  // The caller holds the lock and passes the locked state in, so the file is deleted while no
  // other thread can change the kill switch.
  svc_control::clear_kill_switch(state_, *ks);
  EXPECT_FALSE(read_saved());
}

TEST_F(KillSwitchSave, AnUntrustedRunFolderIsNeitherReadNorWritten) {
  state_.paths.run_dir = R"(C:\missing\a\run)";
  const std::string error = R"(C:\missing\a: No such file or directory (os error 2))";
  EXPECT_FALSE(svc_control::kill_switch_dir_trusted(state_));
  svc_control::save_kill_switch(state_, SavedKillSwitch{});
  svc_control::save_kill_switch(state_, std::nullopt);
  EXPECT_EQ(svc_control::restore_saved_kill_switch(state_), std::nullopt);
  // One line for each of the four calls above: the trust check, two saves and the restore. The
  // error names the missing parent folder, not the run folder itself.
  EXPECT_EQ(log(), Strings(4, "[service] run dir is not trusted, kill switch state ignored: " + error));
  EXPECT_TRUE(files_->steps().empty());
  // The restore stops before it asks anything of Hyper-V, unlike a restore that merely finds no
  // file, which still sends one request of false.
  EXPECT_TRUE(hyperv_.empty());
}

}  // namespace
