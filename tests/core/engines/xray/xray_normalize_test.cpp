/*
 * Checks the steps that clean up a single outbound in place: removing file options, reverse
 * sections and insecure TLS, converting older forms, adding keep-alive values and setting the IP
 * strategy. Most tests are tables of JSON before and after, which run_cases feeds to one step.
 * normalize_xray_outbound combines the cleaning steps and takes the certificate pins;
 * apply_ip_strategy runs after it. The fixed-point test holds the two together by requiring that a
 * second normalization changes nothing.
 */
#include "core/engines/xray/xray_normalize.hpp"

#include <gtest/gtest.h>

#include "core/engines/common/certpin.hpp"

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

struct Case {
  std::string_view name, input, expected;
};

// Runs one in-place step over a table. The whole value is compared, so a case proves what was left
// alone as well as what was removed, and a failed case does not stop the ones after it.
template <class Step>
void run_cases(std::span<const Case> cases, Step step) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = j(c.input);
    step(v);
    EXPECT_EQ(v, j(c.expected));
  }
}

// A key goes when its lower-cased name ends in "file", at any depth, apart from names ending in
// profile; masterKeyLog goes as well.
TEST(StripFileOptions, Cases) {
  // In a certificates list an object without an inline certificate is removed as a whole once its
  // file names go, so no empty certificate is left behind. Entries that are not objects stay, and
  // so does a certificates value that is not a list.
  const Case cases[] = {
      {"file-only certificate",
       R"({"streamSettings":{"tlsSettings":{"certificates":[{"certificateFile":"/c","keyFile":"/k"}]}}})",
       R"({"streamSettings":{"tlsSettings":{"certificates":[]}}})"},
      {"inline certificate stays without its files",
       R"({"tlsSettings":{"certificates":[{"certificate":["x"],"keyFile":"/k"},"odd"]}})",
       R"({"tlsSettings":{"certificates":[{"certificate":["x"]},"odd"]}})"},
      {"names ending in file, any case; profile and sockopt stay",
       R"({"a":{"LOGFILE":1,"file":2,"masterKeyLog":3,"profile":4,"userProfile":5,"sockopt":{}}})",
       R"({"a":{"profile":4,"userProfile":5,"sockopt":{}}})"},
      {"inside arrays", R"([{"keyFile":"/k","x":1}])", R"([{"x":1}])"},
      {"certificates in any case",
       R"({"CERTIFICATES":[{"CERTIFICATEFILE":"/c"},{"Certificate":["x"]}],"Certificates":"not a list"})",
       R"({"CERTIFICATES":[{"Certificate":["x"]}],"Certificates":"not a list"})"},
      // Non-ASCII names are lower-cased by Unicode rules: the Kelvin sign becomes k, so
      // "master\u212Aeylog" goes; capital I with dot above becomes i and a combining dot, so
      // "keyF\u0130LE" does not end in "file" and stays.
      {"non-ASCII names", R"({"keyF\u0130LE":1,"master\u212Aeylog":2,"masterkeylog":3,"keyfile":4})",
       R"({"keyF\u0130LE":1})"},
      {"long s in certificates", R"({"certificate\u017F":[{"certificateFile":"/c"},{"certificate":["x"]}]})",
       R"({"certificate\u017F":[{"certificate":["x"]}]})"},
  };
  run_cases(cases, [](json::Value& v) { xray::strip_file_options(v); });
}

TEST(StripReverse, Cases) {
  // The name has to match as a whole after case folding: reverses and a name with an accented e
  // stay. The value's type does not matter, and an object emptied by the removal remains as {}.
  const Case cases[] = {
      {"any depth", R"({"vnext":[{"Reverse":{},"users":[{"reverse":1,"id":"u"}]}],"reverse":2})",
       R"({"vnext":[{"users":[{"id":"u"}]}]})"},
      {"whole name only, any case", R"({"REVERSE":2,"reverses":3,"rev\u00e9rse":4})",
       R"({"reverses":3,"rev\u00e9rse":4})"},
      // The engine folds key case: a long s reads as "s" there, so it must not smuggle a section in.
      {"long s", R"({"rever\u017Fe":{"tag":"r"},"vnext":[{"REVER\u017FE":1}]})", R"({"vnext":[{}]})"},
  };
  run_cases(cases, [](json::Value& v) { xray::strip_reverse(v); });
}

