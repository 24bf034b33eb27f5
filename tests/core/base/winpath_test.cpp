/*
 * Pins down how winpath treats Windows paths as plain text: folding them for comparison, stripping
 * the verbatim prefix, splitting off names and parents, and deciding whether a path lies in a
 * folder. The paths are only strings here, so nothing has to exist on disk. An empty optional
 * means "refused" or "there is none", except in the Program Files rule, where it means the path is
 * accepted.
 */
#include "core/base/winpath.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/exe_names.hpp"

namespace {

// Every trailing separator goes, not just one, so a text made only of separators ends up empty.
// Callers that compare against a folder must therefore cope with an empty normal form.
TEST(Winpath, NormalFormFoldsSeparatorsTrailingSlashesAndCase) {
  EXPECT_EQ(winpath::normalize(R"(C:/Program Files/Q58 VPN\\)"), R"(c:\program files\q58 vpn)");
  // Full Unicode lower-casing, not only ASCII.
  EXPECT_EQ(winpath::normalize(R"(C:\ПАПКА\Ärger)"), R"(c:\папка\ärger)");
  EXPECT_EQ(winpath::normalize(R"(\\)"), "");
}

TEST(Winpath, VerbatimPrefixGoesAndNetworkPathsAreRefused) {
  struct Case {
    const char* path;
    std::optional<std::string> out;
  };
  // Apart from the removed prefix the text comes back as it was, with case and slashes untouched.
  // The UNC form of the prefix is matched in either case and refused, because it names a network
  // share.
  const Case cases[] = {
      {R"(\\?\C:\x)", R"(C:\x)"},
      {R"(\\?\unc\srv\s)", std::nullopt},
      {R"(\\?\UNC\srv\s)", std::nullopt},
      {R"(\\srv\s)", std::nullopt},
      {R"(\\.\pipe\x)", std::nullopt},  // device paths are not local files either
      {"C", "C"},
      {R"(\)", R"(\)"},  // too short to be anything but itself
      {"", ""},
      {R"(C:\x)", R"(C:\x)"},
      {"//srv/s", "//srv/s"},  // only backslashes make a network path here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(winpath::without_verbatim_prefix(c.path), c.out);
  }
}

TEST(Winpath, ExeMustLieDirectlyInTheFolder) {
  struct Case {
    const char* path;
    const char* dir;
    bool in;
  };
  // Both sides are folded before comparing, so C:/Q/app.EXE lies in c:\q\. A trailing separator on
  // the path itself is not forgiven. Rows that expect !kWindows hold on both platforms: false on
  // Windows, true elsewhere.
  const Case cases[] = {
      {"C:/Q/app.EXE", R"(c:\q\)", true},
      {R"(C:\Q\sub\app.exe)", R"(C:\Q)", false},
      // Windows programs end in ".exe" with a name before it; Linux ones are named as they like.
      {R"(C:\Q\.exe)", R"(C:\Q)", !exe_names::kWindows},
      {R"(C:\Q\a.exe)", R"(C:\Q)", true},
      {R"(C:\Q\app.dll)", R"(C:\Q)", !exe_names::kWindows},
      {R"(C:\Q\tarvel_vpn)", R"(C:\Q)", !exe_names::kWindows},
      {"app.exe", R"(C:\Q)", false},  // no folder at all
      {R"(C:\Qx\app.exe)", R"(C:\Q)", false},
      {R"(C:\Q\app.exe\)", R"(C:\Q)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(winpath::is_exe_in_dir(c.path, c.dir), c.in);
  }
}

TEST(Winpath, ParentAndFileName) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  // The parent of C:\a keeps its separator, since C: alone would not mean the root. Drive roots
  // have neither parent nor name, with or without the verbatim prefix, so a loop walking upwards
  // ends there.
  const Case cases[] = {
      {R"(C:\ProgramData\Q58 VPN\run)", R"(C:\ProgramData\Q58 VPN)", "run"},
      {R"(C:\a\b\)", R"(C:\a)", "b"},
      {R"(C:\a)", R"(C:\)", "a"},
      {R"(C:\)", std::nullopt, std::nullopt},
      {"C:", std::nullopt, std::nullopt},
      {R"(\\?\C:\a\b)", R"(\\?\C:\a)", "b"},
      {R"(\\?\C:\)", std::nullopt, std::nullopt},
      {"C:/a//b", "C:/a", "b"},
      {"run", std::nullopt, "run"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(winpath::parent(c.path), c.parent);
    EXPECT_EQ(winpath::file_name(c.path), c.name);
  }
}

// Purely textual, unlike file_name: a trailing separator gives an empty result here, while
// file_name still finds "b" in C:\a\b\.
TEST(Winpath, AfterLastSeparatorOfEitherKind) {
  struct Case {
    std::string_view path;
    std::string_view after;
  };
  const Case cases[] = {
      {R"(C:\Program Files\App\app.exe)", "app.exe"},
      {"/usr/bin/curl", "curl"},
      {R"(C:\mixed/dir\tool)", "tool"},
      {R"(C:\a/b)", "b"},
      {"plain", "plain"},
      {"/usr/bin/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(winpath::after_last_separator(c.path), c.after);
  }
}

TEST(Winpath, ProgramFilesRule) {
  const std::vector<std::string> roots = {R"(D:\Apps)", std::string(winpath::kDefaultProgramFiles)};
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"c:/program files/q58 vpn", true},
      {R"(C:\Program Files)", true},
      {R"(C:\Program Files\)", true},
      {R"(D:\Apps\Q58 VPN)", true},
      {R"(C:\Program Files2\x)", false},  // a prefix of the name is not the folder
      {R"(C:\Users\u\x)", false},
      {R"(C:\Program Files (x86)\Q58 VPN)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // program_files_refusal returns the reason for refusing, so a path is accepted when there is
    // no value.
    EXPECT_EQ(!winpath::program_files_refusal(c.path, roots).has_value(), c.accepted);
  }
  EXPECT_EQ(winpath::program_files_refusal(R"(C:\Users\u\x)", roots),
            R"(C:\Users\u\x is not under Program Files; the service must be installed per-machine)");
  // An empty root (a variable set to nothing) matches nothing rather than everything.
  const std::vector<std::string> empty_root = {"", "/"};
  // The root "/" belongs here too, because separators alone normalise to nothing. Taken as a
  // prefix, an empty root would let in C:\x and every other path.
  EXPECT_TRUE(winpath::program_files_refusal(R"(C:\x)", empty_root).has_value());
}

}  // namespace
