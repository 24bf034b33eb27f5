// subscription_qr, clipboard_subscription and clipboard_text through the dispatcher, over a
// recorded clipboard and an injected host list.
#include "desktop/commands/share_commands.hpp"

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/import/subscription_qr.hpp"
#include "desktop/commands/command_answer.hpp"
#include "support/command_env.hpp"
#include "support/poison.hpp"

namespace {

using invoke::Answer;

// Builds the failure side of an answer with the same serializer as the commands, from a code and a
// message and without a hint.
Answer error_answer(command_error::Code code, std::string_view message) {
  return std::unexpected(command_error::serialize_command_error(command_error::error_from_texts(code, message)));
}

// The expected form of a successful text answer: the JSON writer adds the quotes and escapes, so
// the result can be compared with an answer directly.
std::string json_text(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

// Widens byte by byte, which is right for ASCII only; a multi-byte UTF-8 character would become
// several wrong units.
std::u16string ascii16(std::string_view text) { return {text.begin(), text.end()}; }

// Registers the recorded clipboard with the app handle and allows one host, "sub.example". The
// test and the commands share the same clipboard object, so a test can change its text or make a
// step fail between calls and then compare the counts of opens and closes.
class ShareCommands : public ::testing::Test {
 protected:
  tests::CommandEnv env;
  std::shared_ptr<platform::RecordedClipboard> board = std::make_shared<platform::RecordedClipboard>();

  ShareCommands() {
    env.app->catalogue_hosts = {"sub.example"};
    // Registered under the interface type, named explicitly: without it the entry would be filed
    // under the recording class.
    env.handle->manage<platform::Clipboard>(board);
  }
  Answer call(std::string name) { return env.call(std::move(name), json::Value::object()); }
  // Writes straight to the settings in memory, past the save command and the disk; an empty
  // optional removes the link.
  void store_link(std::optional<std::string> url) { env.app->settings.write()->subscriptionUrl = std::move(url); }
};

TEST_F(ShareCommands, QrWithoutAStoredLinkAnswersNoSubscription) {
  EXPECT_EQ(call("subscription_qr"),
            Answer(std::unexpected(std::string(R"({"code":"no_subscription","message":""})"))));
  // A poisoned settings lock gives the defaults, which hold no link.
  store_link("https://sub.example/s");
  // A link is stored just before the lock is poisoned, so the "no_subscription" answer shows that
  // the stored record is not used after a poisoning.
  test_support::fail_while_holding(env.app->settings);
  EXPECT_EQ(call("subscription_qr"), error_answer(command_error::Code::no_subscription, ""));
}

TEST_F(ShareCommands, QrAnswersTheSvgOfTheStoredLinkAsAJsonString) {
  store_link("https://a.example/s");
  const Answer answer = call("subscription_qr");
  ASSERT_TRUE(answer);
  // The expected SVG is drawn from the same link by the core function, so this checks that the
  // command passes on the link unchanged. The next line checks the start as literal text, with its
  // quotes escaped.
  EXPECT_EQ(*answer, json_text(*subscription_qr::subscription_qr_svg("https://a.example/s")));
  EXPECT_TRUE(answer->starts_with(R"("<?xml version=\"1.0\" standalone=\"yes\"?><svg)"));
  EXPECT_EQ(call("subscription_qr"), answer);
}

TEST_F(ShareCommands, QrOfALinkTooLongForAnySymbolAnswersInternal) {
  // The link is 18 + 2400 = 2418 characters long. It is stored without complaint, and only drawing
  // it fails; the error says "qr" and does not repeat the link.
  store_link("https://a.example/" + std::string(2400, 'q'));
  EXPECT_EQ(call("subscription_qr"), Answer(std::unexpected(std::string(R"({"code":"internal","message":"qr"})"))));
}

// Surrounding white space is dropped, and scheme and host are lowered to their normal form. Then
// the link must be https, on a listed host, without user name, port or inner space. An own import
// link is unpacked first and its inner link meets the same host rule. All refusals answer null and
// not an error.
TEST_F(ShareCommands, ClipboardTextsGiveTheLinkOrNull) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"spaces around", "  https://sub.example/s  ", "https://sub.example/s"},
      {"upper-case scheme and host", "HTTPS://SUB.EXAMPLE/s", "https://sub.example/s"},
      {"line breaks around", "\r\nhttps://sub.example/s\n", "https://sub.example/s"},
      {"space inside", "https://sub.example/a b", std::nullopt},
      // A non-breaking space is white space too.
      {"no-break space inside", "https://sub.example/a\u00a0b", std::nullopt},
      {"plain http", "http://sub.example/s", std::nullopt},
      {"user name", "https://u@sub.example/s", std::nullopt},
      {"port", "https://sub.example:8443/s", std::nullopt},
      {"unlisted host", "https://other.example/s", std::nullopt},
      {"no link", "hello", std::nullopt},
      {"own import link", "q58vpn://import?url=https%3A%2F%2Fsub.example%2Fs", "https://sub.example/s"},
      {"own import link, unlisted host", "q58vpn://import?url=https%3A%2F%2Fother.example%2Fs", std::nullopt},
      // Other own actions are just text, and not subscription links.
      {"own connect link", "q58vpn://connect", std::nullopt},
      {"blank", "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string units;
    std::size_t pos = 0;
    // Turns the UTF-8 text into UTF-16 units, one per code point; next_code_point moves pos
    // forward. The cast holds only up to U+FFFF, which is enough for these texts, so a case with
    // an emoji would need surrogate pairs here.
    while (pos < c.text.size()) {
      const char32_t cp = text::next_code_point(c.text, pos);
      units.push_back(static_cast<char16_t>(cp));
    }
    board->set_text(units);
    EXPECT_EQ(call("clipboard_subscription"), commands::optional_string_answer(c.expected));
  }
  // Checked over all cases together: the clipboard is closed again after refused texts as well as
  // after accepted ones.
  EXPECT_EQ(board->opens(), board->closes());
}

