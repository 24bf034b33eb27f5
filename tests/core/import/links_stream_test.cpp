// Stream settings built from link parameters.
#include <gtest/gtest.h>

#include "core/import/links.hpp"

namespace {

using json::Value;

// The settings as a tree, once their text is checked to be the tree's own compact text and the
// summary to agree with them.
Value stream(std::string_view query, std::string_view default_security = "none",
             std::string_view fallback = "fallback.example") {
  // Passed in empty and filled by write_stream_settings. The returned r holds only the summary, so
  // the JSON itself has to be read back from here.
  std::string text;
  // The query map is a temporary that is gone after this statement, so nothing in r or text may
  // refer into it.
  const auto r = links::write_stream_settings(text, links::parse_query(query), default_security, fallback);
  // An ASSERT macro does a bare return and so compiles only in void functions. This one returns a
  // Value, hence the EXPECT followed by a return by hand.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return Value();
  const Value tree = Value::parse(text);
  // A stray space or a repeated key in the written text would survive parsing but not the rewrite,
  // so it shows up as a difference here.
  EXPECT_EQ(json::write_compact(tree), text);
  EXPECT_EQ(r->network, tree.value("network", ""));
  EXPECT_EQ(r->security, tree.value("security", ""));
  // Reality settings are looked up first, then TLS, then an empty object. With plain security the
  // expected server name is therefore "", and the summary has to leave it empty too.
  const Value tls = tree.value("realitySettings", tree.value("tlsSettings", Value::object()));
  EXPECT_EQ(r->server_name, tls.value("serverName", ""));
  // Callers compare the whole tree, so a member too many fails a test just as a missing one does.
  return tree;
}

// Defaults, aliases and optional members of the settings. An optional parameter that is absent
// leaves its member out: the "gun with path" row has no authority, and the raw header defaults
// have no Host header.
TEST(LinkStream, Accepted) {
  struct Case {
    std::string_view name, query, default_security;
    // The full settings object, so a row also fixes what must not be written, such as the unused
    // pinSHA256 in "tls pins".
    Value expected;
  };
  // The TLS server name is the first non-empty one of sni, peer, host and the fallback. With
  // "sni=&peer=p.example" the empty sni is passed over and peer wins; with only host given, host
  // wins; with none of them, the fallback does. Reality uses neither host nor the fallback, so its
  // name stays empty. A pin loses its colons and capitals: AB:CD:EF becomes abcdef. For gRPC,
  // serviceName comes before path. In the raw header, "/a, /b," gives two paths, as the blank tail
  // is dropped.
  const Case cases[] = {
      {.name = "nothing, vless",
       .query = "",
       .default_security = "none",
       .expected = {{"network", "raw"}, {"security", "none"}}},
      {.name = "nothing, trojan",
       .query = "",
       .default_security = "tls",
       .expected = {{"network", "raw"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "fallback.example"}}}}},
      {.name = "empty security takes the default",
       .query = "security=",
       .default_security = "tls",
       .expected = {{"network", "raw"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "fallback.example"}}}}},
      {.name = "WebSocket",
       .query = "type=WebSocket",
       .default_security = "none",
       .expected = {{"network", "ws"}, {"security", "none"}, {"wsSettings", {{"path", "/"}, {"host", ""}}}}},
      {.name = "httpupgrade",
       .query = "type=httpupgrade&path=/u&host=h",
       .default_security = "none",
       .expected = {{"network", "httpupgrade"},
                    {"security", "none"},
                    {"httpupgradeSettings", {{"path", "/u"}, {"host", "h"}}}}},
      {.name = "grpc service name wins",
       .query = "type=grpc&serviceName=svc&path=p&mode=multi&authority=a",
       .default_security = "none",
       .expected = {{"network", "grpc"},
                    {"security", "none"},
                    {"grpcSettings", {{"serviceName", "svc"}, {"multiMode", true}, {"authority", "a"}}}}},
      {.name = "gun with path",
       .query = "type=gun&path=p&mode=gun",
       .default_security = "none",
       .expected = {{"network", "grpc"},
                    {"security", "none"},
                    {"grpcSettings", {{"serviceName", "p"}, {"multiMode", false}}}}},
      {.name = "raw http header",
       .query = "headerType=http&path=/a,%20/b,&host=h1,h2",
       .default_security = "none",
       .expected = {{"network", "raw"},
                    {"security", "none"},
                    {"rawSettings",
                     {{"header",
                       {{"type", "http"},
                        {"request", {{"path", {"/a", "/b"}}, {"headers", {{"Host", {"h1", "h2"}}}}}}}}}}}},
      {.name = "raw http header defaults",
       .query = "type=raw&headerType=http",
       .default_security = "none",
       .expected = {{"network", "raw"},
                    {"security", "none"},
                    {"rawSettings", {{"header", {{"type", "http"}, {"request", {{"path", {"/"}}}}}}}}}},
      {.name = "raw header none",
       .query = "headerType=none",
       .default_security = "none",
       .expected = {{"network", "raw"}, {"security", "none"}}},
      {.name = "xhttp",
       .query = "type=splithttp&extra=%7B%22a%22%3A1%7D%20",
       .default_security = "none",
       .expected = {{"network", "xhttp"},
                    {"security", "none"},
                    {"xhttpSettings", {{"path", "/"}, {"host", ""}, {"mode", "auto"}, {"extra", {{"a", 1}}}}}}},
      {.name = "kcp",
       .query = "type=mKCP&seed=s",
       .default_security = "none",
       .expected = {{"network", "kcp"},
                    {"security", "none"},
                    {"kcpSettings", {{"header", {{"type", "none"}}}, {"seed", "s"}}}}},
      {.name = "tls peer and alpn",
       .query = "security=TLS&sni=&peer=p.example&alpn=h2,%20http/1.1&fp=chrome",
       .default_security = "none",
       .expected = {{"network", "raw"},
                    {"security", "tls"},
                    {"tlsSettings",
                     {{"serverName", "p.example"}, {"alpn", {"h2", "http/1.1"}}, {"fingerprint", "chrome"}}}}},
      {.name = "tls host",
       .query = "security=tls&host=cdn.example",
       .default_security = "none",
       .expected = {{"network", "raw"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "cdn.example"}}}}},
      {.name = "tls pins",
       .query = "security=tls&pinSHA256=XX&pcs=AB:CD:EF&vcn=name",
       .default_security = "none",
       .expected = {{"network", "raw"},
                    {"security", "tls"},
                    {"tlsSettings",
                     {{"serverName", "fallback.example"},
                      {"pinnedPeerCertSha256", "abcdef"},
                      {"verifyPeerCertByName", "name"}}}}},
      {.name = "reality",
       .query = "security=reality&pbk=K&pqv=V&host=ignored&pcs=ignored",
       .default_security = "none",
       .expected = {{"network", "raw"},
                    {"security", "reality"},
                    {"realitySettings",
                     {{"serverName", ""},
                      {"fingerprint", "chrome"},
                      {"publicKey", "K"},
                      {"shortId", ""},
                      {"spiderX", ""},
                      {"mldsa65Verify", "V"}}}}},
  };
  for (const Case& c : cases) {
    // Puts the row name into failure messages, including those raised inside stream().
    SCOPED_TRACE(c.name);
    // The third argument is left out, so rows that name no server expect the helper's own fallback
    // host.
    EXPECT_EQ(stream(c.query, c.default_security), c.expected);
  }
}

