/*
 * Feeds page messages to on_page_message and compares what the page gets back. The fixture
 * supplies a shell that records what it is asked to open and a dispatcher that knows a single
 * command, while dialogs and window controls go to the fixture's fakes. send() clears the recorded
 * posts, delivers one message, drains the queued work and returns the new posts, so each
 * expectation covers one message. It looks up the window "main", so build_main() has to come
 * first.
 */
#include "desktop/window/window_bridge.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/shell/shell.hpp"
#include "support/window_fixture.hpp"

namespace {

class WindowBridge : public tests::WindowFixture, public ::testing::Test {
 protected:
  // The targets point at members of this fixture, the shell by address and the dispatcher through
  // this, so they are valid only as long as the fixture.
  WindowBridge() {
    targets.shell = &shell;
    targets.dispatch = [this](invoke::Invoke invoke) {
      // Returning false without touching the responder says the command is unknown; the bridge
      // then sends the "not found" answer itself.
      if (invoke.name != "get_logs") return false;
      dispatched.push_back(invoke.args.dump());
      // The answer is JSON text that goes into the message as it stands: the page sees "value":[]
      // and not a quoted string.
      invoke.responder.answer(std::string("[]"));
      return true;
    };
  }
  // The messages the page received after `message`.
  std::vector<std::string> send(std::string_view message) {
    auto& window = *host->recording("main");
    window.posted.clear();
    // Some answers may come from queued work, so the queue is drained before the posts are read.
    window::on_page_message(app, targets, window, message);
    (void)drain();
    return window.posted;
  }

