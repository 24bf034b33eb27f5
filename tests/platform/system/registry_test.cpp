/*
 * Checks a registry kept as files: one folder per hive, one JSON file per key, with Windows types,
 * byte layouts, access masks and error codes. The usual path is to create or open a key through a
 * Registry, then read or write values through the key. No state is shared in memory: other
 * Registry objects over the same folder stand for other processes, and the tests expect each to
 * see what another wrote. Several tests go beneath the interface and change the files themselves,
 * to see how damage, links and odd names are answered.
 */
#include "platform/system/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

using namespace platform;
using test_support::TempDir;

namespace {

// The spelling of a path does not matter to the registry; this one is just shared by the DWORD
// tests.
constexpr std::string_view kPolicy = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Built from a list, since a string made from a plain literal would end at the first NUL.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// A failure is recorded but does not end the test; the caller then goes on with a default
// RegistryKey.
RegistryKey make_key(const Registry& registry, std::string_view path, RootKey root = RootKey::LocalMachine) {
  auto key = create_registry_key(registry, root, path, kKeyAllAccess);
  EXPECT_TRUE(key.has_value()) << path;
  return key.value_or(RegistryKey{});
}

// Creates the key with its parents if needed, then writes the value. The ASSERT leaves only this
// function, so the calling test goes on after a failure here.
void plant(const Registry& registry, std::string_view path, std::string_view name, const RegistryValue& value,
           RootKey root = RootKey::LocalMachine) {
  auto written = set_registry_value(make_key(registry, path, root), name, value);
  ASSERT_TRUE(written.has_value()) << written.error().message;
}

// Turns success into kErrorSuccess, so one comparison covers both outcomes for any result type
// whose error has a code.
std::uint32_t code_of(const auto& result) { return result ? kErrorSuccess : result.error().code; }

// Passes over whatever else the hive folder holds. The order is the directory's own, so callers
// should not rely on it with more than one key.
std::vector<std::filesystem::path> key_files(const std::filesystem::path& hive) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(hive))
    if (entry.path().extension() == ".key") files.push_back(entry.path());
  return files;
}

// Goes round the registry and replaces the file's contents in place. The stream closes on return,
// so the next read sees all the bytes.
void overwrite(const std::filesystem::path& file, std::string_view contents) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
}

// `dir` must stay declared before `registry`, which is built from its path. The fixed user id
// makes the HKCU folder the same whoever runs the tests.
struct RegistryTest : ::testing::Test {
  TempDir dir;
  Registry registry{dir / "registry", {.uid = 1000}};
};

}  // namespace

TEST_F(RegistryTest, EveryTypeReadsBackAsStored) {
  struct Case {
    std::string_view name;
    RegistryValue value;
  };
  const std::vector<std::string> items{"first", "второй"};
  const Case cases[] = {
      {"sz", registry_string_value("Q58 VPN")},
      {"expand_sz", registry_string_value("%TEMP%\\q58", kRegExpandSz)},
      {"multi_sz", registry_multi_string_value(items)},
      {"binary with NUL and high bytes", {kRegBinary, bytes({0x00, 0xff, 0x10, 0x00})}},
      {"dword", registry_dword_value(0xDEADBEEF)},
      {"dword big-endian", {kRegDwordBigEndian, bytes({0, 0, 0, 2})}},
      {"link", {kRegLink, registry_string_value("\\Registry\\Machine\\X").data}},
      {"qword", registry_qword_value(0x0102030405060708)},
      {"none, empty", {kRegNone, ""}},
      // Resource lists (8 to 10) are below REG_QWORD: read as they are.
      {"resource list", {10, bytes({1, 2, 3})}},
  };
  // Each case writes under its own value name in one key, so the file grows while earlier values
  // stay in it.
  const RegistryKey key = make_key(registry, "Software\\Q58");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_registry_value(key, c.name, c.value).has_value());
    EXPECT_EQ(read_registry_value(key, c.name), c.value);
    // Another process sees the same bytes through its own registry over the same folder.
    Registry other(dir / "registry");
    // Opened through a registry without the fixture's user id, which makes no difference for
    // LocalMachine.
    auto opened = open_registry_key(other, RootKey::LocalMachine, "Software\\Q58", kKeyRead);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(read_registry_value(*opened, c.name), c.value);
  }
}

