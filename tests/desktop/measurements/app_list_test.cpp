/*
 * Feeds recorded processes and exe resources to the app list code and compares what comes out:
 * which processes are listed, how a title is found, how entries are sorted, how an icon becomes a
 * PNG data URL and how the JSON is written. The table-driven tests call one measurements function
 * per case and name a failing case through SCOPED_TRACE. Where the lookups matter as well as the
 * result, the fake's record of queries or mask reads is compared after the call. Icons make a
 * round trip: the data URL is decoded back to pixels before the comparison.
 */
#include "desktop/measurements/app_list.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/codec.hpp"
#include "core/base/json/json.hpp"
#include "fakes/recorded_exe_resources.hpp"
#include "fakes/recorded_processes.hpp"

namespace {

using fakes::RecordedExe;
using fakes::RecordedExeResources;
using fakes::RecordedIcon;
using fakes::RecordedProcesses;
using fakes::utf16le;
using Process = RecordedProcesses::Process;
using Text = std::optional<std::string>;

// Takes ints because std::byte has no implicit conversion from a number; each value has to lie
// within 0 to 255, since the cast keeps only the low eight bits.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// The translation table's first entry: language, then code page, each little-endian.
std::vector<std::byte> translation(std::uint16_t language, std::uint16_t code_page) {
  // Language 0x0419 with code page 0x04B0 gives the bytes 19 04 B0 04, while the description key
  // for the same pair has the high digits first, as 041904b0.
  return bytes({language & 0xFF, language >> 8, code_page & 0xFF, code_page >> 8});
}

std::vector<std::pair<std::string, std::string>> names_and_paths(const std::vector<measurements::AppEntry>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : entries) out.emplace_back(e.name, e.path);
  return out;
}

// Names are compared without regard to letter case, and the first instance that passes the path
// checks gives the entry its spelling and path: Tool.exe from D:\one wins over tool.exe from
// E:\two. An instance whose path is unreadable or lies under C:\Windows is passed over before that
// comparison, so it cannot claim the name.
TEST(AppList, WhichProcessesAreListed) {
  struct Case {
    std::string_view name;
    std::vector<Process> processes;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"two instances appear once, with the first one's path",
       {{.pid = 5, .name = "Tool.exe", .path = "D:\\one\\Tool.exe"},
        {.pid = 6, .name = "tool.exe", .path = "E:\\two\\tool.exe"}},
       {{"Tool.exe", "D:\\one\\Tool.exe"}}},
      {"the Windows folder in any letter case is left out",
       {{.pid = 5, .name = "svchost.exe", .path = "C:\\Windows\\System32\\svchost.exe"},
        {.pid = 6, .name = "explorer.exe", .path = "c:\\WINDOWS\\explorer.exe"}},
       {}},
      {"another drive's Windows folder and a folder that only begins with Windows",
       {{.pid = 5, .name = "x.exe", .path = "D:\\Windows\\x.exe"},
        {.pid = 6, .name = "y.exe", .path = "C:\\WindowsApps\\y.exe"}},
       {{"x.exe", "D:\\Windows\\x.exe"}, {"y.exe", "C:\\WindowsApps\\y.exe"}}},
      // The skipped one does not hide a later instance of its name.
      {"a path that cannot be read",
       {{.pid = 5, .name = "game.exe", .path = std::nullopt},
        {.pid = 6, .name = "game.exe", .path = "D:\\g\\game.exe"}},
       {{"game.exe", "D:\\g\\game.exe"}}},
      {"a Windows-folder instance does not hide a later one",
       {{.pid = 5, .name = "a.exe", .path = "C:\\Windows\\a.exe"}, {.pid = 6, .name = "a.exe", .path = "D:\\a.exe"}},
       {{"a.exe", "D:\\a.exe"}}},
      {"the program itself",
       {{.pid = 1000, .name = "tarvel_vpn.exe", .path = "C:\\Q58\\tarvel_vpn.exe"}},
       {{"tarvel_vpn.exe", "C:\\Q58\\tarvel_vpn.exe"}}},
  };
  // No exe is recorded in it, so the expected programs are listed even though neither an icon nor
  // a description can be found for them.
  const auto resources = std::make_shared<RecordedExeResources>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recorded = std::make_shared<RecordedProcesses>(1000, c.processes);
    const measurements::MachineProcesses machine{.table = recorded, .processes = recorded, .resources = resources};
    EXPECT_EQ(names_and_paths(measurements::list_apps_task(machine)), c.expected);
  }
}

