/*
 * Checks which geosite and geoip names are reported for a cores folder and how often the data
 * files are read to find them. The fixture writes small data files with fixed times and hands the
 * checker a file layer that counts reads, so cache hits show up as unchanged counts. Xray and
 * mihomo need just the two data files, while sing-box also needs a listing of the rules folder.
 * Later tests damage files, throw from a read and call from several threads to see that the cached
 * entry survives.
 */
#include "desktop/storage/geodata_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "tests/support/geo_files.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using settings::EngineKind;
using Names = std::set<std::string, std::less<>>;

using geo_files::CountingFiles;
using geo_files::stamp;
using geo_files::write;

class GeodataCheckTest : public ::testing::Test {
 protected:
  // A cores folder whose geosite.dat holds "google" and "cn" and geoip.dat "ru".
  std::filesystem::path cores_folder(const std::string& name) {
    const auto cores = dir / name;
    // "CN" is written in capitals on purpose: the tests expect "cn", so codes must be lower-cased
    // when the index is built.
    write(cores / "geosite.dat", geo_wire::file_of_codes({"google", "CN"}));
    write(cores / "geoip.dat", geo_wire::file_of_codes({"ru"}));
    // Fixed times give two folders made here equal stamps and equal contents. A cache that
    // compared stamps without the folder path would then wrongly answer for the second folder from
    // the first one's entry.
    stamp(cores / "geosite.dat", 1);
    stamp(cores / "geoip.dat", 1);
    return cores;
  }

  test_support::TempDir dir;
  // Shared with the checker below, so the tests can read the counters and arm a throwing read
  // while the checker uses the same object.
  std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
  storage::GeodataCheck check{files};
};

TEST_F(GeodataCheckTest, DataFilesGiveTheIndexForXrayAndMihomo) {
  const auto cores = cores_folder("cores");
  for (const EngineKind engine : {EngineKind::xray, EngineKind::mihomo}) {
    SCOPED_TRACE(static_cast<int>(engine));
    // No rules folder: it does not matter to them.
    const auto index = check.check(cores, engine);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->geosite, (Names{"cn", "google"}));
    EXPECT_EQ(index->geoip, (Names{"ru"}));
    EXPECT_FALSE(index->geosite_with_attributes);
  }
}

TEST_F(GeodataCheckTest, SingBoxTakesTheRuleSetFiles) {
  const auto cores = cores_folder("cores");
  EXPECT_FALSE(check.check(cores, EngineKind::sing_box)) << "no rules folder";
  // A name counts when the data files know it too: netflix is not in geosite.dat and cn is not in
  // geoip.dat, so both drop out, as does x.srs without a prefix. For "google@cn" the part before
  // the @ is what geosite.dat holds. Letter case does not matter, so the capitals give
  // "google@ads".
  for (const char* name : {"geosite-google@cn.srs", "GEOSITE-Google@Ads.SRS", "geosite-netflix.srs", "geoip-ru.srs",
                           "geoip-cn.srs", "x.srs"})
    write(cores / "rules" / name, "srs");
  const auto index = check.check(cores, EngineKind::sing_box);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->geosite, (Names{"google@ads", "google@cn"}));
  EXPECT_EQ(index->geoip, (Names{"ru"}));
  EXPECT_TRUE(index->geosite_with_attributes);
  // The rule-set files are listed, never read; the data files come from the cache.
  EXPECT_EQ(files->total(), 2);
  // The listing is not cached: a new rule-set file counts at once.
  write(cores / "rules" / "geosite-cn.srs", "srs");
  EXPECT_TRUE(check.check(cores, EngineKind::sing_box)->geosite.contains("cn"));
  EXPECT_EQ(files->total(), 2);
}