// allowInsecure is removed whatever its value, false included, and however it or tlsSettings is
// capitalized. A section with a merely similar name, tlsSettingsX, is left alone.
TEST(StripInsecureTls, Cases) {
  // Compact xdns resolvers read name:type+address and are split into the object form. In the mixed
  // case a:a+x:53, a:aaaa+y:53 and c:cname+x:53 give names a and c, types 1, 28 and 5 in order of
  // appearance, and addresses x:53 and y:53, without repeats. With an unknown type word and a bare
  // name in the list, all of it stays as it was rather than being converted in part.
  const Case cases[] = {
      {"allowInsecure false goes too", R"({"tlsSettings":{"allowInsecure":false}})", R"({"tlsSettings":{}})"},
      // The engine reads keys ignoring case: no spelling may switch certificate checks off.
      {"any spelling goes", R"({"tlsSettings":{"AllowInsecure":true,"ALLOWIN\u017FECURE":true,"serverName":"a"}})",
       R"({"tlsSettings":{"serverName":"a"}})"},
      {"any spelling of the section", R"({"TLSSettings":{"allowInsecure":true},"tlsSettingsX":{"allowInsecure":true}})",
       R"({"TLSSettings":{},"tlsSettingsX":{"allowInsecure":true}})"},
      {"xdns compact resolvers",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"resolvers":["a:txt+1.1.1.1:53","b:TXT+1.1.1.1:53"]}}]}})",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"domains":[{"names":["a","b"],"types":[16]}],"resolvers":[{"addrs":["1.1.1.1:53"]}]}}]}})"},
      {"xdns object resolvers stay",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"resolvers":[{"addrs":["1.1.1.1:53"]}]}}]}})",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"resolvers":[{"addrs":["1.1.1.1:53"]}]}}]}})"},
      {"xdns unknown type words",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"resolvers":["a:mx+1.1.1.1:53","b"]}}]}})",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"resolvers":["a:mx+1.1.1.1:53","b"]}}]}})"},
      {"mixed xdns types",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"resolvers":["a:a+x:53","a:aaaa+y:53","c:cname+x:53"]}}]}})",
       R"({"finalmask":{"udp":[{"type":"xdns","settings":{"domains":[{"names":["a","c"],"types":[1,28,5]}],"resolvers":[{"addrs":["x:53","y:53"]}]}}]}})"},
  };
  run_cases(cases, [](json::Value& v) { xray::strip_insecure_tls(v); });
}

// Over TCP-based transports vless, vmess and trojan gain an idle time of 30 and an interval of 15;
// kcp and quic do not run over TCP and gain nothing. An interval already in the input, such as 5,
// blocks both values. A text sockopt is discarded and rebuilt, but a null one stays null.
TEST(NormalizeOutbound, Cases) {
  // A legacy fragment moves from settings to finalmask.tcp, with interval 10-20 renamed delay and
  // the null maxSplit left out. An existing tcp list, even an empty one, stops the move, and the
  // old section stays where it was. Wireguard peers without keepAlive get 25; a peer that is not
  // an object is passed over.
  const Case cases[] = {
      {"vless over ws gains keep-alive", R"({"protocol":"vless","streamSettings":{"network":"ws"}})",
       R"({"protocol":"vless","streamSettings":{"network":"ws","sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15}}})"},
      {"vless over kcp gains nothing", R"({"protocol":"vless","streamSettings":{"network":"kcp"}})",
       R"({"protocol":"vless","streamSettings":{"network":"kcp"}})"},
      {"vless over quic gains nothing", R"({"protocol":"vless","streamSettings":{"network":"quic"}})",
       R"({"protocol":"vless","streamSettings":{"network":"quic"}})"},
      {"no stream settings: the whole path", R"({"protocol":"trojan"})",
       R"({"protocol":"trojan","streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15}}})"},
      {"interval alone is kept", R"({"protocol":"vmess","streamSettings":{"sockopt":{"tcpKeepAliveInterval":5}}})",
       R"({"protocol":"vmess","streamSettings":{"sockopt":{"tcpKeepAliveInterval":5}}})"},
      {"text sockopt removed", R"({"protocol":"vless","streamSettings":{"sockopt":"x"}})",
       R"({"protocol":"vless","streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15}}})"},
      {"null sockopt blocks keep-alive", R"({"protocol":"vless","streamSettings":{"sockopt":null}})",
       R"({"protocol":"vless","streamSettings":{"sockopt":null}})"},
      {"hysteria never", R"({"protocol":"hysteria"})", R"({"protocol":"hysteria"})"},
      {"wireguard peers", R"({"protocol":"wireguard","settings":{"peers":[{"keepAlive":10},{"endpoint":"e:1"},3]}})",
       R"({"protocol":"wireguard","settings":{"peers":[{"keepAlive":10},{"endpoint":"e:1","keepAlive":25},3]}})"},
      {"legacy fragment",
       R"({"protocol":"freedom","settings":{"fragment":{"packets":"tlshello","length":"100-200","interval":"10-20","maxSplit":null}}})",
       R"({"protocol":"freedom","settings":{},"streamSettings":{"finalmask":{"tcp":[{"type":"fragment","settings":{"packets":"tlshello","length":"100-200","delay":"10-20"}}]}}})"},
      {"legacy fragment kept beside finalmask tcp",
       R"({"protocol":"freedom","settings":{"fragment":{"packets":"1-3"}},"streamSettings":{"finalmask":{"tcp":[]}}})",
       R"({"protocol":"freedom","settings":{"fragment":{"packets":"1-3"}},"streamSettings":{"finalmask":{"tcp":[]}}})"},
      {"legacy fragment not an object is dropped", R"({"protocol":"freedom","settings":{"fragment":"x"}})",
       R"({"protocol":"freedom","settings":{}})"},
      {"file options and reverse",
       R"({"protocol":"socks","settings":{"reverse":{},"servers":[]},"streamSettings":{"network":"kcp","tlsSettings":{"keyFile":"/k","allowInsecure":true}}})",
       R"({"protocol":"socks","settings":{"servers":[]},"streamSettings":{"network":"kcp","tlsSettings":{}}})"},
      {"not an object", R"([1])", R"([1])"},
  };
  // The pin map is empty, so where allowInsecure is removed no digest takes its place.
  run_cases(cases, [](json::Value& v) { xray::normalize_xray_outbound(v, {}); });
}