TEST_F(ShareCommands, ClipboardReadsAtMost4096Units) {
  // 20 + 9980 = 10000 characters. The reader stops after 4096 units, so the answer holds the 20
  // leading ones and 4076 times "x": a cut link that still passes the check, not null.
  const std::string url = "https://sub.example/" + std::string(9980, 'x');
  board->set_text(ascii16(url));
  EXPECT_EQ(call("clipboard_subscription"), Answer(json_text(url.substr(0, 4096))));
}

TEST_F(ShareCommands, ClipboardWithoutTextOrFailingAnswersNull) {
  EXPECT_EQ(call("clipboard_subscription"), Answer("null"));  // nothing offered, as for a picture
  board->set_text(u"");
  EXPECT_EQ(call("clipboard_subscription"), Answer("null"));
  for (auto step : {platform::ClipboardFailure::no_text, platform::ClipboardFailure::open,
                    platform::ClipboardFailure::data, platform::ClipboardFailure::lock}) {
    SCOPED_TRACE(static_cast<int>(step));
    // A good link is set again before each failing step, so the null can only come from the
    // failure.
    board->set_text(u"https://sub.example/s");
    board->fail_at(step);
    EXPECT_EQ(call("clipboard_subscription"), Answer("null"));
  }
  EXPECT_EQ(board->opens(), board->closes());
  // Opens and locks are counted apart, so a path that fails after one of them must still undo
  // exactly what it had taken.
  EXPECT_EQ(board->locks(), board->unlocks());
}

TEST_F(ShareCommands, ClipboardWithoutTheFacilityAnswersNull) {
  // This environment has no clipboard registered, unlike the fixture's own; the command must
  // manage without one.
  tests::CommandEnv bare;
  EXPECT_EQ(bare.call("clipboard_subscription", json::Value::object()), Answer("null"));
}