TEST_F(GeodataCheckTest, DataFilesAreReadAgainOnlyWhenTheyChange) {
  const auto cores = cores_folder("cores");
  const auto other = cores_folder("other");
  // The cases run in order against one cache, so each depends on the state the case before it
  // left. Going to another folder and back costs a full read both times, which shows that a single
  // entry is held, not one per folder.
  struct Case {
    std::string_view name;
    std::function<void()> change;
    std::filesystem::path folder;
    int geosite_reads;
    int geoip_reads;
  } cases[] = {
      {"first call", [] {}, cores, 1, 1},
      {"second call, nothing changed", [] {}, cores, 0, 0},
      {"geoip.dat has a new last-write time", [&] { stamp(cores / "geoip.dat", 2); }, cores, 1, 1},
      {"another cores folder", [] {}, other, 1, 1},
      {"back to the first folder", [] {}, cores, 1, 1},
      // The stamp holds the time to the nanosecond.
      {"a nanosecond later",
       [&] {
         std::filesystem::last_write_time(
             cores / "geosite.dat",
             std::filesystem::last_write_time(cores / "geosite.dat") + std::chrono::nanoseconds(1));
       },
       cores, 1, 1},
      {"geosite.dat removed", [&] { std::filesystem::remove(cores / "geosite.dat"); }, cores, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const int geosite_before = files->reads("geosite.dat");
    const int geoip_before = files->reads("geoip.dat");
    (void)check.check(c.folder, EngineKind::xray);
    // Counts grow over the whole test, so the difference is compared. With geosite.dat gone the
    // expected pair is 1 and 0: the failed attempt is counted, and geoip.dat is then not tried.
    EXPECT_EQ(files->reads("geosite.dat") - geosite_before, c.geosite_reads);
    EXPECT_EQ(files->reads("geoip.dat") - geoip_before, c.geoip_reads);
  }
}

TEST_F(GeodataCheckTest, AFailedBuildAnswersNothingAndKeepsTheCachedEntry) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"geoip.dat missing", [](const auto& cores) { std::filesystem::remove(cores / "geoip.dat"); }},
      {"geosite.dat missing", [](const auto& cores) { std::filesystem::remove(cores / "geosite.dat"); }},
      {"geosite.dat cut short",
       [](const auto& cores) {
         // Dropping one byte keeps the start of the file valid, so the damage shows only once
         // reading reaches the end.
         const std::string whole = geo_wire::file_of_codes({"google", "cn"});
         write(cores / "geosite.dat", whole.substr(0, whole.size() - 1));
       }},
      // Wire type 7 in the first key.
      {"geosite.dat random bytes", [](const auto& cores) { write(cores / "geosite.dat", "\x0f\x99\x01garbage"); }},
      {"geoip.dat unreadable",
       [](const auto& cores) {
         // A directory under the file's name exists but cannot be read as a file. The file has to
         // go first, because create_directory does not replace it.
         std::filesystem::remove(cores / "geoip.dat");
         std::filesystem::create_directory(cores / "geoip.dat");
       }},
  };
  const auto cores = cores_folder("cores");
  ASSERT_TRUE(check.check(cores, EngineKind::xray));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto damaged = cores_folder(std::string(c.name));
    c.damage(damaged);
    EXPECT_FALSE(check.check(damaged, EngineKind::xray));
    EXPECT_FALSE(check.check(damaged, EngineKind::sing_box));
    // The entry of the first folder still answers without a read.
    const int before = files->total();
    const auto index = check.check(cores, EngineKind::xray);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->geosite, (Names{"cn", "google"}));
    EXPECT_EQ(files->total(), before);
  }
}

TEST_F(GeodataCheckTest, AReadThatThrowsLeavesTheCacheUsable) {
  const auto cores = cores_folder("cores");
  ASSERT_TRUE(check.check(cores, EngineKind::xray));
  // Without a new time the cache would answer, no read would take place and the armed exception
  // would not be thrown.
  stamp(cores / "geoip.dat", 5);
  files->throw_next();
  EXPECT_THROW((void)check.check(cores, EngineKind::xray), std::bad_alloc);
  // The lock was poisoned with the entry of the old stamp in place: the next call rebuilds.
  const int before = files->total();
  const auto index = check.check(cores, EngineKind::xray);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->geoip, (Names{"ru"}));
  EXPECT_EQ(files->total(), before + 2);
  EXPECT_TRUE(check.check(cores, EngineKind::xray));
  EXPECT_EQ(files->total(), before + 2);
}

TEST_F(GeodataCheckTest, CallersAtOnceShareOneRead) {
  const auto cores = cores_folder("cores");
  constexpr int kCallers = 8;
  // Sized before the threads start, so the vector does not reallocate and each thread writes to
  // its own element without a lock.
  std::vector<std::optional<rules::GeodataIndex>> answers(kCallers);
  {
    // The jthreads join when this block ends, so the answers are compared only after all the
    // callers have written them.
    std::vector<std::jthread> callers;
    // Odd callers ask for xray and even ones for mihomo. One read of each file in total shows that
    // both engines use the same entry and that late callers wait for the first build.
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] { answers[i] = check.check(cores, i % 2 ? EngineKind::xray : EngineKind::mihomo); });
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->geosite, answers[0]->geosite);
    EXPECT_EQ(answer->geoip, answers[0]->geoip);
  }
  EXPECT_EQ(files->reads("geosite.dat"), 1);
  EXPECT_EQ(files->reads("geoip.dat"), 1);
}

TEST(GeodataFileStamp, TellsPresenceAndTime) {
  test_support::TempDir dir;
  write(dir / "a.dat", "x");
  stamp(dir / "a.dat", 7);
  const auto present = storage::file_stamp(dir / "a.dat");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->present);
  EXPECT_EQ(present->written, std::filesystem::last_write_time(dir / "a.dat"));
  // A missing file is an answer, not an error: the optional holds a default stamp. That lets the
  // appearance or removal of a file count as a change.
  const auto missing = storage::file_stamp(dir / "b.dat");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, storage::FileStamp{});
  EXPECT_TRUE(storage::open_directory_listing(dir.path()));
  EXPECT_FALSE(storage::open_directory_listing(dir / "b.dat"));
}

}  // namespace