  platform::Shell shell;
  window::BridgeTargets targets;
  // The argument text of each accepted command, in order of arrival.
  std::vector<std::string> dispatched;
};

// Each answer carries the id of its invoke, which lets the page match the two. Unknown names are
// answered with an error, so the page's call does not wait forever.
TEST_F(WindowBridge, InvokesReachTheDispatcherAndAnswerThePage) {
  build_main();
  struct Case {
    std::string_view name;
    std::string_view message;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"command",
       R"({"kind":"invoke","id":7,"cmd":"get_logs","args":{"a":1}})",
       {R"({"kind":"answer","id":7,"ok":true,"value":[]})"}},
      {"no args", R"({"kind":"invoke","id":8,"cmd":"get_logs"})", {R"({"kind":"answer","id":8,"ok":true,"value":[]})"}},
      {"unknown command",
       R"({"kind":"invoke","id":9,"cmd":"nope","args":{}})",
       {R"({"kind":"answer","id":9,"ok":false,"value":"Command nope not found"})"}},
      {"unknown framework call",
       R"({"kind":"invoke","id":10,"cmd":"plugin:x|y","args":{}})",
       {R"({"kind":"answer","id":10,"ok":false,"value":"Command plugin:x|y not found"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.message), c.answers);
  }
  // Two entries for four messages: the unknown names were not accepted, and the message without
  // "args" arrived as an empty object.
  EXPECT_EQ(dispatched, (std::vector<std::string>{R"({"a":1})", "{}"}));
}

// A message that is not a well-formed invoke gets no answer at all, not even an error. The cases
// are text that is not JSON, a value that is not an object, another kind, a missing or negative
// id, a cmd that is not a string, and args that are not an object.
TEST_F(WindowBridge, MalformedMessagesAreDropped) {
  build_main();
  const std::string_view messages[] = {
      "not json",
      "[1]",
      R"({"kind":"event","id":1,"cmd":"get_logs"})",
      R"({"kind":"invoke","cmd":"get_logs"})",
      R"({"kind":"invoke","id":-1,"cmd":"get_logs"})",
      R"({"kind":"invoke","id":1,"cmd":3})",
      R"({"kind":"invoke","id":1,"cmd":"get_logs","args":[1]})",
  };
  for (auto m : messages) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(send(m).empty());
  }
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(WindowBridge, WindowControlsActOnTheSendersWindow) {
  auto& window = build_main(true);
  // A control that succeeds has no result to give, so its answer is null.
  EXPECT_EQ(send(R"({"kind":"invoke","id":1,"cmd":"plugin:window|minimize"})"),
            (std::vector<std::string>{R"({"kind":"answer","id":1,"ok":true,"value":null})"}));
  EXPECT_TRUE(window.minimized);
  (void)send(R"({"kind":"invoke","id":2,"cmd":"plugin:window|toggle_maximize"})");
  EXPECT_TRUE(window.maximized);
  // The window's error text becomes the value of an answer with ok false.
  window.fail["toggle_maximize"] = "no";
  EXPECT_EQ(send(R"({"kind":"invoke","id":3,"cmd":"plugin:window|toggle_maximize"})"),
            (std::vector<std::string>{R"({"kind":"answer","id":3,"ok":false,"value":"no"})"}));
  (void)send(R"({"kind":"invoke","id":4,"cmd":"plugin:window|start_dragging"})");
  EXPECT_EQ(window.drags, 1);
}

TEST_F(WindowBridge, OpenerOpensOnlyWhatItsScopeAllows) {
  build_main();
  struct Case {
    std::string_view url;
    std::optional<std::string_view> opened;  // what the opener is handed
  };
  // Quotes, spaces and control characters are percent-encoded before the link is handed on: a
  // quote becomes %22, a space %20, and CR, LF, tab and DEL become %0D, %0A, %09 and %7F.
  const Case cases[] = {
      {"https://example.com/a", "https://example.com/a"},
      // The scheme is lower-cased, the rest kept as written.
      {"HTTP://Example.com/A?B=C", "http://Example.com/A?B=C"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"tel:+100", "tel:+100"},
      {"tg://resolve?domain=Support", "tg://resolve?domain=Support"},
      {"Tg://resolve", "tg://resolve"},
      // A provider's link cannot close the handler's quoted argument nor add one of its own.
      {"https://example.com/a\" --new-window \"x", "https://example.com/a%22%20--new-window%20%22x"},
      {"mailto:a@example.com?subject=Hi there\r\n\t\x7f", "mailto:a@example.com?subject=Hi%20there%0D%0A%09%7F"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"http:example.com", std::nullopt},
      {"tgx://a", std::nullopt},
      {"https", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Built as a JSON value and then written out, so that quotes and control characters in a link
    // are escaped in the message and reach the bridge unchanged.
    json::Value m{{"kind", "invoke"}, {"id", 1}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", c.url}}}};
    // The shell keeps its record across the whole loop, so each case compares against the count
    // before it.
    const auto before = shell.executed().size();
    const auto answers = send(json::write_compact(m));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].find(R"("ok":true)") != std::string::npos, c.opened.has_value());
    // A refused link must add nothing. The check is fatal because back() below would otherwise
    // read an earlier case's entry.
    ASSERT_EQ(shell.executed().size(), before + (c.opened ? 1 : 0));
    if (c.opened) EXPECT_EQ(shell.executed().back().file, *c.opened);
  }
}

TEST_F(WindowBridge, FileDialogAnswersThePathsOrNull) {
  build_main();
  dialogs->files_answer = std::vector<std::string>{"/a/b.exe", "/c.exe"};
  EXPECT_EQ(
      send(
          R"({"kind":"invoke","id":4,"cmd":"plugin:dialog|open","args":{"multiple":true,"filters":[{"name":"Programs","extensions":["exe"]}]}})"),
      (std::vector<std::string>{R"({"kind":"answer","id":4,"ok":true,"value":["/a/b.exe","/c.exe"]})"}));
  ASSERT_EQ(dialogs->file_dialogs.size(), 1u);
  EXPECT_TRUE(dialogs->file_dialogs[0].multiple);
  EXPECT_EQ(dialogs->file_dialogs[0].filters.at(0).extensions, (std::vector<std::string>{"exe"}));
  // With no files set, the fake dialog reports no choice, which reaches the page as null and not
  // as an error.
  dialogs->files_answer.reset();
  EXPECT_EQ(send(R"({"kind":"invoke","id":5,"cmd":"plugin:dialog|open","args":{}})"),
            (std::vector<std::string>{R"({"kind":"answer","id":5,"ok":true,"value":null})"}));
  // The filter's name is a number. The page still gets exactly one answer, whose content is not
  // checked here.
  EXPECT_EQ(send(R"({"kind":"invoke","id":6,"cmd":"plugin:dialog|open","args":{"filters":[{"name":1}]}})").size(), 1u);
  EXPECT_EQ(dialogs->file_dialogs.size(), 2u);  // the malformed one opened nothing
  // A name in an old single-byte encoding: refused, so the page's invoke settles.
  dialogs->files_answer = std::vector<std::string>{"/a/b.exe", "/old/\xEF\xF0\xEE\xE3.exe"};
  // One unreadable name fails the whole answer; the valid "/a/b.exe" beside it is not returned
  // alone.
  EXPECT_EQ(send(R"({"kind":"invoke","id":7,"cmd":"plugin:dialog|open","args":{}})"),
            (std::vector<std::string>{
                R"({"kind":"answer","id":7,"ok":false,"value":"path contains invalid UTF-8 characters"})"}));
}

TEST_F(WindowBridge, EventsGoToTheMainWindowsPage) {
  auto& window = build_main();
  // The payload is JSON text placed in the message as it is, so the page receives a nested object
  // and not a string.
  window::deliver_event_to_page(app, "connection", R"({"status":"connected"})");
  EXPECT_EQ(window.posted,
            (std::vector<std::string>{R"({"kind":"event","event":"connection","payload":{"status":"connected"}})"}));
  // The reference taken above must not be used after this line.
  host->windows.clear();
  window::deliver_event_to_page(app, "connection", "{}");  // no window: nothing, no failure
}

}  // namespace