// The paste buttons' read: the whole text as copied, line breaks and all, past the link reader's
// cap; nothing to paste is null, whatever the reason.
TEST_F(ShareCommands, ClipboardTextAnswersTheWholeTextOrNull) {
  // Nothing is trimmed or checked here: 9000 units come back whole and white space alone is a
  // valid answer. Only an empty text is treated like no text and gives null.
  struct Case {
    std::string_view name;
    std::optional<std::u16string> offered;  // none: no text offered, as for a picture
    std::optional<std::string> expected;
  } cases[] = {
      {"a configuration", u"[Interface]\r\nPrivateKey = x\r\n", "[Interface]\r\nPrivateKey = x\r\n"},
      {"longer than the link reader's cap", std::u16string(9000, u'z'), std::string(9000, 'z')},
      {"non-ASCII", u"Ключ 🔑", "Ключ 🔑"},
      {"white space only", u" \n", " \n"},
      {"empty", u"", std::nullopt},
      {"no text", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.offered)
      board->set_text(*c.offered);
    else
      board->clear();
    // One clipboard serves all the cases, so the case without text has to clear what the earlier
    // ones left behind.
    EXPECT_EQ(call("clipboard_text"), commands::optional_string_answer(c.expected));
  }
  for (auto step : {platform::ClipboardFailure::no_text, platform::ClipboardFailure::open,
                    platform::ClipboardFailure::data, platform::ClipboardFailure::lock}) {
    SCOPED_TRACE(static_cast<int>(step));
    board->set_text(u"text");
    board->fail_at(step);
    EXPECT_EQ(call("clipboard_text"), Answer("null"));
  }
  EXPECT_EQ(board->opens(), board->closes());
  EXPECT_EQ(board->locks(), board->unlocks());
  tests::CommandEnv bare;
  EXPECT_EQ(bare.call("clipboard_text", json::Value::object()), Answer("null"));
}

// Reading ends at whichever comes first: the size of the block, the first zero unit or the cap of
// 4096 units. What was read is then turned into UTF-8, with U+FFFD for each half of a pair that
// stands alone.
TEST(ClipboardText, ReadsUpToTheBlockSizeTheFirstZeroAndTheCap) {
  struct Case {
    std::string_view name;
    std::u16string units;
    // Counted in bytes, two per unit: 6 bytes hold the three units "abc", while 5 bytes hold two
    // whole units, "ab". Without a value the block is as large as its text.
    std::optional<std::size_t> size_bytes;
    std::string expected;
  } cases[] = {
      {"ends at the first zero", std::u16string(u"ab\0cd", 5), std::nullopt, "ab"},
      {"no zero: the whole block", u"abcd", std::nullopt, "abcd"},
      {"a block smaller than its text", u"abcdef", 6, "abc"},
      // An odd size holds a half unit that is not read.
      {"odd size", u"abcdef", 5, "ab"},
      {"surrogate pair", u"a\U0001F600b", std::nullopt, "a\U0001F600b"},
      {"unpaired high surrogate", std::u16string{u'a', char16_t(0xD83D), u'b'}, std::nullopt, "a\uFFFDb"},
      {"unpaired low surrogate at the end", std::u16string{u'a', char16_t(0xDE00)}, std::nullopt, "a\uFFFD"},
      {"cap", std::u16string(5000, u'z'), std::nullopt, std::string(4096, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RecordedClipboard board;
    board.set_memory(c.units, c.size_bytes);
    EXPECT_EQ(commands::read_clipboard_text(board), c.expected);
  }
}

// A pair cut by the cap leaves its high half unpaired.
TEST(ClipboardText, APairCutByTheCapBecomesAReplacement) {
  std::u16string units(4095, u'z');
  // The emoji takes two units, so the text has 4095 + 2 = 4097. The cap keeps 4096, the last being
  // the high half alone, and that one becomes U+FFFD.
  units += u"\U0001F600";
  platform::RecordedClipboard board;
  board.set_memory(units);
  EXPECT_EQ(commands::read_clipboard_text(board), std::string(4095, 'z') + "\uFFFD");
}

}  // namespace
