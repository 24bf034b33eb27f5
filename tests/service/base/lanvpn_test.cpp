/*
 * Checks how installed LAN VPN products are found from two sources: the network interface table
 * and the Windows service configuration. The first tests pin the pure text rules, for kind names,
 * adapter texts and service command lines. The fixture then supplies a simulated interface table,
 * file-backed services and a drive folder, and its detect() passes them to detect_lan_vpns. Rows
 * and services have to be registered before detect() runs, since each call works on what the two
 * sources hold at that moment. The last test wraps both sources in counters to pin how often they
 * are queried.
 */
#include "service/base/lanvpn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/base/text.hpp"
#include "fakes/counting_lan_probes.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_drive.hpp"

namespace {

using platform::InterfaceRow;
using svc_base::AdapterId;
using svc_base::LanVpnKind;

// A drive root and a platform root of its own, with no real interfaces in the table.
class LanVpnFixture : public ::testing::Test {
 protected:
  // Creates the file a Windows path "C:\..." names.
  void touch(std::string_view windows_path) const { drive_.touch(windows_path); }
  // Registers the service under the fixture's platform root, where services_ looks it up.
  // Registering the same name again puts the new command line in force, which the size-limit and
  // refusal steps below depend on. The ASSERT leaves only this helper, so a failed registration
  // marks the test as failed but does not stop it.
  void service(std::string_view name, std::string command_line) {
    ASSERT_TRUE(platform::register_service_entry(root(), name, {std::move(command_line)}));
  }
  void adapter(InterfaceRow row) { ASSERT_TRUE(platform::add_simulated_interface(root(), row)); }
  std::filesystem::path root() const { return drive_.platform_root(); }

  // Passes references to the fixture's own sources, so options set on interfaces_ after
  // construction, such as a failing read, take effect in the next call.
  svc_base::LanVpnDetection detect(std::vector<LanVpnKind> kinds) {
    return svc_base::detect_lan_vpns(kinds, {interfaces_, services_, drive_root_});
  }

