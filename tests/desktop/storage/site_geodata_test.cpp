#include "desktop/storage/site_geodata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "support/temp_dir.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

// The real files, each read counted by its file name.
class CountingFiles final : public platform::PosixFileOps {
 public:
  std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_[path.filename().string()];
    }
    return PosixFileOps::read_file(path);
  }
  int reads(const std::string& name) {
    std::lock_guard lock(mutex_);
    return reads_[name];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> reads_;
};

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void stamp(const std::filesystem::path& path, int seconds) {
  static const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(path, base + std::chrono::seconds(seconds));
}

// A geosite entry holding one domain pattern, a geoip entry holding one block.
std::string site_entry(std::string_view code, std::string_view domain) {
  return geo_wire::field_bytes(1,
                               geo_wire::field_bytes(1, code) + geo_wire::field_bytes(2, geo_wire::domain(2, domain)));
}
std::string ip_entry(std::string_view code) {
  const std::string address{'\xc0', '\x00', '\x02', '\x00'};
  return geo_wire::field_bytes(
      1, geo_wire::field_bytes(1, code) +
             geo_wire::field_bytes(2, geo_wire::field_bytes(1, address) + geo_wire::field_varint(2, 24)));
}

class SiteGeodata : public ::testing::Test {
 protected:
  void SetUp() override {
    write(cores / "geosite.dat", site_entry("cn", "cn.example") + site_entry("ru", "ru.example"));
    write(cores / "geoip.dat", ip_entry("ru"));
    stamp(cores / "geosite.dat", 1);
    stamp(cores / "geoip.dat", 1);
  }

  test_support::TempDir dir;
  std::filesystem::path cores = dir / "cores";
  std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
  sitecheck::GeodataCache cache{files};
};

TEST_F(SiteGeodata, ReadsAFileOnlyForCodesNotSeenYet) {
  struct Case {
    std::string_view name;
    std::function<void()> change;
    sitecheck::WantedCodes wanted;
    int geosite_reads;
    int geoip_reads;
    std::size_t geosite_found;
  };
  const Case cases[] = {
      {"first explanation", [] {}, {{"cn"}, {"ru"}}, 1, 1, 1},
      {"second explanation, same codes", [] {}, {{"cn"}, {"ru"}}, 0, 0, 1},
      {"a code not seen yet", [] {}, {{"cn", "ru"}, {"ru"}}, 1, 0, 2},
      {"a code the file lacks", [] {}, {{"cn", "zz"}, {}}, 1, 0, 1},
      // Remembered as absent.
      {"the lacking code again", [] {}, {{"zz"}, {}}, 0, 0, 0},
      {"nothing wanted", [] {}, {}, 0, 0, 0},
      {"a new last-write time empties the cache", [&] { stamp(cores / "geoip.dat", 2); }, {{"cn"}, {"ru"}}, 1, 1, 1},
      {"geosite.dat gone", [&] { std::filesystem::remove(cores / "geosite.dat"); }, {{"cn"}, {}}, 1, 0, 0},
      // Nothing was stored: read again.
      {"still gone", [] {}, {{"cn"}, {}}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const int geosite_before = files->reads("geosite.dat");
    const int geoip_before = files->reads("geoip.dat");
    const routecheck::RouteGeoData geo = cache.tables(cores, c.wanted);
    EXPECT_EQ(files->reads("geosite.dat") - geosite_before, c.geosite_reads);
    EXPECT_EQ(files->reads("geoip.dat") - geoip_before, c.geoip_reads);
    EXPECT_EQ(geo.geosite.size(), c.geosite_found);
  }
}

TEST_F(SiteGeodata, EntriesOutliveAReset) {
  const routecheck::RouteGeoData first = cache.tables(cores, {{"cn"}, {"ru"}});
  ASSERT_EQ(first.geosite.size(), 1u);
  write(cores / "geosite.dat", site_entry("cn", "other.example"));
  stamp(cores / "geosite.dat", 3);
  const routecheck::RouteGeoData second = cache.tables(cores, {{"cn"}, {"ru"}});
  // The first explanation keeps what it took; the second sees the new file.
  EXPECT_EQ(first.geosite.at("cn")->domains.at(0).value, "cn.example");
  EXPECT_EQ(second.geosite.at("cn")->domains.at(0).value, "other.example");
  EXPECT_TRUE(second.geoip.at("ru")->blocks.size() == 1);
  // Another folder is another cache entry.
  const auto other = dir / "other";
  write(other / "geosite.dat", site_entry("cn", "third.example"));
  EXPECT_EQ(cache.tables(other, {{"cn"}, {}}).geosite.at("cn")->domains.at(0).value, "third.example");
}

}  // namespace