TEST(LinkStream, Refused) {
  // The brackets are balanced, so depth alone is the reason to refuse this text. The string is
  // built before the table because the row keeps only a view of it.
  const std::string kDeepExtra = "type=xhttp&extra={\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    std::string_view name, query, message, code;
  };
  // Transport and security names are lower-cased before they are looked up: "Foo" is reported as
  // foo, "HTTP" falls under h2, and "XTLS" is reported as xtls.
  const Case cases[] = {
      {.name = "h2", .query = "type=h2", .message = "транспорт h2 удалён из Xray", .code = "unsupported_option"},
      {.name = "http", .query = "type=HTTP", .message = "транспорт h2 удалён из Xray", .code = "unsupported_option"},
      {.name = "quic", .query = "type=quic", .message = "транспорт quic удалён из Xray", .code = "unsupported_option"},
      {.name = "unknown", .query = "type=Foo", .message = "неизвестный транспорт foo", .code = "unsupported_option"},
      {.name = "extra array",
       .query = "type=xhttp&extra=[1]",
       .message = "xhttp: некорректный параметр extra",
       .code = "invalid_link"},
      {.name = "extra junk",
       .query = "type=xhttp&extra={x",
       .message = "xhttp: некорректный параметр extra",
       .code = "invalid_link"},
      // Hostile nesting would later overflow the stack of every copy and writer of the tree.
      {.name = "extra too deep",
       .query = kDeepExtra,
       .message = "xhttp: некорректный параметр extra",
       .code = "invalid_link"},
      {.name = "security XTLS",
       .query = "security=XTLS",
       .message = "неизвестный тип защиты xtls",
       .code = "unsupported_option"},
      {.name = "reality without pbk",
       .query = "security=reality",
       .message = "reality: нет публичного ключа (pbk)",
       .code = "incomplete"},
      // The transport refusal comes before the security one.
      {.name = "order",
       .query = "type=quic&security=xtls",
       .message = "транспорт quic удалён из Xray",
       .code = "unsupported_option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const auto r = links::write_stream_settings(text, links::parse_query(c.query), "none", "f");
    // ASSERT, because error() may be read only from a failed result. A row that is wrongly
    // accepted ends the test here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(refusal_code_name(r.error().code), c.code);
  }
}

