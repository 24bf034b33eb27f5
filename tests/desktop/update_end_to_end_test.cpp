// The update check over the program's own calls: real HTTPS fetches from a loopback server, a
// manifest signed by Debian's minisign tool, and the embedded-key path of verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/updater/update_check.hpp"
#include "desktop/updater/update_net.hpp"
#include "tests/support/base64.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/updater_env.hpp"

namespace {

// Binary mode keeps the bytes exact for the base64 step. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test_support::base64;

// Input comes from /dev/null, so a tool that asks a question meets end of file instead of hanging
// the test.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0; }

constexpr std::string_view kPath = "/app/update/latest.json";

// The base class owns `dir`, which is therefore ready before the server and the key folder are
// initialised from it.
struct EndToEnd : tests::UpdaterTestEnv {
  test_support::HttpsServer server{dir.path()};
  std::filesystem::path keys = dir / "keys";

  EndToEnd() {
    std::filesystem::create_directories(keys);
    // URLs keep their public host name: connect_to leads the connection to the loopback server,
    // and ca_file lets its certificate pass verification.
    services->net = updater::program_updater_net(
        platform::MachineOptions{},
        net::ClientEnv{.resolve = {}, .connect_to = server.connect_to(), .ca_file = server.ca_file()},
        app->runtime->clock_offsets, [] { return std::optional<std::string>(); });
    services->builtin_urls = {"https://cdn.example" + std::string(kPath)};
  }

  // A fresh key pair under `name`; answers the public key as the program embeds it.
  std::string make_key(const std::string& name) {
    // -W makes a key without a password, so neither this call nor the signing later has to prompt.
    EXPECT_TRUE(
        run("minisign -G -W -p " + (keys / (name + ".pub")).string() + " -s " + (keys / (name + ".key")).string()));
    return base64(read_file(keys / (name + ".pub")));
  }

  // Serves `manifest` and its signature by key `name`, as a release server does.
  void publish(const std::string& manifest, const std::string& name) {
    const auto file = keys / "latest.json";
    // The temporary stream closes here, so minisign signs the complete file. The route below
    // serves the same string, since a single differing byte would break the signature.
    std::ofstream(file, std::ios::binary) << manifest;
    EXPECT_TRUE(run("minisign -S -s " + (keys / (name + ".key")).string() + " -m " + file.string() + " -x " +
                    (keys / "latest.json.sig").string() + " -t 'timestamp:1'"));
    server.route(std::string(kPath), test_support::Route(manifest));
    // The signature lives at the manifest's URL plus `.sig`, as base64 of the whole signature
    // file.
    server.route(std::string(kPath) + ".sig", test_support::Route(base64(read_file(keys / "latest.json.sig"))));
  }
};

}  // namespace

// Each part builds its own environment, so no key or route carries over. In the second the
// signature is well formed but made by a key the program does not hold; the caller gets the
// general failure code, and the log names the reason.
TEST(UpdateEndToEnd, ASignedManifestIsFoundAndAnotherKeysIsRefused) {
  {
    SCOPED_TRACE("signed by the embedded key");
    EndToEnd env;
    env.services->public_key = env.make_key("ours");
    env.publish(tests::manifest_json("1.2.0"), "ours");
    const auto result = env.check();
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->version, "1.2.0");
  }
  {
    SCOPED_TRACE("signed by another key");
    EndToEnd env;
    env.services->public_key = env.make_key("ours");
    env.make_key("theirs");
    env.publish(tests::manifest_json("1.2.0"), "theirs");
    const auto result = env.check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, command_error::Code::update_check_failed);
    bool logged = false;
    for (const auto& line : env.log_texts()) logged = logged || line.find("signature_mismatch") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}
