#pragma once
// A store over a fresh folder with the fault-injecting file seam and a sealer of user 1000.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "desktop/storage/store.hpp"
#include "fakes/faulty_files.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

struct StoreFixture : ::testing::Test {
  TempDir dir;
  fakes::FaultyFiles files;
  platform::UserSealer sealer{dir / "platform", 1000};
  std::ostringstream errors;
  storage::Store store{files, sealer, errors};

  void put(const std::filesystem::path& p, std::string_view text) {
    ASSERT_TRUE(store.write_text_atomic(p, text).has_value());
  }
  std::string disk(const std::filesystem::path& p) { return files.read_file(p).value_or("<missing>"); }
  // A subscription link sealed for another user: this user's store cannot open it.
  std::string sealed_link_of_other_user() {
    platform::UserSealer other{dir / "platform", 1001};
    std::ostringstream quiet;
    storage::Store theirs{files, other, quiet};
    return theirs.seal_secret("https://sub.example/xyz").value();
  }
};

}  // namespace test_support