  // Has to stay the first member: the initialisers of the three below call drive_root() and
  // root(), which read it, and members are built in the order of declaration.
  test_support::WindowsDrive drive_;
  const std::filesystem::path drive_root_ = drive_.drive_root();
  platform::SystemInterfaceTable interfaces_{root(), test_support::simulated_interfaces_only()};
  platform::FileServiceManager services_{root()};
};

TEST(LanVpnKinds, NamesAreExactLowerCase) {
  EXPECT_EQ(svc_base::kind_from_name("radmin"), LanVpnKind::Radmin);
  EXPECT_EQ(svc_base::kind_from_name("hamachi"), LanVpnKind::Hamachi);
  EXPECT_EQ(svc_base::kind_from_name("zerotier"), LanVpnKind::Zerotier);
  EXPECT_EQ(svc_base::kind_from_name("tailscale"), LanVpnKind::Tailscale);
  // Nothing is trimmed or lower-cased before the comparison, so one space at either end or one
  // capital letter is enough to give no kind.
  for (std::string_view other : {"Radmin", "ZEROTIER", " tailscale", "tailscale ", "", "wireguard"})
    EXPECT_EQ(svc_base::kind_from_name(other), std::nullopt) << other;
  // Round trip over the table itself: a new entry whose kind_name differs from its listed name
  // fails here without a new test row.
  for (const auto& k : svc_base::kKinds) EXPECT_EQ(svc_base::kind_name(k.kind), k.name);
}

TEST(LanVpnKinds, AdaptersAreRecognisedByDescriptionOrTailscaleAlias) {
  struct Case {
    std::string_view name;
    LanVpnKind kind;
    std::string_view description;
    std::string_view alias;
    bool expected;
  };
  // The description is searched for a piece of text without regard to case, while the alias has to
  // match as a whole. So "TAILSCALE" counts and "tailscale0" does not, although both begin with
  // the name.
  const Case cases[] = {
      {"radmin description", LanVpnKind::Radmin, "Radmin VPN Ethernet Adapter", "Ethernet 3", true},
      // "radmin" alone is not the product's adapter text
      {"radmin word without vpn", LanVpnKind::Radmin, "Radmin Adapter", "Ethernet 3", false},
      {"hamachi anywhere", LanVpnKind::Hamachi, "LogMeIn Hamachi Virtual Ethernet Adapter", "Hamachi", true},
      {"zerotier upper case", LanVpnKind::Zerotier, "ZEROTIER VIRTUAL PORT", "ZeroTier One [x]", true},
      {"tailscale description", LanVpnKind::Tailscale, "Tailscale Tunnel", "Ethernet 9", true},
      {"tailscale alias any case", LanVpnKind::Tailscale, "Wintun Userspace Tunnel", "TAILSCALE", true},
      // the alias rule is for tailscale alone, and is an equality
      {"tailscale alias with more", LanVpnKind::Tailscale, "Wintun Userspace Tunnel", "tailscale0", false},
      {"alias counts for no other kind", LanVpnKind::Zerotier, "x", "zerotier", false},
      {"other product", LanVpnKind::Hamachi, "Intel(R) Ethernet Connection", "Ethernet", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc_base::kind_of_adapter(c.kind, c.description, c.alias), c.expected);
  }
}

// The command line comes from another product's service configuration: any text must give an
// answer, never a crash; these rows also guard the cut-off rules.
TEST(LanVpnCommandLine, ProgramPathIsTakenOutOfTheCommandLine) {
  struct Case {
    std::string_view name;
    std::string_view line;
    // No value means that no program could be told from the line; an empty string means that a
    // quoted part was found with nothing in it.
    std::optional<std::string> expected;
  };
  // A line that starts with a quote gives the text up to the next quote, or up to the end if there
  // is none, and that text is trimmed. Any other line is cut just after its first ".exe" in any
  // case, so C:\a.EXE\b.exe gives C:\a.EXE, and without ".exe" there is no answer. The row with a
  // zero byte passes its length of 9, because a plain literal would end at the zero.
  const Case cases[] = {
      {"quoted with arguments", R"("C:\ZT\zerotier-one_x64.exe" -d)", R"(C:\ZT\zerotier-one_x64.exe)"},
      {"unquoted with arguments", R"(C:\x\tailscaled.exe --tun)", R"(C:\x\tailscaled.exe)"},
      {"spaces around", "  \t C:\\a\\b.exe  \r\n", R"(C:\a\b.exe)"},
      {"quote never closed", R"("C:\Program Files\x.exe -d)", R"(C:\Program Files\x.exe -d)"},
      {"spaces inside quotes trimmed", R"("  C:\x.exe  " -a)", R"(C:\x.exe)"},
      {"first .exe in any case", R"(C:\a.EXE\b.exe)", R"(C:\a.EXE)"},
      {"unquoted without .exe", R"(C:\x\svc.bat -d)", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t ", std::nullopt},
      {"only a quote", "\"", ""},
      {"empty quotes", "\"\" x.exe", ""},
      {".exe alone", ".exe", ".exe"},
      {"unicode white space trimmed",
       "\xC2\xA0"
       "C:\\x.exe\xE2\x80\x83",
       R"(C:\x.exe)"},
      {"invalid UTF-8 kept", "\xFF\xFE.exe", "\xFF\xFE.exe"},
      {"NUL inside", std::string_view("C:\\a\0.exe", 9), std::string("C:\\a\0.exe", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc_base::executable_from_command_line(c.line), c.expected);
  }
}

// Random command lines built from the characters the rules look at: the answer is always a piece
// of the line, and an unquoted line without ".exe" has none.
TEST(LanVpnCommandLine, AnyTextGivesAPieceOfItself) {
  // The fixed seed gives the same 3000 lines on each run, so a failing round can be repeated.
  std::mt19937 random(44);
  // Whole fragments rather than single letters, so that quotes, ".exe" and its near miss ".ex"
  // turn up often. The zero byte needs its explicit length: built from the literal alone, the view
  // would be empty.
  const std::string_view alphabet[] = {"\"",   " ", "\t",       ".exe", ".EXE", ".ex",
                                       "C:\\", "%", "\xC2\xA0", "\xFF", "a",    std::string_view("\0", 1)};
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    // Gives 0 to 11 fragments, so the empty line is tried as well.
    const int parts = static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i) line += alphabet[random() % std::size(alphabet)];
    SCOPED_TRACE(line);
    // The answer, or the raw line when there is none, also goes to accepted_service_executable at
    // the end of the round. Its result is dropped there: the call only has to return for such
    // text.
    const auto path = svc_base::executable_from_command_line(line);
    // An empty answer passes too, since find reports an empty string at position 0.
    if (path) EXPECT_NE(line.find(*path), std::string::npos);
    // Leading white space, including the two-byte no-break space of the alphabet, is trimmed
    // before looking for the quote; otherwise a quoted line behind a space would be judged by the
    // unquoted rule.
    const bool quoted = text::trim(line).starts_with('"');
    if (!quoted && text::ascii_lower(line).find(".exe") == std::string::npos) EXPECT_EQ(path, std::nullopt);
    (void)svc_base::accepted_service_executable("/", svc_base::LanVpnKind::Zerotier, path.value_or(line));
  }
}

TEST_F(LanVpnFixture, ServiceExecutablesAreAcceptedByTheKindsRules) {
  // The files are created so that a refusal of one of them comes from the rules and not from a
  // missing file. For example, zerotier.exe exists and is still refused for its name.
  touch(R"(C:\ZT\zerotier-one_x64.exe)");
  touch(R"(C:\ZT\zerotier-one.exe)");
  touch(R"(C:\x\tailscaled.exe)");
  touch(R"(C:\x\TailScaleD.EXE)");
  touch(R"(C:\x\Hamachi-2.exe)");
  touch(R"(C:\x\zerotier.exe)");
  touch(R"(C:\%ProgramFiles%\Tailscale\tailscaled.exe)");
  touch(R"(D:\r\RvControlSvc.exe)");
  struct Case {
    std::string_view name;
    LanVpnKind kind;
    std::string_view path;
    bool accepted;
  };
  // Two conditions meet here: the path must have the form of a drive letter, colon and backslash,
  // and its file name must fit the kind. C:/x/tailscaled.exe names a file that was created above
  // and is refused for its slash alone.
  const Case cases[] = {
      {"zerotier with a suffix", LanVpnKind::Zerotier, R"(C:\ZT\zerotier-one_x64.exe)", true},
      {"zerotier plain", LanVpnKind::Zerotier, R"(C:\ZT\zerotier-one.exe)", true},
      {"zerotier without -one", LanVpnKind::Zerotier, R"(C:\x\zerotier.exe)", false},
      {"tailscale", LanVpnKind::Tailscale, R"(C:\x\tailscaled.exe)", true},
      {"file name case ignored", LanVpnKind::Tailscale, R"(C:\x\TailScaleD.EXE)", true},
      {"other drive", LanVpnKind::Radmin, R"(D:\r\RvControlSvc.exe)", true},
      {"hamachi program configured for radmin", LanVpnKind::Radmin, R"(C:\x\Hamachi-2.exe)", false},
      // unexpanded variable, even when a file of that literal name exists
      {"percent sign", LanVpnKind::Tailscale, R"(C:\%ProgramFiles%\Tailscale\tailscaled.exe)", false},
      {"no drive", LanVpnKind::Tailscale, "tailscaled.exe", false},
      {"relative to a drive", LanVpnKind::Tailscale, R"(C:tailscaled.exe)", false},
      {"forward slash after the colon", LanVpnKind::Tailscale, "C:/x/tailscaled.exe", false},
      {"UNC", LanVpnKind::Tailscale, R"(\\srv\x\tailscaled.exe)", false},
      {"missing file", LanVpnKind::Hamachi, R"(C:\nowhere\hamachi-2.exe)", false},
      {"not .exe", LanVpnKind::Tailscale, R"(C:\x\tailscaled.exe.bak)", false},
      {"too short", LanVpnKind::Tailscale, R"(C:\)", false},
      {"empty", LanVpnKind::Tailscale, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc_base::accepted_service_executable(drive_.drive_root(), c.kind, c.path), c.accepted);
  }
}

TEST_F(LanVpnFixture, ServiceExecutableComesFromTheConfiguredCommandLine) {
  touch(R"(C:\ZT\zerotier-one_x64.exe)");
  touch(R"(C:\x\tailscaled.exe)");
  touch(R"(C:\x\Hamachi-2.exe)");
  service("ZeroTierOneService", R"("C:\ZT\zerotier-one_x64.exe" -d)");
  service("Tailscale", R"(C:\x\tailscaled.exe --tun)");
  // This is the service looked up for Radmin, but its program carries the name of another kind.
  // The file exists, so the missing answer below comes from the name rule.
  service("RvControlSvc", R"(C:\x\Hamachi-2.exe)");
  EXPECT_EQ(svc_base::service_executable(LanVpnKind::Zerotier, services_, drive_root_),
            R"(C:\ZT\zerotier-one_x64.exe)");
  EXPECT_EQ(svc_base::service_executable(LanVpnKind::Tailscale, services_, drive_root_), R"(C:\x\tailscaled.exe)");
  EXPECT_EQ(svc_base::service_executable(LanVpnKind::Radmin, services_, drive_root_), std::nullopt);
  EXPECT_EQ(svc_base::service_executable(LanVpnKind::Hamachi, services_, drive_root_), std::nullopt);  // not registered

  // A configuration past 65,536 bytes is not read.
  service("Tailscale", std::string(R"(C:\x\tailscaled.exe )") + std::string(40'000, 'a'));
  // The line has 20 + 40,000 characters. That passes 65,536 bytes only at two bytes per character,
  // as Windows counts its UTF-16 strings: 80,040 bytes. The path at its start is a good one, so
  // the size alone decides.
  EXPECT_EQ(svc_base::service_executable(LanVpnKind::Tailscale, services_, drive_root_), std::nullopt);
  // A service manager that refuses the query.
  service("Tailscale", R"(C:\x\tailscaled.exe)");
  platform::ServiceTableOptions refuse;
  refuse.fail_queries_with = platform::kErrorAccessDenied;
  // Reads the same root as services_, so the entry is there and only the query fails.
  platform::FileServiceManager refusing(root(), refuse);
  EXPECT_EQ(svc_base::service_executable(LanVpnKind::Tailscale, refusing, drive_root_), std::nullopt);
  // The control for the line above: the same entry read through the normal manager gives the path,
  // so the configuration itself was good.
  EXPECT_EQ(svc_base::service_executable(LanVpnKind::Tailscale, services_, drive_root_), R"(C:\x\tailscaled.exe)");
}

TEST_F(LanVpnFixture, AdaptersCountByTypeAndAreListedOnce) {
  // In each row the third and fourth values are the pair that comes back as the AdapterId, and the
  // last value marks a filter driver's row.
  adapter({"Ethernet 3", "Radmin VPN Ethernet Adapter", 0x1001, 11, platform::kIfTypeEthernet, false});
  adapter({"TAILSCALE", "Wintun Userspace Tunnel", 0x1002, 12, platform::kIfTypePropVirtual, false});
  // Wireless: never a LAN-VPN adapter, whatever it says.
  adapter({"Wi-Fi", "hamachi", 0x1003, 13, platform::kIfTypeIeee80211, false});
  // A filter driver's view of the Radmin adapter: skipped.
  adapter({"Ethernet 3-Filter", "Radmin VPN Ethernet Adapter-WFP Native MAC Layer", 0x1004, 14,
           platform::kIfTypeEthernet, true});
  // Matched by both tailscale and hamachi.
  adapter({"Ethernet 5", "Hamachi over Tailscale bridge", 0x1005, 15, platform::kIfTypePropVirtual, false});

  struct Case {
    std::string_view name;
    std::vector<LanVpnKind> kinds;
    std::vector<AdapterId> adapters;
    std::vector<std::string> report;
  };
  // The report counts matches per kind, while the adapter list holds each adapter once. Asked for
  // hamachi and tailscale, the report says 1 and 2, yet only two adapters are listed, because
  // 0x1005 matches both. It comes first although its row is the last in the table, since hamachi
  // was asked for first.
  const Case cases[] = {
      {"radmin", {LanVpnKind::Radmin}, {{0x1001, 11}}, {"radmin: 1 adapter(s), no service"}},
      {"tailscale by alias and description",
       {LanVpnKind::Tailscale},
       {{0x1002, 12}, {0x1005, 15}},
       {"tailscale: 2 adapter(s), no service"}},
      {"wireless hamachi never counts", {LanVpnKind::Hamachi}, {{0x1005, 15}}, {"hamachi: 1 adapter(s), no service"}},
      {"shared adapter once, kinds in request order",
       {LanVpnKind::Hamachi, LanVpnKind::Tailscale},
       {{0x1005, 15}, {0x1002, 12}},
       {"hamachi: 1 adapter(s), no service", "tailscale: 2 adapter(s), no service"}},
      {"nothing", {LanVpnKind::Zerotier}, {}, {"zerotier: not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = detect(c.kinds);
    EXPECT_EQ(found.adapters, c.adapters);
    EXPECT_EQ(found.report, c.report);
    // No service is registered in this test, so adapters alone must not produce a program path.
    EXPECT_TRUE(found.service_executables.empty());
  }
}

// The table's texts end at their first zero and after 257 characters, as the system's buffers do.
TEST_F(LanVpnFixture, AdapterTextsEndAtZeroOrTheBufferSize) {
  // The length 13 keeps the zero and the "old" behind it in the row. Only when the alias is cut at
  // the zero does it equal "tailscale", and the description gives no other match.
  adapter(
      {std::string("tailscale\0old", 13), "Wintun Userspace Tunnel", 0x4001, 41, platform::kIfTypePropVirtual, false});
  // The product's name starts after the 257 characters that are kept, so nothing of it is left to
  // match.
  adapter({"Ethernet 2", std::string(257, 'x') + "zerotier", 0x4002, 42, platform::kIfTypeEthernet, false});
  // 249 + 8 = 257 characters: the name ends exactly at the limit and is still whole.
  adapter({"Ethernet 3", std::string(249, 'x') + "zerotier", 0x4003, 43, platform::kIfTypeEthernet, false});
  EXPECT_EQ(detect({LanVpnKind::Tailscale}).adapters, (std::vector<AdapterId>{{0x4001, 41}}));
  EXPECT_EQ(detect({LanVpnKind::Zerotier}).adapters, (std::vector<AdapterId>{{0x4003, 43}}));
}

TEST_F(LanVpnFixture, ReportNamesServiceAndAdaptersPerKind) {
  touch(R"(C:\ZT\zerotier-one_x64.exe)");
  service("ZeroTierOneService", R"("C:\ZT\zerotier-one_x64.exe" -d)");
  adapter({"ZeroTier One [8056c2e21c000001]", "ZeroTier Virtual Port", 0x2001, 21, platform::kIfTypeEthernet, false});
  adapter({"Hamachi", "LogMeIn Hamachi Virtual Ethernet Adapter", 0x2002, 22, platform::kIfTypeEthernet, false});

  // The three kinds give the three report forms: service with adapters, adapters without a
  // service, and neither. Radmin still gets its line although nothing was found for it.
  const auto found = detect({LanVpnKind::Zerotier, LanVpnKind::Hamachi, LanVpnKind::Radmin});
  EXPECT_EQ(found.service_executables, std::vector<std::string>{R"(C:\ZT\zerotier-one_x64.exe)"});
  EXPECT_EQ(found.adapters, (std::vector<AdapterId>{{0x2001, 21}, {0x2002, 22}}));
  EXPECT_EQ(found.report, (std::vector<std::string>{"zerotier: service + 1 adapter(s)",
                                                    "hamachi: 1 adapter(s), no service", "radmin: not found"}));
}

TEST_F(LanVpnFixture, UnreadableInterfaceTableStillFindsServices) {
  touch(R"(C:\x\tailscaled.exe)");
  service("Tailscale", R"(C:\x\tailscaled.exe)");
  adapter({"tailscale", "Tailscale Tunnel", 0x3001, 31, platform::kIfTypePropVirtual, false});
  // Starts from the simulated-only options so that replacing the table's options does not bring in
  // the machine's real interfaces.
  platform::InterfaceTableOptions failing = test_support::simulated_interfaces_only();
  failing.fail_rows_with = platform::kErrorAccessDenied;
  interfaces_.set_options(failing);
  const auto found = detect({LanVpnKind::Tailscale});
  EXPECT_EQ(found.service_executables, std::vector<std::string>{R"(C:\x\tailscaled.exe)"});
  EXPECT_TRUE(found.adapters.empty());
  // The failed read counts as zero adapters and does not turn the result into an error. The
  // registered row would match, so a 1 here would mean that the failure was not applied.
  EXPECT_EQ(found.report, std::vector<std::string>{"tailscale: service + 0 adapter(s)"});
}

TEST_F(LanVpnFixture, TableIsReadOnceAndServicesOncePerKind) {
  fakes::CountingInterfaces interfaces(interfaces_);
  fakes::CountingServices services(services_);
  const std::vector<LanVpnKind> none;
  // An empty request answers with a default result before either source is asked.
  EXPECT_EQ(svc_base::detect_lan_vpns(none, {interfaces, services, drive_root_}), svc_base::LanVpnDetection{});
  EXPECT_EQ(interfaces.calls, 0);
  EXPECT_EQ(services.calls, 0);

  const std::vector<LanVpnKind> all{LanVpnKind::Radmin, LanVpnKind::Hamachi, LanVpnKind::Zerotier,
                                    LanVpnKind::Tailscale};
  (void)svc_base::detect_lan_vpns(all, {interfaces, services, drive_root_});
  // The counter still stood at zero after the empty request, so this is the count of the second
  // call alone. One read for four kinds means that they are judged on the same rows.
  EXPECT_EQ(interfaces.calls, 1);
  // Unknown services stop at the size query: one call per kind.
  EXPECT_EQ(services.calls, 4);
}

}  // namespace
