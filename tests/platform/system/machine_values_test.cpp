/*
 * Checks that seeding writes the machine id into the registry as MachineGuid, in GUID form, and
 * only where that value is missing. Each case gets a fresh folder holding the registry and, where
 * wanted, the id file; it runs the seeding and reads the value back.
 */
#include "platform/system/machine_values.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

// A missing key and an unreadable value both come back as nullopt, so the cases expecting nothing
// accept either.
std::optional<std::string> machine_guid(const platform::Registry& registry) {
  auto key = platform::open_registry_key(registry, platform::RootKey::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography",
                                         platform::kKeyRead);
  if (!key) return std::nullopt;
  auto value = platform::read_registry_string(*key, "MachineGuid");
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

TEST(SeedMachineGuid, FromTheMachineIdOnlyWhenMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> id_file;
    std::optional<std::string> expected;
  };
  // The 32 digits are put in lower case and cut 8-4-4-4-12, with the newline dropped. In the last
  // row only the final character, g, is not a hex digit.
  const Case cases[] = {
      {"machine id", "0123456789ABCDEF0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
      {"no id file", std::nullopt, std::nullopt},
      {"too short", "0123\n", std::nullopt},
      {"not hex", "0123456789abcdef0123456789abcdeg\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const platform::Registry registry(dir / "registry");
    if (c.id_file) std::ofstream(dir / "machine-id") << *c.id_file;
    platform::seed_machine_guid(registry, dir / "machine-id");
    EXPECT_EQ(machine_guid(registry), c.expected);
  }
  // A value already there stays, also when it cannot be read just now.
  for (const std::uint32_t fail_reads_with : {0u, platform::kErrorAccessDenied}) {
    SCOPED_TRACE(fail_reads_with);
    test_support::TempDir dir;
    const platform::Registry registry(dir / "registry");
    auto key = platform::create_registry_key(registry, platform::RootKey::LocalMachine,
                                             "SOFTWARE\\Microsoft\\Cryptography", platform::kKeyAllAccess);
    ASSERT_TRUE(key);
    ASSERT_TRUE(platform::set_registry_string(*key, "MachineGuid", "kept"));
    // The id is a valid one, so only the value already there can hold the seeding back.
    std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    // Seeds through a second registry over the same folder, whose reads may fail. Access denied
    // must not be taken for a missing value, or "kept" would be overwritten; the check below reads
    // through the working registry.
    platform::seed_machine_guid(
        platform::Registry(dir / "registry", {.uid = std::nullopt, .fail_reads_with = fail_reads_with}),
        dir / "machine-id");
    EXPECT_EQ(machine_guid(registry), "kept");
  }
}