TEST(NormalizeOutbound, GivenPinReplacesAllowInsecure) {
  const std::string digest(64, 'a');
  // The main connection and the xhttp download go to different servers, so each has its own key,
  // made of serverName, address and port.
  const options::PinMap pins{{"b.example@203.0.113.5:8443", digest}, {"d.example@198.51.100.7:443", digest}};
  json::Value v = j(R"({"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.5","port":8443}]},
    "streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"b.example","allowInsecure":true},
      "xhttpSettings":{"downloadSettings":{"address":"198.51.100.7","port":443,"security":"tls",
        "tlsSettings":{"serverName":"d.example","allowInsecure":true}}}}})");
  xray::normalize_xray_outbound(v, pins);
  const json::Value& stream = v["streamSettings"];
  EXPECT_EQ(stream["tlsSettings"], j(R"({"serverName":"b.example","pinnedPeerCertSha256":")" + digest + "\"}"));
  EXPECT_EQ(stream["xhttpSettings"]["downloadSettings"]["tlsSettings"],
            j(R"({"serverName":"d.example","pinnedPeerCertSha256":")" + digest + "\"}"));
}

// The builder normalizes each outbound once, then sets its IP strategy; normalizing the result
// again must change nothing.
TEST(NormalizeOutbound, OnePassIsAFixedPoint) {
  const options::PinMap pins{{"b.example@203.0.113.5:8443", std::string(64, 'a')}};
  // Between them the inputs cover missing, text, null and list values where objects are expected,
  // along with the conversions that rewrite a section: fragment, xdns, pins and certificate files.
  const std::string_view inputs[] = {
      R"({"protocol":"trojan","settings":{"servers":[{"address":"a.example","port":1}]}})",
      R"({"protocol":"vless","settings":{"address":"a.example"},"streamSettings":{"sockopt":"x"}})",
      R"({"protocol":"vless","settings":{"address":"a.example"},"streamSettings":{"sockopt":null}})",
      R"({"protocol":"vless","settings":{"address":"a.example"},"streamSettings":[1]})",
      R"({"protocol":"wireguard","settings":{"peers":[{"endpoint":"e:1"},3]}})",
      R"({"protocol":"freedom","settings":{"fragment":{"packets":"tlshello","interval":"10-20"}}})",
      R"({"protocol":"freedom","settings":{"fragment":"x"},"streamSettings":"s"})",
      R"({"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.5","port":8443}]},
        "streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"b.example","allowInsecure":true},
          "xhttpSettings":{"downloadSettings":{"address":"d.example","sockopt":null,"security":"tls",
            "tlsSettings":{"allowInsecure":true,"keyFile":"/k"}}}}})",
      R"({"protocol":"vless","settings":{"address":"192.0.2.1","reverse":{}},"streamSettings":{"finalmask":{"udp":[
        {"type":"xdns","settings":{"resolvers":["a.example:A+192.0.2.53:53","b.example:txt+192.0.2.54:53"]}}]},
        "tlsSettings":{"certificates":[{"certificateFile":"/c"},{"Certificate":["x"],"keyFile":"/k"}]}}})",
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE(input);
    json::Value once = j(input);
    xray::normalize_xray_outbound(once, pins);
    // The strategy step may add to sockopt, so the second pass sees a value the first did not. The
    // null sockopt is the delicate one: whatever becomes of it here must not bring in keep-alive
    // values later.
    xray::apply_ip_strategy(once, options::IpMode::dual);
    json::Value twice = once;
    // allowInsecure is already gone by now, and the digest put in its place still has to survive.
    xray::normalize_xray_outbound(twice, pins);
    EXPECT_EQ(twice, once);
  }
}