TEST_F(RegistryTest, ValueMakersWriteWindowsLayout) {
  // Strings are stored as UTF-16, low byte first, with a closing NUL unit, so "ab" takes six
  // bytes. For U+1F600, take off 0x10000 to get 0xF600; its upper ten bits, 0x3D, give 0xD83D and
  // its lower ten, 0x200, give 0xDE00, stored as 3D D8 00 DE.
  EXPECT_EQ(registry_string_value("ab").data, bytes({'a', 0, 'b', 0, 0, 0}));
  // U+1F600 needs a surrogate pair; "я" is one unit.
  EXPECT_EQ(registry_string_value("я\xF0\x9F\x98\x80").data, bytes({0x4F, 0x04, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  const std::vector<std::string> items{"a", "b"};
  // Each item ends with a NUL and one more ends the list: five units, ten bytes.
  EXPECT_EQ(registry_multi_string_value(items).data, bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(registry_dword_value(0x01020304).data, bytes({4, 3, 2, 1}));
  EXPECT_EQ(registry_qword_value(0x0102030405060708).data, bytes({8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(RegistryTest, DwordReadsBothByteOrdersOfFourBytes) {
  struct Case {
    std::string_view name;
    RegistryValue value;
    std::uint32_t expected;
  };
  // The type decides the byte order: 00 00 00 02 is 2 as big-endian and would be 0x02000000 as
  // little-endian. The last case fills all 32 bits and must not come out negative or shortened.
  const Case cases[] = {
      {"little-endian", {kRegDword, bytes({0x02, 0, 0, 0})}, 2},
      {"big-endian 00 00 00 02", {kRegDwordBigEndian, bytes({0, 0, 0, 0x02})}, 2},
      {"big-endian all bytes", {kRegDwordBigEndian, bytes({1, 2, 3, 4})}, 0x01020304},
      {"little-endian high bit", {kRegDword, bytes({0xff, 0xff, 0xff, 0xff})}, 0xFFFFFFFF},
  };
  const RegistryKey key = make_key(registry, kPolicy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same value name is written each time, so a write must replace the type along with the
    // data.
    ASSERT_TRUE(set_registry_value(key, "TypeOfAdminApprovalMode", c.value).has_value());
    EXPECT_EQ(read_registry_dword(key, "TypeOfAdminApprovalMode"), c.expected);
  }
}

TEST_F(RegistryTest, DwordRefusesOtherTypesAndLengths) {
  struct Case {
    std::string_view name;
    RegistryValue value;
    std::uint32_t code;
  };
  // Two answers are kept apart: a type that is not a DWORD gives kErrorBadFileType whatever its
  // length, and a DWORD type without exactly four bytes gives kErrorInvalidData.
  const Case cases[] = {
      {"qword", registry_qword_value(2), kErrorBadFileType},
      {"string that looks like a number", registry_string_value("2"), kErrorBadFileType},
      // Four bytes are not enough: the type decides.
      {"binary of four bytes", {kRegBinary, bytes({2, 0, 0, 0})}, kErrorBadFileType},
      {"dword of three bytes", {kRegDword, bytes({2, 0, 0})}, kErrorInvalidData},
      {"dword of eight bytes", {kRegDword, bytes({2, 0, 0, 0, 0, 0, 0, 0})}, kErrorInvalidData},
      {"big-endian empty", {kRegDwordBigEndian, ""}, kErrorInvalidData},
  };
  const RegistryKey key = make_key(registry, kPolicy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_registry_value(key, "v", c.value).has_value());
    EXPECT_EQ(code_of(read_registry_dword(key, "v")), c.code);
  }
}

TEST_F(RegistryTest, TypeAboveQwordIsRefused) {
  const RegistryKey key = make_key(registry, "k");
  // Storing such a type succeeds; the refusal comes on reading. REG_QWORD is 11, so 12 is the
  // first type above it. 0xFFFFFFFF would be -1 in a signed comparison and slip under the limit.
  ASSERT_TRUE(set_registry_value(key, "twelve", {12, "x"}).has_value());
  ASSERT_TRUE(set_registry_value(key, "huge", {0xFFFFFFFF, ""}).has_value());
  EXPECT_EQ(code_of(read_registry_value(key, "twelve")), kErrorBadFileType);
  EXPECT_EQ(code_of(read_registry_value(key, "huge")), kErrorBadFileType);
  EXPECT_EQ(code_of(read_registry_dword(key, "twelve")), kErrorBadFileType);
}

TEST_F(RegistryTest, MissingThingsAnswerFileNotFound) {
  const RegistryKey key = make_key(registry, "Software\\Present");
  EXPECT_EQ(code_of(open_registry_key(registry, RootKey::LocalMachine, "Software\\Absent", kKeyRead)),
            kErrorFileNotFound);
  // The path exists in LocalMachine only; the hives must not show each other's keys.
  EXPECT_EQ(code_of(open_registry_key(registry, RootKey::CurrentUser, "Software\\Present", kKeyRead)),
            kErrorFileNotFound);
  // The key is there and only the value is missing, yet the code is the same as for a missing key.
  EXPECT_EQ(code_of(read_registry_value(key, "absent")), kErrorFileNotFound);
  EXPECT_EQ(code_of(read_registry_dword(key, "absent")), kErrorFileNotFound);
  EXPECT_EQ(code_of(read_registry_string(key, "absent")), kErrorFileNotFound);
  EXPECT_EQ(code_of(delete_registry_value(key, "absent")), kErrorFileNotFound);
  EXPECT_EQ(code_of(delete_registry_key(registry, RootKey::LocalMachine, "Software\\Absent")), kErrorFileNotFound);
  // Nothing was ever written for this user: no folder, still the same answer.
  EXPECT_EQ(code_of(delete_registry_key(registry, RootKey::CurrentUser, "Software")), kErrorFileNotFound);
}

TEST_F(RegistryTest, KeyDeletedAfterOpeningReadsAsDeleted) {
  const RegistryKey key = make_key(registry, "Gone");
  ASSERT_TRUE(set_registry_dword(key, "v", 1).has_value());
  ASSERT_TRUE(delete_registry_key(registry, RootKey::LocalMachine, "Gone").has_value());
  // A key held open after its deletion gives its own code, so a caller can tell a vanished key
  // from a missing value.
  EXPECT_EQ(code_of(read_registry_value(key, "v")), kErrorKeyDeleted);
  EXPECT_EQ(code_of(set_registry_dword(key, "v", 2)), kErrorKeyDeleted);
  // The write did not bring the key back.
  EXPECT_EQ(code_of(open_registry_key(registry, RootKey::LocalMachine, "Gone", kKeyRead)), kErrorFileNotFound);
}

TEST_F(RegistryTest, AccessMaskGuardsReadsAndWrites) {
  plant(registry, "Software\\Q58", "v", registry_dword_value(7));
  // The 64-bit view flag may be combined with the read right and adds no right to write.
  auto reader = open_registry_key(registry, RootKey::LocalMachine, "Software\\Q58", kKeyRead | kKeyWow64_64Key);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(code_of(set_registry_dword(*reader, "v", 8)), kErrorAccessDenied);
  EXPECT_EQ(code_of(set_registry_string(*reader, "s", "x")), kErrorAccessDenied);
  EXPECT_EQ(code_of(delete_registry_value(*reader, "v")), kErrorAccessDenied);
  // Still 7 after the refused calls: a refusal must leave the stored value as it was.
  EXPECT_EQ(read_registry_dword(*reader, "v"), 7u);

  // Write access does not include reading or listing.
  auto writer = open_registry_key(registry, RootKey::LocalMachine, "Software\\Q58", kKeyWrite);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(code_of(read_registry_value(*writer, "v")), kErrorAccessDenied);
  EXPECT_EQ(code_of(list_registry_values(*writer)), kErrorAccessDenied);
  ASSERT_TRUE(set_registry_dword(*writer, "v", 8).has_value());
  // `reader` was opened before this write and still sees 8, so a key reads the stored state at
  // each call and not a copy from its opening.
  EXPECT_EQ(read_registry_dword(*reader, "v"), 8u);
}

TEST_F(RegistryTest, LargeValueReadsWholeThroughTheGrowingBuffer) {
  struct Case {
    std::string_view name;
    std::size_t size;
  };
  // The first size just fits the first buffer, the second is the smallest that needs a larger one.
  const Case cases[] = {{"exactly the first buffer", kRegistryFirstBuffer},
                        {"one byte more", kRegistryFirstBuffer + 1},
                        {"much larger", 70000}};
  const RegistryKey key = make_key(registry, "Big");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    // The bytes run through all 256 values before they repeat, since 7 is odd, so a cut or
    // misplaced part would show in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(set_registry_value(key, "blob", {kRegBinary, data}).has_value());
    EXPECT_EQ(read_registry_value(key, "blob"), (RegistryValue{kRegBinary, data}));

    std::string first(kRegistryFirstBuffer, '\0');
    // Asks once with a buffer of the first size. When the data does not fit, the status is
    // kErrorMoreData but `size` is still the full length, from which a reader can size its next
    // buffer.
    const RegistryQuery answer = query_registry_value(key, "blob", first);
    EXPECT_EQ(answer.status, c.size > kRegistryFirstBuffer ? kErrorMoreData : kErrorSuccess);
    EXPECT_EQ(answer.size, c.size);
    EXPECT_EQ(answer.type, kRegBinary);
  }
}

TEST_F(RegistryTest, NamesIgnoreAsciiCase) {
  plant(registry, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ProxyEnable",
        registry_dword_value(1));
  // The path was planted in another mix of cases and has to lead to the same key.
  auto key = open_registry_key(registry, RootKey::LocalMachine,
                               "SOFTWARE\\microsoft\\WINDOWS\\currentversion\\internet settings", kKeyAllAccess);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(read_registry_dword(*key, "PROXYENABLE"), 1u);
  // Another spelling replaces the value; listing keeps the first spelling.
  ASSERT_TRUE(set_registry_dword(*key, "proxyenable", 0).has_value());
  ASSERT_TRUE(set_registry_string(*key, "ProxyServer", "127.0.0.1:8080").has_value());
  EXPECT_EQ(read_registry_dword(*key, "ProxyEnable"), 0u);
  // Two writes to one name in different cases leave one entry, so the list has two names and not
  // three.
  EXPECT_EQ(list_registry_values(*key), (std::vector<std::string>{"ProxyEnable", "ProxyServer"}));
  ASSERT_TRUE(delete_registry_value(*key, "PROXYENABLE").has_value());
  EXPECT_EQ(list_registry_values(*key), (std::vector<std::string>{"ProxyServer"}));
  // Only ASCII folds: these are two keys.
  plant(registry, "Ключ", "v", registry_dword_value(1));
  // The Cyrillic key was planted in mixed case and is looked up in capitals; a wider case folding
  // would find it.
  EXPECT_EQ(code_of(open_registry_key(registry, RootKey::LocalMachine, "КЛЮЧ", kKeyRead)), kErrorFileNotFound);
}

TEST_F(RegistryTest, OddKeyNamesStayInsideTheirFolder) {
  // Only the backslash separates names. "..\\..\\..\\etc" is therefore four nested keys, while
  // "../../outside", "/tmp/absolute" and "a/b" are single names that contain slashes.
  const std::string_view paths[] = {
      "..", "..\\..\\..\\etc",  "../../outside", "/tmp/absolute", "a/b", ".", "~", "%2e%2e",
      "C:", "name with spaces", "x.key",         ".lock",
  };
  // Under a folder of its own, so anything written beside it would show.
  const std::filesystem::path outer = dir / "outer";
  Registry inner(outer / "registry");
  // All keys are written before the first is read, since two names sharing a file would show only
  // after the later write.
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    plant(inner, paths[i], "v", registry_dword_value(static_cast<std::uint32_t>(i)));
  }
  // Each name is its own key: no two share a file.
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    auto key = open_registry_key(inner, RootKey::LocalMachine, paths[i], kKeyRead);
    ASSERT_TRUE(key.has_value());
    // Each key holds its own position in the list, so a shared file would give back a later
    // number.
    EXPECT_EQ(read_registry_dword(*key, "v"), i);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(outer)) {
    if (entry.is_directory()) continue;
    // A relative path that begins with ".." lies outside the machine's hive folder.
    const std::filesystem::path rel = entry.path().lexically_relative(outer / "registry" / "HKLM");
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << entry.path();
  }
  // `outer` must be the only entry in the temporary folder; anything else was written beside the
  // registry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(RegistryTest, MalformedKeyPathsAreRefused) {
  struct Case {
    std::string_view name;
    std::string path;
  };
  // The length 9 is passed explicitly because the string would otherwise end at its NUL. The
  // longest name allowed is 255 characters, checked further down.
  const Case cases[] = {
      {"leading separator", "\\Software"},
      {"empty name inside", "Software\\\\Q58"},
      {"two trailing separators", "Software\\\\"},
      {"NUL inside a name", std::string("Soft\0ware", 9)},
      {"not UTF-8", "Soft\xffware"},
      {"name of 256 characters", std::string(256, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating and opening refuse the same paths. Opening must say that the path is invalid, not
    // that the key was not found.
    EXPECT_EQ(code_of(create_registry_key(registry, RootKey::LocalMachine, c.path, kKeyAllAccess)),
              kErrorInvalidParameter);
    EXPECT_EQ(code_of(open_registry_key(registry, RootKey::LocalMachine, c.path, kKeyRead)), kErrorInvalidParameter);
  }
  // The limits themselves pass: 255 characters, one trailing separator.
  EXPECT_TRUE(create_registry_key(registry, RootKey::LocalMachine, std::string(255, 'k'), kKeyRead).has_value());
  plant(registry, "Software\\Q58", "v", registry_dword_value(3));
  // One separator at the end is dropped, so this opens the key planted without it.
  auto trailing = open_registry_key(registry, RootKey::LocalMachine, "Software\\Q58\\", kKeyRead);
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(read_registry_dword(*trailing, "v"), 3u);
}

TEST_F(RegistryTest, ValueNamesMustBeWindowsNames) {
  const RegistryKey key = make_key(registry, "k");
  // The explicit length keeps the NUL inside the name. The next name is a lone lead byte, which is
  // incomplete UTF-8, and the one after is a character longer than the 16383 that Windows allows.
  EXPECT_EQ(code_of(set_registry_dword(key, std::string("a\0b", 3), 1)), kErrorInvalidParameter);
  EXPECT_EQ(code_of(set_registry_dword(key, "\xc3", 1)), kErrorInvalidParameter);
  EXPECT_EQ(code_of(set_registry_dword(key, std::string(16384, 'n'), 1)), kErrorInvalidParameter);
  // The empty name is the key's default value.
  ASSERT_TRUE(set_registry_string(key, "", "default").has_value());
  // An empty name is valid for a value, unlike an empty name inside a key path.
  EXPECT_EQ(read_registry_string(key, ""), "default");
}

TEST_F(RegistryTest, CreatingAKeyMakesItsParentsAndDeletionGoesLeafFirst) {
  make_key(registry, "A\\B\\C");
  // Creating the deepest key alone must have made both parents, and each is found in whatever case
  // it is asked for.
  for (const std::string_view path : {"A", "a\\b", "A\\B\\C"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(open_registry_key(registry, RootKey::LocalMachine, path, kKeyRead).has_value());
  }
  // A key that still has sub-keys is refused and not removed with them; the empty path, the hive's
  // root, gets the same code.
  EXPECT_EQ(code_of(delete_registry_key(registry, RootKey::LocalMachine, "A")), kErrorAccessDenied);
  EXPECT_EQ(code_of(delete_registry_key(registry, RootKey::LocalMachine, "")), kErrorAccessDenied);
  // A sibling whose name starts alike is no sub-key.
  make_key(registry, "AB");
  // Each deletion frees its parent for the next, so the order has to be C, B, A. "AB" must neither
  // block the deletion of "A" nor disappear with it.
  ASSERT_TRUE(delete_registry_key(registry, RootKey::LocalMachine, "a\\b\\c").has_value());
  ASSERT_TRUE(delete_registry_key(registry, RootKey::LocalMachine, "A\\B").has_value());
  ASSERT_TRUE(delete_registry_key(registry, RootKey::LocalMachine, "A").has_value());
  EXPECT_EQ(code_of(open_registry_key(registry, RootKey::LocalMachine, "A", kKeyRead)), kErrorFileNotFound);
  EXPECT_TRUE(open_registry_key(registry, RootKey::LocalMachine, "AB", kKeyRead).has_value());
}

TEST_F(RegistryTest, DeletingAKeyInAFolderThatCannotBeLookedAtFailsAsSuch) {
  // The callers take "not found" for a key already gone; a folder that cannot be looked at
  // must not read as that, nor throw.
  std::filesystem::create_directory_symlink("loop", dir / "loop");
  // The root is a link to itself, so resolving any path below it fails with an error other than
  // "no such file".
  const Registry looping{dir / "loop", {.uid = 1000}};
  // Declared outside the macro so that the result can still be checked after it. An error code
  // must come back and no filesystem exception.
  std::expected<void, SysError> deleted;
  EXPECT_NO_THROW(deleted = delete_registry_key(looping, RootKey::LocalMachine, "SOFTWARE\\Q58 VPN\\Service"));
  EXPECT_EQ(code_of(deleted), kErrorGenFailure);
  // A hive folder that was never made is the plain "not found".
  EXPECT_EQ(code_of(delete_registry_key(registry, RootKey::LocalMachine, "SOFTWARE")), kErrorFileNotFound);
}

TEST_F(RegistryTest, RootKeyAlwaysOpensAndHoldsValues) {
  // The empty path names the root of the hive, which opens although nothing was written for this
  // user yet.
  auto root = open_registry_key(registry, RootKey::CurrentUser, "", kKeyAllAccess);
  ASSERT_TRUE(root.has_value());
  // The code is about the value; the root itself was found.
  EXPECT_EQ(code_of(read_registry_value(*root, "v")), kErrorFileNotFound);
  ASSERT_TRUE(set_registry_dword(*root, "v", 5).has_value());
  EXPECT_EQ(read_registry_dword(*root, "v"), 5u);
}

TEST_F(RegistryTest, CorruptKeyFileReadsAsAnError) {
  struct Case {
    std::string_view name;
    std::string contents;
  };
  // These cases cover the file's form: a JSON object with the key's path and a list of values,
  // each with a name, a type that fits 32 bits and data as pairs of hex digits. 4294967296 is 2 to
  // the power 32, one too many. "V" and "v" are one name, so that list holds a duplicate. The deep
  // nesting must end in an error and not exhaust the stack of a recursive parser.
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "\x00\xff garbage"},
      {"cut short", R"({"path":"k","values":[{"name":"v","type":4,"data":"0100)"},
      {"data not hexadecimal", R"({"path":"k","values":[{"name":"v","type":4,"data":"0g000000"}]})"},
      {"data of odd length", R"({"path":"k","values":[{"name":"v","type":4,"data":"010"}]})"},
      {"negative type", R"({"path":"k","values":[{"name":"v","type":-1,"data":""}]})"},
      {"type beyond 32 bits", R"({"path":"k","values":[{"name":"v","type":4294967296,"data":""}]})"},
      {"values missing", R"({"path":"k"})"},
      {"values not a list", R"({"path":"k","values":{}})"},
      // A file copied over another key's name is not that key.
      {"names another key", R"({"path":"other","values":[]})"},
      {"one value twice", R"({"path":"k","values":[{"name":"V","type":4,"data":""},{"name":"v","type":4,"data":""}]})"},
      {"deep nesting", std::string(100000, '[')},
  };
  // Opened before the damage, so the loop tests a key already held as well as a new opening.
  const RegistryKey key = make_key(registry, "k");
  ASSERT_TRUE(set_registry_dword(key, "v", 1).has_value());
  const std::vector<std::filesystem::path> files = key_files(registry.hive_folder(RootKey::LocalMachine));
  // There must be exactly one file, since files[0] is taken below as the file of "k".
  ASSERT_EQ(files.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole file, so a case does not depend on what the one before left
    // there.
    overwrite(files[0], c.contents);
    EXPECT_EQ(code_of(open_registry_key(registry, RootKey::LocalMachine, "k", kKeyRead)), kErrorRegistryCorrupt);
    EXPECT_EQ(code_of(read_registry_value(key, "v")), kErrorRegistryCorrupt);
    EXPECT_EQ(code_of(list_registry_values(key)), kErrorRegistryCorrupt);
    // A writer does not paper over the damage.
    EXPECT_EQ(code_of(set_registry_dword(key, "v", 2)), kErrorRegistryCorrupt);
  }
  // The file was written by us once more: readable again.
  overwrite(files[0], R"({"path":"K","values":[{"name":"v","type":4,"data":"09000000"}]})");
  // The path in the file is "K" while the key is "k", so the check of the name ignores case as
  // well. The data 09000000 is 9 with the low byte first.
  EXPECT_EQ(read_registry_dword(key, "v"), 9u);
}

TEST_F(RegistryTest, KeyFileThatIsNoRegularFileIsAnError) {
  const RegistryKey key = make_key(registry, "k");
  // at() throws if there is no key file, which fails the test at the cause.
  const std::filesystem::path file = key_files(registry.hive_folder(RootKey::LocalMachine)).at(0);
  std::filesystem::remove(file);
  // A directory now has the name of the key's file; that counts as a corrupt key, not a missing
  // one.
  std::filesystem::create_directory(file);
  EXPECT_EQ(code_of(read_registry_value(key, "v")), kErrorRegistryCorrupt);
  std::filesystem::remove(file);
  // A link is not followed, even to a key file that would read well.
  const std::filesystem::path elsewhere = dir / "elsewhere.json";
  overwrite(elsewhere, R"({"path":"k","values":[{"name":"v","type":4,"data":"09000000"}]})");
  std::filesystem::create_symlink(elsewhere, file);
  // The contents are valid for "k", so only the link itself can be the reason to refuse. The exact
  // code is left open; reading and writing just must not succeed.
  EXPECT_NE(code_of(read_registry_value(key, "v")), kErrorSuccess);
  EXPECT_NE(code_of(set_registry_dword(key, "v", 1)), kErrorSuccess);
}

TEST_F(RegistryTest, CurrentUserIsSeparatePerUser) {
  // Same folder, another user id: CurrentUser has to lead elsewhere, LocalMachine to the same
  // keys.
  Registry other_user(dir / "registry", {.uid = 1001});
  plant(registry, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "Q58VPNProxyCleanup",
        registry_string_value("\"/opt/q58/tarvel_vpn\" --cleanup-proxy"), RootKey::CurrentUser);
  EXPECT_EQ(code_of(open_registry_key(other_user, RootKey::CurrentUser,
                                      "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", kKeyRead)),
            kErrorFileNotFound);
  // The Registry here is a temporary that ends with this statement, so an opened key must keep
  // working without the object that opened it.
  auto own = open_registry_key(Registry(dir / "registry", {.uid = 1000}), RootKey::CurrentUser,
                               "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", kKeyRead);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(read_registry_string(*own, "Q58VPNProxyCleanup"), "\"/opt/q58/tarvel_vpn\" --cleanup-proxy");
  // The machine's keys are shared by every user.
  plant(registry, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", registry_string_value("guid"));
  auto shared = open_registry_key(other_user, RootKey::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", kKeyRead);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(read_registry_string(*shared, "MachineGuid"), "guid");

  struct stat folder{};
  ASSERT_EQ(::stat((dir / "registry/HKCU/1000").c_str(), &folder), 0);
  // The user's folder must be open to its owner alone, exactly 0700.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  for (const auto& file : key_files(dir / "registry/HKCU/1000")) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // For the files only the group's and others' bits have to be clear; the owner's may vary.
    EXPECT_EQ(st.st_mode & 0077, 0u) << file;
  }
}

TEST_F(RegistryTest, FailingReadsSwitchLeavesOpeningAlone) {
  plant(registry, "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", "AppsUseLightTheme",
        registry_dword_value(1));
  // The value is planted through the working registry; this one shares the folder but answers
  // reads with the given code.
  Registry failing(dir / "registry", {.uid = 1000, .fail_reads_with = kErrorAccessDenied});
  auto key = open_registry_key(failing, RootKey::LocalMachine,
                               "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", kKeyRead);
  // Opening still succeeds, so callers can be tested on the path where the key opens and its value
  // then cannot be read.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(code_of(read_registry_value(*key, "AppsUseLightTheme")), kErrorAccessDenied);
  EXPECT_EQ(code_of(read_registry_dword(*key, "AppsUseLightTheme")), kErrorAccessDenied);
  EXPECT_EQ(code_of(read_registry_string(*key, "AppsUseLightTheme")), kErrorAccessDenied);
}

TEST_F(RegistryTest, StringsReadAsUtf8) {
  struct Case {
    std::string_view name;
    RegistryValue value;
    std::string expected;
  };
  // The multi_sz data is two closed strings without the extra NUL that ends a list, and still
  // gives two lines. A surrogate without its partner becomes U+FFFD, EF BF BD in UTF-8, and the
  // text after it is kept. That expected string is split in two because "a" would otherwise be
  // read as part of the hex escape.
  const Case cases[] = {
      {"sz", registry_string_value("Привет"), "Привет"},
      {"expand_sz is not expanded", registry_string_value("%TEMP%\\x", kRegExpandSz), "%TEMP%\\x"},
      {"multi_sz one per line",
       {kRegMultiSz, registry_string_value("a").data + registry_string_value("b").data},
       "a\nb"},
      {"no terminating NUL", {kRegSz, bytes({'o', 0, 'k', 0})}, "ok"},
      {"several trailing NULs", {kRegSz, bytes({'o', 0, 'k', 0, 0, 0, 0, 0})}, "ok"},
      {"odd last byte ignored", {kRegSz, bytes({'o', 0, 'k', 0, 'x'})}, "ok"},
      {"pair of surrogates", registry_string_value("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
      {"unpaired high surrogate",
       {kRegSz, bytes({0x3D, 0xD8, 'a', 0})},
       "\xEF\xBF\xBD"
       "a"},
      {"unpaired low surrogate", {kRegSz, bytes({0x00, 0xDE})}, "\xEF\xBF\xBD"},
      {"invalid UTF-8 written as U+FFFD", registry_string_value("a\xff"), "a\xEF\xBF\xBD"},
  };
  const RegistryKey key = make_key(registry, "Strings");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_registry_value(key, "s", c.value).has_value());
    // Compared as UTF-8 without any closing NUL, however many the stored data had.
    EXPECT_EQ(read_registry_string(key, "s"), c.expected);
  }
  ASSERT_TRUE(set_registry_dword(key, "d", 1).has_value());
  // A number is not turned into text; the type is refused.
  EXPECT_EQ(code_of(read_registry_string(key, "d")), kErrorBadFileType);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  make_key(registry, "Shared");
  // Two writers with 40 names each make 80 values, and the prefixes keep the names apart, so any
  // smaller number at the end means a lost write.
  constexpr int kPerWriter = 40;
  const auto write = [&](std::string prefix) {
    // A registry of its own, as in another process: only the file lock keeps the writers apart.
    Registry mine(dir / "registry", {.uid = 1000});
    auto key = open_registry_key(mine, RootKey::LocalMachine, "Shared", kKeyAllAccess);
    // Inside the lambda an ASSERT ends only this writer; the failure still counts for the test.
    ASSERT_TRUE(key.has_value());
    for (int i = 0; i < kPerWriter; ++i)
      ASSERT_TRUE(set_registry_dword(*key, prefix + std::to_string(i), static_cast<std::uint32_t>(i)).has_value());
  };
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    // Opened once and then used in every round, so each listing reads the file in whatever state
    // the writers have left it.
    auto key = open_registry_key(registry, RootKey::LocalMachine, "Shared", kKeyRead);
    while (!done) {
      // A reader never meets a half-written file.
      if (!list_registry_values(*key)) ++bad_reads;
    }
  });
  std::thread a(write, "a");
  std::thread b(write, "b");
  a.join();
  b.join();
  // Set only after both writers have ended, so the reader can run alongside all of their writes;
  // without it the reader would not stop.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  auto key = open_registry_key(registry, RootKey::LocalMachine, "Shared", kKeyRead);
  ASSERT_TRUE(key.has_value());
  // A failed listing counts as empty here and fails the comparison, with no exception.
  EXPECT_EQ(list_registry_values(*key).value_or(std::vector<std::string>{}).size(), 2u * kPerWriter);
  // No temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(registry.hive_folder(RootKey::LocalMachine)))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(RegistryRoot, ForPlatformRootUsesTheRegistryFolder) {
  TempDir dir;
  ::setenv("Q58_PLATFORM_ROOT", dir.path().c_str(), 1);
  // The variable is needed only for this call. It is removed before the checks, so the root must
  // have been taken over when the object was made.
  const Registry registry = Registry::for_platform_root();
  ::unsetenv("Q58_PLATFORM_ROOT");
  EXPECT_EQ(registry.root(), dir / "registry");
  EXPECT_EQ(registry.hive_folder(RootKey::LocalMachine), dir / "registry/HKLM");
  // With no user id given, the HKCU folder is named after the real user id of the process.
  EXPECT_EQ(registry.hive_folder(RootKey::CurrentUser), dir / "registry/HKCU" / std::to_string(::getuid()));
}
