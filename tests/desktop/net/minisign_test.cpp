/*
 * Checks the reading and verifying of minisign keys and signatures. The fixture runs the minisign
 * command in a temporary directory, reads back the files it writes and passes their text to the
 * reader, then to verify() with the message. Tests then alter one part, such as the message,
 * comment or key id, and expect a refusal. A separate test needs no tool and feeds fixed texts
 * with a single defect to the readers. The fixture's tests need minisign on the path and a POSIX
 * shell.
 */
#include "desktop/net/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/base64.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// tool is started on it.
void write_file(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

using test_support::base64;

// Keys and signatures made by Debian's minisign tool, so the reader is held to the real format.
class Minisign : public ::testing::Test {
 protected:
  // Input comes from /dev/null so that a prompt cannot hang the test. A failed ASSERT here records
  // the failure but returns from run() alone; the caller carries on and reads whatever file there
  // is.
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
  }

  // A new key pair under `name`; answers the public key file's text.
  std::string make_key(const std::string& name) {
    // -W makes a key without a password, which lets sign() use it later with no prompt.
    run("minisign -G -W -p " + (dir / (name + ".pub")).string() + " -s " + (dir / (name + ".key")).string());
    return read_file(dir / (name + ".pub"));
  }

  // The signature file's text for `message` by key `name`; `legacy` signs the bytes themselves.
  std::string sign(const std::string& name, std::string_view message, bool legacy = false,
                   const std::string& trusted = "version:1.2.0") {
    // Every call reuses the same message and signature files, so the result is returned as text
    // and stays valid after the next call.
    write_file(dir / "message", message);
    // The comment is put between single quotes for the shell, so it must not contain one itself.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / (name + ".key")).string() + " -m " +
        (dir / "message").string() + " -x " + (dir / "message.sig").string() + " -t '" + trusted + "'");
    return read_file(dir / "message.sig");
  }

  test_support::TempDir dir;
};

const std::string kMessage = R"({"app":"q58","version":"1.2.0"})";

