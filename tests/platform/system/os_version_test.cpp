/*
 * Checks the label that names the running system, made from an os-release text and a kernel
 * release. The first test feeds both parts as strings and covers the parsing and the fallbacks;
 * the second reads files from a list of candidates and takes the release from the running kernel.
 */
#include "platform/system/os_version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace {

// Mixes quoted and bare values, and has several keys that contain NAME or VERSION within a longer
// name.
constexpr std::string_view kDebian = R"os(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
)os";

TEST(LinuxSystemLabel, DistributionAndKernel) {
  struct Case {
    std::string_view name;
    std::string_view os_release;
    std::string_view kernel;
    std::string_view expected;
  };
  // The pretty name comes first, then name and version joined by a blank, then whichever of the
  // two exists. The kernel follows after a comma; without a distribution the label starts at
  // "Linux", and without a release the distribution stands alone. Single quotes, double quotes and
  // bare values are all accepted.
  const Case cases[] = {
      {"pretty name", kDebian, "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
      {"name and version", "NAME=\"Arch Linux\"\nVERSION='rolling'\n", "6.8.1", "Arch Linux rolling, Linux 6.8.1"},
      {"name alone", "NAME=Alpine\n", "6.6.7", "Alpine, Linux 6.6.7"},
      {"version alone", "VERSION=\"3 (x)\"\n", "6.6.7", "3 (x), Linux 6.6.7"},
      // An empty pretty name says nothing; name and version stand in.
      {"empty pretty name", "PRETTY_NAME=\"\"\nNAME=Gentoo\nVERSION=2.15\n", "6.6.7", "Gentoo 2.15, Linux 6.6.7"},
      {"escapes in double quotes", R"(PRETTY_NAME="A \"B\" \$C \\ D")", "6.1", R"(A "B" $C \ D, Linux 6.1)"},
      {"comments, blanks and carriage returns", "# PRETTY_NAME=No\r\n\r\n  PRETTY_NAME=\"Yes 1\"\r\n", "6.1",
       "Yes 1, Linux 6.1"},
      // A key that only ends in the name looked for is another key.
      {"similar keys", "X_PRETTY_NAME=No\nPRETTY_NAMES=No\nNAME=Yes\n", "6.1", "Yes, Linux 6.1"},
      {"the last assignment wins", "PRETTY_NAME=Old\nPRETTY_NAME=New\n", "6.1", "New, Linux 6.1"},
      {"an unterminated quote runs to the line's end", "PRETTY_NAME=\"Half\nID=x\n", "6.1", "Half, Linux 6.1"},
      {"no kernel release", kDebian, "", "Debian GNU/Linux 12 (bookworm)"},
      {"no distribution", "ID=unknown\n", "6.1.0", "Linux 6.1.0"},
      {"nothing known", "", "", "Linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::linux_system_label(c.os_release, c.kernel), c.expected);
  }
}

TEST(MachineSystemLabel, TheFirstReadableFileAndTheKernelRelease) {
  test_support::TempDir dir;
  std::ofstream(dir / "vendor") << "PRETTY_NAME=\"Vendor 2\"\n";
  std::ofstream(dir / "other") << "PRETTY_NAME=\"Other 3\"\n";
  // The missing file is passed over, and the search ends at the vendor file, so "Other 3" must not
  // appear.
  const std::string label = platform::machine_system_label({dir / "missing", dir / "vendor", dir / "other"});
  // The kernel release is the running kernel's, whatever it is.
  EXPECT_TRUE(label.starts_with("Vendor 2, Linux ")) << label;
  // A label longer than its fixed start shows that a release follows it.
  EXPECT_GT(label.size(), std::string_view("Vendor 2, Linux ").size()) << label;
  // With no readable file there is no distribution, and the label starts at the kernel.
  EXPECT_TRUE(platform::machine_system_label({dir / "missing"}).starts_with("Linux ")) << label;
}

}  // namespace