// The recorded queries prove both the order and the end of the search: the translation table, the
// key made from its first entry, then 040904b0 and 040904e4, stopping at the first non-empty
// value. A translation of 0409 with 04B0 yields a key equal to the US one, and that key is then
// asked twice. Without version information nothing is queried, even though a description is
// recorded.
TEST(AppList, TheTitleIsTheFirstDescriptionThatAnswers) {
  const std::string ru = "\\StringFileInfo\\041904b0\\FileDescription";
  const std::string us = "\\StringFileInfo\\040904b0\\FileDescription";
  const std::string ansi = "\\StringFileInfo\\040904e4\\FileDescription";
  const std::string table = "\\VarFileInfo\\Translation";
  struct Case {
    std::string_view name;
    RecordedExe exe;
    // Surrounding white space and trailing NULs are gone from the title, and a lone surrogate such
    // as D800 turns into EF BF BD, the UTF-8 replacement character. The literals holding such
    // escapes are split because a following B would be read as one more hex digit.
    Text title;
    std::vector<std::string> queries;
  } cases[] = {
      {"the file's own translation first",
       {.translation = translation(0x0419, 0x04B0),
        .descriptions = {{"041904b0", utf16le(u"Утилита")}, {"040904b0", utf16le(u"Tool")}},
        .has_version = true},
       "Утилита",
       {table, ru}},
      {"then the US English key",
       {.translation = translation(0x0419, 0x04B0),
        .descriptions = {{"040904b0", utf16le(u"Tool")}},
        .has_version = true},
       "Tool",
       {table, ru, us}},
      {"then the ANSI key",
       {.translation = translation(0x0419, 0x04B0),
        .descriptions = {{"040904e4", utf16le(u"Tool")}},
        .has_version = true},
       "Tool",
       {table, ru, us, ansi}},
      {"no translation table",
       {.descriptions = {{"040904b0", utf16le(u"Tool")}}, .has_version = true},
       "Tool",
       {table, us}},
      {"a translation table shorter than one entry",
       {.translation = bytes({0x19, 0x04, 0xB0}),
        .descriptions = {{"040904b0", utf16le(u"Tool")}},
        .has_version = true},
       "Tool",
       {table, us}},
      // A blank description decides: no title, and no later key is asked.
      {"a blank first answer",
       {.translation = translation(0x0419, 0x04B0),
        .descriptions = {{"041904b0", utf16le(u" \t ")}, {"040904b0", utf16le(u"Tool")}},
        .has_version = true},
       std::nullopt,
       {table, ru}},
      {"an empty value is no answer",
       {.translation = translation(0x0419, 0x04B0),
        .descriptions = {{"041904b0", std::string()}, {"040904b0", utf16le(u"Tool")}},
        .has_version = true},
       "Tool",
       {table, ru, us}},
      {"trailing NULs and white space go",
       {.descriptions = {{"040904b0", utf16le(std::u16string(u" Tool Pro \0\0", 12))}}, .has_version = true},
       "Tool Pro",
       {table, us}},
      {"an unpaired surrogate",
       {.descriptions = {{"040904b0", utf16le(u"A\xD800"
                                              u"B")}},
        .has_version = true},
       "A\xEF\xBF\xBD"
       "B",
       {table, us}},
      {"no key answers",
       {.translation = translation(0x0409, 0x04B0), .has_version = true},
       std::nullopt,
       {table, us, us, ansi}},
      {"no version information", {.descriptions = {{"040904b0", utf16le(u"Tool")}}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that queries() holds the lookups of this case alone.
    RecordedExeResources resources;
    resources.files["D:\\tool.exe"] = c.exe;
    EXPECT_EQ(measurements::file_description(resources, "D:\\tool.exe"), c.title);
    EXPECT_EQ(resources.queries(), c.queries);
  }
}

// The sort key is the lower-cased title, or the lower-cased name where there is no title. For
// c.exe titled A and b.exe with a blank description the keys are "a" and "b.exe", so c.exe comes
// first; a blank title used as the key would have put b.exe first. Equal keys such as Same and
// same call for a stable sort.
TEST(AppList, SortedByTitleElseNameAfterFullLowerCasing) {
  using Description = std::optional<std::u16string>;
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, Description>> programs;  // name and description, in snapshot order
    std::vector<std::string> expected;
  } cases[] = {
      {"a title before a later name",
       {{"beta.exe", std::nullopt}, {"zeta.exe", u"Alpha Tool"}},
       {"zeta.exe", "beta.exe"}},
      // ASCII lower-casing would leave "É" above every small letter.
      {"full Unicode lower-casing", {{"x.exe", u"Émile"}, {"édith.exe", std::nullopt}}, {"édith.exe", "x.exe"}},
      {"a prefix first", {{"b.exe", u"Tool Pro"}, {"a.exe", u"Tool"}}, {"a.exe", "b.exe"}},
      {"equal keys keep their order", {{"b.exe", u"Same"}, {"a.exe", u"same"}}, {"b.exe", "a.exe"}},
      {"a blank description sorts by the name", {{"b.exe", u"  "}, {"c.exe", u"A"}}, {"c.exe", "b.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recorded = std::make_shared<RecordedProcesses>();
    const auto resources = std::make_shared<RecordedExeResources>();
    std::uint32_t pid = 10;
    for (const auto& [name, description] : c.programs) {
      const std::string path = "D:\\" + name;
      recorded->add({.pid = pid++, .name = name, .path = path});
      // A program without a description gets no recorded file at all, which leaves its name as the
      // sort key.
      if (description)
        resources->files[path] = {.descriptions = {{"040904b0", utf16le(*description)}}, .has_version = true};
    }
    std::vector<std::string> names;
    for (const auto& e :
         measurements::list_apps_task({.table = recorded, .processes = recorded, .resources = resources}))
      names.push_back(e.name);
    EXPECT_EQ(names, c.expected);
  }
}

// A 2 × 2 icon in blue-green-red-alpha, its pixels numbered so that a swap shows.
std::vector<std::byte> bgra(int alpha) {
  return bytes({1, 2, 3, alpha, 11, 12, 13, alpha, 21, 22, 23, alpha, 31, 32, 33, alpha});
}

// Depth, colour type and interlace are kept as raw header bytes, because the pixels are converted
// to RGBA on reading and would look the same for a file stored in another form.
struct Decoded {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::byte> rgba;
  int depth = 0, colour_type = 0, interlace = 0;
};

// The PNG behind a data URL, read back with libpng; none when it is not one.
std::optional<Decoded> decode(const std::string& url) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  const auto png = codec::decode_base64_lenient(std::string_view(url).substr(kPrefix.size()));
  // The fixed PNG header puts bit depth at offset 24, after 8 bytes of signature, 8 of chunk
  // length and type and 8 of width and height; colour type follows at 25 and interlace at 28.
  // Reading offset 28 needs at least 29 bytes.
  if (!png || png->size() < 29) return std::nullopt;
  Decoded out;
  out.depth = static_cast<unsigned char>((*png)[24]);
  out.colour_type = static_cast<unsigned char>((*png)[25]);
  out.interlace = static_cast<unsigned char>((*png)[28]);
  png_image image;
  // libpng's simplified reader requires a zeroed structure with its version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->data(), png->size())) return std::nullopt;
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it: a 2 × 2 image in RGBA needs 16 bytes.
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<std::int32_t>(image.width);
  out.height = static_cast<std::int32_t>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Alpha in the colour pixels wins; with alpha 0 throughout, the mask decides from the first byte
// of each of its pixels. Mask pixel 0, 9, 9 therefore gives alpha 255, while 1, 0, 0 gives 0. A
// mask that cannot be read in full leaves alpha at 0 but still yields an icon, whereas a short
// colour read, a monochrome icon or a side outside 1 to 256 yields none.
TEST(AppList, Icons) {
  struct Case {
    std::string_view name;
    RecordedIcon icon;
    std::optional<std::vector<std::byte>> rgba;  // none: no icon
    // Counts attempts, so the short mask read is 1 as well; refused icons and icons with alpha
    // expect 0.
    int mask_reads;
  } cases[] = {
      {"alpha set: the pixels with blue and red swapped, no mask read",
       {.width = 2, .height = 2, .colour = bgra(200), .mask = bgra(0)},
       bytes({3, 2, 1, 200, 13, 12, 11, 200, 23, 22, 21, 200, 33, 32, 31, 200}),
       0},
      {"no alpha anywhere: opaque where the mask is black",
       {.width = 2,
        .height = 2,
        .colour = bgra(0),
        .mask = bytes({0, 0, 0, 0, 255, 255, 255, 0, 0, 9, 9, 0, 1, 0, 0, 0})},
       bytes({3, 2, 1, 255, 13, 12, 11, 0, 23, 22, 21, 255, 33, 32, 31, 0}),
       1},
      {"no alpha and a short mask read: alpha stays 0",
       {.width = 2, .height = 2, .colour = bgra(0), .mask = bgra(0), .mask_rows = 1},
       bytes({3, 2, 1, 0, 13, 12, 11, 0, 23, 22, 21, 0, 33, 32, 31, 0}),
       1},
      {"monochrome", {.has_colour = false, .width = 2, .height = 2, .colour = bgra(200)}, std::nullopt, 0},
      {"a short colour read", {.width = 2, .height = 2, .colour = bgra(200), .colour_rows = 1}, std::nullopt, 0},
      {"width 0", {.width = 0, .height = 2, .colour = bgra(200)}, std::nullopt, 0},
      {"height 0", {.width = 2, .height = 0, .colour = bgra(200)}, std::nullopt, 0},
      {"width 257", {.width = 257, .height = 2}, std::nullopt, 0},
      {"height 257", {.width = 2, .height = 257}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedExeResources resources;
    resources.files["D:\\a.exe"] = {.icon = c.icon};
    const auto url = measurements::exe_icon_png(resources, "D:\\a.exe");
    // Checked ahead of the branch below, so that it also covers icons that are refused.
    EXPECT_EQ(resources.mask_reads(), c.mask_reads);
    if (!c.rgba) {
      EXPECT_EQ(url, std::nullopt);
      continue;
    }
    ASSERT_TRUE(url);
    const auto decoded = decode(*url);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.icon.width);
    EXPECT_EQ(decoded->height, c.icon.height);
    EXPECT_EQ(decoded->rgba, *c.rgba);
    EXPECT_EQ(decoded->depth, 8);
    EXPECT_EQ(decoded->colour_type, 6);  // RGBA
    EXPECT_EQ(decoded->interlace, 0);
  }
  RecordedExeResources none;
  EXPECT_EQ(measurements::exe_icon_png(none, "D:\\a.exe"), std::nullopt);
}

// A side of 256 is the largest accepted, as 257 is refused above. With each byte at 7 the blue and
// red swap changes nothing and alpha is not 0, so the pixels must come back as they went in: 256 ×
// 256 × 4 = 262,144 bytes.
TEST(AppList, TheLargestIconIsEncoded) {
  RecordedExeResources resources;
  resources.files["D:\\a.exe"] = {
      .icon = RecordedIcon{.width = 256, .height = 256, .colour = std::vector<std::byte>(256 * 256 * 4, std::byte{7})}};
  const auto url = measurements::exe_icon_png(resources, "D:\\a.exe");
  ASSERT_TRUE(url);
  const auto decoded = decode(*url);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, std::vector<std::byte>(256 * 256 * 4, std::byte{7}));
}

// A missing icon or title leaves its key out instead of writing null, as b.exe and c.exe show. In
// the raw string literal the two backslashes are the JSON escape of the single one in the path.
TEST(AppList, Answer) {
  const std::vector<measurements::AppEntry> entries = {
      {.name = "a.exe", .path = "D:\\a.exe", .icon = "data:image/png;base64,AA==", .title = "A"},
      {.name = "b.exe", .path = "D:\\b.exe", .icon = std::nullopt, .title = std::nullopt},
      {.name = "c.exe", .path = "D:\\c.exe", .icon = std::nullopt, .title = "C"},
  };
  json::Writer out;
  measurements::write_app_entries(out, entries);
  EXPECT_EQ(out.take(), R"([{"name":"a.exe","path":"D:\\a.exe","icon":"data:image/png;base64,AA==","title":"A"},)"
                        R"({"name":"b.exe","path":"D:\\b.exe"},{"name":"c.exe","path":"D:\\c.exe","title":"C"}])");
}

}  // namespace