TEST_F(Minisign, VerifiesOnlyPrehashedSignaturesOfTheKeyOverTheSameBytes) {
  const std::string pub = make_key("ours");
  // Just the key files are needed, for sign() below; the public text is dropped.
  make_key("theirs");
  const std::string good = sign("ours", kMessage);
  const std::string legacy = sign("ours", kMessage, true);
  const std::string other = sign("theirs", kMessage);
  const auto key = minisign::read_public_key(pub);
  ASSERT_TRUE(key);

  struct Case {
    std::string_view name;
    std::string signature;
    std::string message;
    bool valid;
  };
  // The legacy signature is made by the right key over the right bytes and is still refused, since
  // verify() accepts the prehashed form alone.
  const Case cases[] = {
      {"good", good, kMessage, true},
      {"legacy signature", legacy, kMessage, false},
      {"another key", other, kMessage, false},
      {"one byte changed", good, R"({"app":"q58","version":"1.2.1"})", false},
      {"a byte more", good, kMessage + "\n", false},
      {"empty message", good, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sig = minisign::read_signature(c.signature);
    // Every signature in the table must be readable, so a refusal comes from verify() and not from
    // the reader.
    ASSERT_TRUE(sig);
    EXPECT_EQ(minisign::verify(*key, *sig, c.message), c.valid);
  }
  // The field holds the comment without the "trusted comment: " label of its line.
  EXPECT_EQ(minisign::read_signature(good)->trusted_comment, "version:1.2.0");
  EXPECT_TRUE(minisign::read_signature(good)->prehashed);
  EXPECT_FALSE(minisign::read_signature(legacy)->prehashed);
}

TEST_F(Minisign, TrustedCommentIsCoveredByTheGlobalSignature) {
  const auto key = minisign::read_public_key(make_key("ours"));
  const std::string good = sign("ours", kMessage, false, "version:1.2.0");
  auto sig = minisign::read_signature(good);
  ASSERT_TRUE(key && sig);
  // Must pass before the edit, or the refusals below would prove nothing about the comment.
  ASSERT_TRUE(minisign::verify(*key, *sig, kMessage));
  sig->trusted_comment = "version:9.9.9";
  EXPECT_FALSE(minisign::verify(*key, *sig, kMessage));
  // The same edit in the text itself.
  std::string edited = good;
  // 13 is the length of "version:1.2.0", and the new text is as long, so nothing else in the file
  // moves.
  edited.replace(edited.find("version:1.2.0"), 13, "version:9.9.9");
  EXPECT_FALSE(minisign::verify(*key, *minisign::read_signature(edited), kMessage));
}

TEST_F(Minisign, KeyIdsMustMatch) {
  const auto key = minisign::read_public_key(make_key("ours"));
  auto sig = minisign::read_signature(sign("ours", kMessage));
  ASSERT_TRUE(key && sig);
  // Flips one bit of the id and leaves the signature bytes alone, so the refusal rests on
  // comparing ids.
  sig->key_id[0] ^= 1;
  EXPECT_FALSE(minisign::verify(*key, *sig, kMessage));
}

TEST_F(Minisign, Base64FormsAsEmbeddedAndServed) {
  const std::string pub = make_key("ours");
  const std::string sig = sign("ours", kMessage);
  // The whole key file, whose second line is base64 already, is encoded once more. Blanks and line
  // ends around the outer layer must be ignored.
  const auto key = minisign::decode_public_key("  " + base64(pub) + "\n");
  const auto signature = minisign::decode_signature(base64(sig) + "\r\n");
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(minisign::verify(*key, *signature, kMessage));
  // Windows line ends in the texts read the same.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(minisign::decode_signature(base64(crlf)));
}

TEST(MinisignReader, RefusedTexts) {
  const std::string key_line = "RWSaRu1TlSO/1Js50FZOGitvq5sCGwQ5O164TLMvVoelFEzx7s70ttMQ";
  const std::string sig_line =
      "RUSaRu1TlSO/1PcYuKgQiG7ikqr8veV0cRcJKVHj8U//vpM9TzqSPKu/Wc6juF1LP1N9NSRt8c1BKYMw0wOrSGncaTFxEYK9Bgs=";
  const std::string global = "nui7Zje/4c5ejZnipOStfqNOyB2K2Wxb6Z7VV93zLlhkkVRnSGqp8l/U7MdebRD41D7oCJ/SFhvBBx5iJny2Cw==";
  const std::string good_key = "untrusted comment: k\n" + key_line + "\n";
  const std::string good_sig = "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\n";
  // The unspoiled texts must be readable first, so that the refusals below can be put down to the
  // change made in each.
  ASSERT_TRUE(minisign::read_public_key(good_key));
  ASSERT_TRUE(minisign::read_signature(good_sig));

  struct Case {
    std::string_view name;
    std::string text;
  };
  // The cut key line keeps 52 of 56 characters. That is still whole base64 groups, 39 bytes
  // instead of 42, so the length has to be checked after decoding. The 56 '!' characters have the
  // right length and fail as base64.
  const Case keys[] = {
      {"empty", ""},
      {"key line alone", key_line},
      {"no comment prefix", "comment: k\n" + key_line},
      {"key line cut short", "untrusted comment: k\n" + key_line.substr(0, 52)},
      {"not base64", "untrusted comment: k\n" + std::string(56, '!')},
      {"prehashed tag on a key", "untrusted comment: k\nRUSaRu1TlSO/1Js50FZOGitvq5sCGwQ5O164TLMvVoelFEzx7s70ttMQ"},
      {"third line", good_key + "extra\n"},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(minisign::read_public_key(c.text));
  }
  // The short global signature is the same kind of cut: 84 of 88 characters decode to 63 bytes
  // instead of 64.
  const Case sigs[] = {
      {"empty", ""},
      {"three lines", "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n"},
      {"no trusted prefix", "untrusted comment: s\n" + sig_line + "\ncomment: t\n" + global},
      {"global signature short", "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global.substr(0, 84)},
      {"unknown algorithm", "untrusted comment: s\nRX" + sig_line.substr(2) + "\ntrusted comment: t\n" + global},
      {"a key instead", good_key},
  };
  for (const Case& c : sigs) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(minisign::read_signature(c.text));
  }
  // The second text is good base64, but the byte 0xff cannot occur in UTF-8, so the check must
  // come after decoding.
  const Case encoded[] = {
      {"not base64", "%%%"},
      {"bytes not UTF-8", base64("untrusted comment: \xff\n" + key_line)},
  };
  for (const Case& c : encoded) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(minisign::decode_public_key(c.text));
    EXPECT_FALSE(minisign::decode_signature(c.text));
  }
  EXPECT_TRUE(minisign::decode_public_key(base64(good_key)));
}

}  // namespace
