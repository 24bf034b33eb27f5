/*
 * Checks how pins are turned into JSON text, saved and loaded again. The first test compares the
 * exact text without touching a file, while the PinStore tests go through the fixture's store into
 * a temporary folder. Saving takes the full path of the file, but loading takes the folder that
 * holds it.
 */
#include "desktop/storage/cert_pins.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/store_fixture.hpp"

namespace {

const std::string kCert(64, 'a');
const std::string kKey(64, 'b');

class PinStore : public test_support::StoreFixture {};

TEST(PinFile, WrittenPrettyWithPinMembersInOrder) {
  // The second `at` is 2^64 - 1, the largest unsigned 64-bit value: a writer that went through a
  // signed number or a double would print other digits. An absent key has to appear as null, not
  // be left out.
  const storage::PinFile pins{
      {"a.example@192.0.2.1:443", {.cert = kCert, .key = std::nullopt, .at = 5}},
      {"b.example@192.0.2.2:8443", {.cert = kCert, .key = kKey, .at = 18446744073709551615u}},
  };
  EXPECT_EQ(storage::write_pin_file(pins),
            "{\n"
            "  \"a.example@192.0.2.1:443\": {\n"
            "    \"cert\": \"" +
                kCert +
                "\",\n"
                "    \"key\": null,\n"
                "    \"at\": 5\n"
                "  },\n"
                "  \"b.example@192.0.2.2:8443\": {\n"
                "    \"cert\": \"" +
                kCert +
                "\",\n"
                "    \"key\": \"" +
                kKey +
                "\",\n"
                "    \"at\": 18446744073709551615\n"
                "  }\n"
                "}");
  EXPECT_EQ(storage::write_pin_file({}), "{}");
}

TEST_F(PinStore, SavedPinsLoadBack) {
  const storage::PinFile pins{{"a.example@192.0.2.1:443", {.cert = kCert, .key = kKey, .at = 7}}};
  // This test does not create "sub" itself; the save has to succeed all the same.
  ASSERT_TRUE(storage::save_pins(store, dir / "sub" / "cert-pins.json", pins));
  const auto loaded = storage::load_pins(store, dir / "sub");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("a.example@192.0.2.1:443").cert, kCert);
  EXPECT_EQ(loaded.at("a.example@192.0.2.1:443").key, kKey);
  EXPECT_EQ(loaded.at("a.example@192.0.2.1:443").at, 7u);
  // Written through cert-pins.tmp, which the move leaves behind no more.
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "cert-pins.tmp"));
}

TEST_F(PinStore, AFailedPinSaveKeepsTheOldFile) {
  const auto path = dir / "cert-pins.json";
  const storage::PinFile pins{{"a.example@192.0.2.1:443", {.cert = kCert, .key = kKey, .at = 7}}};
  ASSERT_TRUE(storage::save_pins(store, path, pins));
  files.fail_write = std::make_error_code(std::errc::no_space_on_device);
  // Saving an empty map makes a wrong overwrite visible: the final load would then find 0 pins
  // instead of 1.
  const auto saved = storage::save_pins(store, path, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(storage::load_pins(store, dir.path()).size(), 1u);
}

}  // namespace