// The xhttp download address is judged on its own. Spaces and brackets are ignored when deciding
// that [2001:db8::1] is an IP, yet the text is left as written. A null download sockopt is
// replaced by an object, while the number 7 stays. With penetrate set, the strategy goes into the
// main sockopt, even though the main address is an IP literal.
TEST(IpStrategy, Cases) {
  // In dual mode the main connection gets UseIPv4v6 when the protocol is a proxy, the address is a
  // host name, and neither a dialerProxy nor a strategy is set.
  const Case cases[] = {
      {"host name", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":1}]}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":1}]},"streamSettings":{"sockopt":{"domainStrategy":"UseIPv4v6"}}})"},
      {"ip literal", R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":1}]}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":1}]}})"},
      {"dialer proxy",
       R"({"protocol":"vless","settings":{"address":"a.example"},"streamSettings":{"sockopt":{"dialerProxy":"x"}}})",
       R"({"protocol":"vless","settings":{"address":"a.example"},"streamSettings":{"sockopt":{"dialerProxy":"x"}}})"},
      {"existing strategy",
       R"({"protocol":"vless","settings":{"address":"a.example"},"streamSettings":{"sockopt":{"domainStrategy":"AsIs"}}})",
       R"({"protocol":"vless","settings":{"address":"a.example"},"streamSettings":{"sockopt":{"domainStrategy":"AsIs"}}})"},
      {"not a proxy", R"({"protocol":"freedom","settings":{"address":"a.example"}})",
       R"({"protocol":"freedom","settings":{"address":"a.example"}})"},
      {"bracketed IPv6 download address",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":" [2001:db8::1] "}}}})",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":" [2001:db8::1] "}}}})"},
      {"download host name",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"xhttpSettings":{"extra":{"downloadSettings":{"address":"d.example","sockopt":null}}}}})",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"xhttpSettings":{"extra":{"downloadSettings":{"address":"d.example","sockopt":{"domainStrategy":"UseIPv4v6"}}}}}})"},
      {"download host name under penetrate",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"sockopt":{"penetrate":true},"xhttpSettings":{"downloadSettings":{"address":"d.example"}}}})",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"sockopt":{"penetrate":true,"domainStrategy":"UseIPv4v6"},"xhttpSettings":{"downloadSettings":{"address":"d.example"}}}})"},
      {"download sockopt not an object",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"d.example","sockopt":7}}}})",
       R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"d.example","sockopt":7}}}})"},
  };
  run_cases(cases, [](json::Value& v) { xray::apply_ip_strategy(v, options::IpMode::dual); });
}

TEST(IpStrategy, ForcedReplaces) {
  json::Value v = j(R"({"streamSettings":{"sockopt":{"domainStrategy":"AsIs"}}})");
  // The last argument forces the write, so AsIs is overwritten, whereas apply_ip_strategy keeps an
  // existing value. No protocol is needed at this level.
  xray::set_domain_strategy(v, "UseIPv6", true);
  EXPECT_EQ(v, j(R"({"streamSettings":{"sockopt":{"domainStrategy":"UseIPv6"}}})"));
  json::Value text = "x";
  // A text has no place for the nested sections and comes back unchanged.
  xray::set_domain_strategy(text, "UseIPv6", true);
  EXPECT_EQ(text, "x");
}

}  // namespace