TEST(LinkStream, ExtraNestingUpToTheLimit) {
  // 63 arrays plus the object around them make 64 containers, the deepest nesting that passes with
  // an empty innermost array well inside the limit.
  const std::string nested = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
  // The helper has already failed the test if the link was refused. This adds that the nested
  // value really reaches the settings instead of being dropped quietly.
  EXPECT_TRUE(stream("type=xhttp&extra=" + nested)["xhttpSettings"].contains("extra"));
}

// The limit counts the containers around each value: a member inside 64 of them passes, one
// inside 65 does not, whatever kind the innermost value is.
TEST(LinkStream, ExtraNestingLimitCountsEnclosingContainers) {
  // Wraps inner in depth objects: objects(2, "1") gives {"a":{"a":1}}.
  const auto objects = [](int depth, std::string_view inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += inner;
    text.append(static_cast<std::size_t>(depth), '}');
    return text;
  };
  struct Case {
    std::string_view name;
    std::string extra;
    bool accepted;
  };
  // What counts is how many containers a value sits in, not how many there are. objects(64, "{}")
  // has 65 containers, but the innermost one sits in 64 and holds nothing, so it passes. In
  // objects(65, "{}") that empty object itself sits in 65, so it is refused.
  const Case cases[] = {
      {"number inside 64", objects(64, "1"), true},
      {"number inside 65", objects(65, "1"), false},
      {"empty object as the 65th container", objects(64, "{}"), true},
      {"empty array as the 65th container", objects(64, "[]"), true},
      {"empty object as the 66th container", objects(65, "{}"), false},
      {"past the reader's own limit", objects(200, "1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const auto r = links::write_stream_settings(text, links::parse_query("type=xhttp&extra=" + c.extra), "none", "f");
    ASSERT_EQ(r.has_value(), c.accepted);
    // Text that is too deep gets the same message as malformed text, at 65 levels as well as at
    // 200.
    if (!r) EXPECT_EQ(r.error().message, "xhttp: некорректный параметр extra");
  }
}

// The parameter is read as any JSON text from outside: a leading byte order mark is skipped, a
// repeated key keeps its last value, trailing text and a trailing comma are refused.
TEST(LinkStream, ExtraReadAsJson) {
  // The escapes decode to the byte order mark. The parentheses around the expected value keep the
  // macro from splitting it at the comma inside the braces.
  EXPECT_EQ(stream("type=xhttp&extra=%EF%BB%BF{\"m\":1,\"m\":2}")["xhttpSettings"]["extra"], (Value{{"m", 2}}));
  // The middle entry is valid JSON but not an object, and extra accepts only an object at the top.
  for (std::string_view extra : {"{\"m\":1}x", "[1]", "{\"m\":1,}"}) {
    SCOPED_TRACE(extra);
    std::string text;
    const auto r =
        links::write_stream_settings(text, links::parse_query("type=xhttp&extra=" + std::string(extra)), "none", "f");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "xhttp: некорректный параметр extra");
  }
}

TEST(LinkStream, SplitList) {
  // Items are trimmed and blank ones dropped: " a" gives a, " " gives nothing, "b " gives b, and
  // the empty piece after the last comma gives nothing.
  EXPECT_EQ(links::split_list(" a, ,b ,", ','), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(links::split_list("", ',').empty());
}

}  // namespace
