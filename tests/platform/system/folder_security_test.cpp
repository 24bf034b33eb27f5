/*
 * Checks how security descriptor text is read into owner, group and access list, how such a list
 * is reduced to Unix mode bits, and how system errors are worded. parse_sddl gives either the
 * parsed parts, where a part missing from the text stays unset, or an error with a Windows code;
 * folder_mode takes the access list of a successful parse.
 */
#include "platform/system/folder_security.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using platform::AccessEntry;

TEST(Sddl, ReadsTheFormsTheServiceWrites) {
  const auto run = platform::parse_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->dacl.has_value());
  EXPECT_TRUE(run->dacl->is_protected);
  EXPECT_FALSE(run->owner.has_value());
  EXPECT_EQ(
      run->dacl->entries,
      (std::vector<AccessEntry>{{.allow = true, .flags = "OICI", .rights = platform::kFileAllAccess, .sid = "SY"},
                                {.allow = true, .flags = "OICI", .rights = platform::kFileAllAccess, .sid = "BA"}}));

  const auto pipe =
      platform::parse_sddl("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)S:(ML;;NW;;;LW)");
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message;
  EXPECT_EQ(pipe->owner, "SY");
  EXPECT_EQ(pipe->group, "SY");
  EXPECT_EQ(pipe->dacl->entries.back().sid, "S-1-5-21-1-2-3-1001");
  // Rights written one after the other are combined, so GRGW gives the read and write bits
  // together.
  EXPECT_EQ(pipe->dacl->entries.back().rights, platform::kGenericRead | platform::kGenericWrite);

  const auto owner_only = platform::parse_sddl("O:SY");
  ASSERT_TRUE(owner_only.has_value());
  // No D: part leaves the list unset, which is not the same as NO_ACCESS_CONTROL below, where a
  // list exists but is marked null.
  EXPECT_FALSE(owner_only->dacl.has_value());
  EXPECT_TRUE(platform::parse_sddl("D:NO_ACCESS_CONTROL")->dacl->is_null);
  EXPECT_EQ(platform::parse_sddl("D:(D;;0x1f01ff;;;WD)")->dacl->entries[0],
            (AccessEntry{.allow = false, .flags = "", .rights = 0x1f01ff, .sid = "WD"}));
}

TEST(Sddl, MalformedTextsGiveTheConversionError) {
  struct Case {
    std::string_view sddl;
    std::uint32_t code;
  };
  // Faults of form and unknown types, flags or rights give 87, while an account that cannot be
  // read gives 1337, in an entry as well as for the owner.
  const Case cases[] = {
      {"D:P(A;OICI;FA;;;SY", 87},        // unclosed entry
      {"D:P(A;OICI;FA;;SY)", 87},        // five fields
      {"D:P(X;OICI;FA;;;SY)", 87},       // unknown entry type
      {"D:P(A;ZZ;FA;;;SY)", 87},         // unknown flag
      {"D:P(A;OICI;QQ;;;SY)", 87},       // unknown right
      {"D:Q(A;;FA;;;SY)", 87},           // unknown list flag
      {"D:(A;;FA;;;SY)D:(A;;FA;;;BA)", 87},  // two lists
      {"X:SY", 87},
      {"garbage", 87},
      {"D:P(A;OICI;FA;;;XX)", 1337},     // unknown account
      {"O:S-1-5-x", 1337},
      {"D:P(A;;FA;;;SY)S:(ML;;NW)", 87},  // the audit list is not read, but its shape is checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    const auto parsed = platform::parse_sddl(c.sddl);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, c.code);
  }
}

TEST(Sddl, AccessListsBecomeModes) {
  struct Case {
    std::string_view sddl;
    unsigned mode;
  };
  // SY and BA count towards the owner digit, BU and WD towards both group and others. FA gives 7,
  // GRGW 6 and FR 4, so full access for SY with FR for BU makes 0744. An empty list grants nothing
  // to anyone, a null one everything to everyone.
  const Case cases[] = {
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0700},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)", 0744},  // reading grants no traversal
      {"D:P(A;;FA;;;SY)(A;;GRGW;;;WD)", 0766},
      {"D:P(A;;FA;;;SY)(D;;FA;;;WD)", 0700},  // a deny grants nothing
      {"D:P", 0},
      {"D:NO_ACCESS_CONTROL", 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    // Each row must parse and have a D: part, since both the result and its list are dereferenced
    // here.
    EXPECT_EQ(platform::folder_mode(*platform::parse_sddl(c.sddl)->dacl), c.mode);
  }
}

TEST(SysError, TextsCarryTheMessageAndTheCode) {
  EXPECT_EQ(platform::error_text(platform::errno_error(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::error_text(platform::windows_error(5)), "Access is denied. (os error 5)");
  EXPECT_EQ(platform::windows_error(183).message, "Cannot create a file when that file already exists.");
  // A code without a known text appears twice, in hexadecimal in the message and in decimal after
  // it: 99999 is 0x1869f.
  EXPECT_EQ(platform::error_text(platform::windows_error(99999)), "Unknown error (0x1869f) (os error 99999)");
}

}  // namespace
