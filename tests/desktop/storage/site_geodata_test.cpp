/*
 * Checks a cache that serves geosite and geoip entries by code and reads the data files only when
 * it has to. The tests count reads per file name through a shared file object and set last-write
 * times by hand, because a changed time makes the cache drop what it holds. Results are shared
 * entries that stay valid after such a reset.
 */
#include "desktop/storage/site_geodata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "support/temp_dir.hpp"
#include "tests/support/geo_files.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using geo_files::CountingFiles;
using geo_files::site_entry;
using geo_files::stamp;
using geo_files::write;

// The block of the geoip entry "ru".
const std::string kRuBlock{'\xc0', '\x00', '\x02', '\x00'};

class SiteGeodata : public ::testing::Test {
 protected:
  void SetUp() override {
    write(cores / "geosite.dat", site_entry("cn", "cn.example") + site_entry("ru", "ru.example"));
    write(cores / "geoip.dat", geo_files::ip_entry("ru", kRuBlock));
    // Fixed times make later changes certain to be noticed, whatever the clock's resolution.
    stamp(cores / "geosite.dat", 1);
    stamp(cores / "geoip.dat", 1);
  }

  test_support::TempDir dir;
  std::filesystem::path cores = dir / "cores";
  // Shared with the cache, so the test can see how often the cache reads each file.
  std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
  storage::GeodataCache cache{files};
};

// The cases run in order on one cache and depend on what earlier ones left in it. After cn has
// been read, for example, asking for cn and ru reads geosite.dat once more, while asking for cn
// alone would not. Changing the time of geoip.dat alone makes both files be read again.
TEST_F(SiteGeodata, ReadsAFileOnlyForCodesNotSeenYet) {
  struct Case {
    std::string_view name;
    std::function<void()> change;
    sitecheck::WantedCodes wanted;
    // Reads made by this case alone, taken as the difference between the counts before and after
    // the call. An attempt on a missing file counts too.
    int geosite_reads;
    int geoip_reads;
    // Counts the codes that were found, not those wanted: cn and zz together give 1.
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
  // Differs from the time set in SetUp, which is what makes the cache let go of the old entry.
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
