/*
 * Parses texts with Url::parse and checks what the resulting Url gives back: its serialised form,
 * its components, its origin or a refusal. Tables of Case go through expect_hrefs, which also
 * reads each result a second time; tables with more expected fields have their own loops. The host
 * rules are checked once through whole URLs and once through normalize_host alone. The last part
 * measures the resident memory of the ICU libraries around a run of parses, in a child process,
 * because that measure is only useful before anything there has used ICU.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "shown_bytes.hpp"

namespace pelto {
namespace {

using namespace std::string_view_literals;

using pelto::testing::shown;

// One table row. The input is a string_view so that a row written with the sv suffix can hold a
// NUL; a view made from a plain literal would stop at the first one.
struct Case {
  std::string_view input;
  const char* href;  // nullptr: the input is no URL
};

// Each input as the URL Standard's parser and serialiser give it, and read back.
void expect_hrefs(const Case* begin, const Case* end) {
  // The ASSERT macros below return from this helper at the first input that should parse and does
  // not, so the later rows of that table go unchecked. The calling test still runs on after the
  // call.
  for (const Case* c = begin; c != end; ++c) {
    const auto url = Url::parse(c->input);
    // A refused input has no Url to look into, hence the continue. The message may call
    // serialize() because gtest evaluates the streamed part only when the expectation fails, and
    // then there is a value.
    if (!c->href) {
      EXPECT_FALSE(url) << shown(c->input) << " reads as " << url->serialize();
      continue;
    }
    ASSERT_TRUE(url) << shown(c->input) << ": " << url.error();
    EXPECT_EQ(url->serialize(), c->href) << shown(c->input);
    // The serialised form must be a fixed point: parsing it again gives the same text. This
    // catches output that would be read as another URL, such as a path that turns into a host.
    const auto again = Url::parse(url->serialize());
    ASSERT_TRUE(again) << c->href;
    EXPECT_EQ(again->serialize(), c->href);
  }
}

// The last part fills all the bytes that the parts before it leave over: in 192.168.257 two bytes
// are left, and 257 is 1 * 256 + 1, so the address ends in 1.1. A leading 0x means hexadecimal and
// a leading 0 octal, so 0300 is 192 and 0250 is 168. Once the last label is a number, the host
// must be a valid address or the URL is refused: 08 has no octal reading, and 4294967296 is one
// more than four bytes hold.
TEST(Url, ReadsIpv4AddressesInEveryNumberForm) {
  // Some literals are split in two because a hex escape takes every hex digit that follows it:
  // "\x97f" would be a single escape, not a byte and an "f". Keep the split when editing such rows
  // here and in the tables below.
  const Case cases[] = {
      {"http://0xffffffff/", "http://255.255.255.255/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.01/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.0x/", "http://1.0.0.0/"},
      // Decoded and mapped first, then read as a number.
      {"http://%30x7f.1/", "http://127.0.0.1/"},
      {"http://\xEF\xBC\x90x\xEF\xBC\x97"
       "f.1/",
       "http://127.0.0.1/"},
      {"file://1.2.3/x", "file://1.2.0.3/x"},
      // The last label decides: no number, no address.
      {"http://0X1G/", "http://0x1g/"},
      {"http://1.2.3.4../", "http://1.2.3.4../"},
      {"http://192.168.0.257/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://foo.0x4/", nullptr},
      {"http://a.1.2/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://0xffffffff1/", nullptr},
      {"http://999999999999999999999999/", nullptr},
      {"http://08/", nullptr},
      {"http://09.1/", nullptr},
      {"http://1..2/", nullptr},
      // Other schemes keep their host as written.
      {"sc://0xffffffff/", "sc://0xffffffff/"},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

TEST(Url, ReadsIpv6AddressesAndCompressesThem) {
  const Case cases[] = {
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[0000:0:0:0:0:0:0:0]/", "http://[::]/"},
      // The first longest run of zeros, and never a single zero.
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
      {"http://[1:0:3:4:5:6:7:8]/", "http://[1:0:3:4:5:6:7:8]/"},
      {"http://[FFFF:00AB::]:8080/", "http://[ffff:ab::]:8080/"},
      {"sc://[::1]/", "sc://[::1]/"},
      {"http://[1::1::1]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1:2:3]/", nullptr},
      {"http://[1:2:3:]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[1:1:1:1:1:1:1:127.0.0.1]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::1.2.3.4.5]/", nullptr},
      {"http://[::01.2.3.4]/", nullptr},
      {"http://[::256.0.0.1]/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::1]x/", nullptr},
      {"https://[::\x05%40]4:]]", nullptr},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

// The host is percent-decoded, then mapped, and only then checked for forbidden characters. So %2E
// works as a full stop and %23 is refused. Fullwidth "%41" maps to a plain "%41", which is not
// decoded a second time, and its "%" is refused. A soft hyphen maps to nothing: it vanishes from
// a.com, but alone it leaves an empty host, which is an error.
TEST(Url, MapsDomainsWithUts46AsTheStandardSetsIt) {
  const Case cases[] = {
      {"HTTPS://App.Pelto.IO:8443/App/x?q=A#F", "https://app.pelto.io:8443/App/x?q=A#F"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      // Nontransitional: "\xC3\x9F" stays; full stops map; trailing dots stay.
      {"https://fa\xC3\x9F.example/", "https://xn--fa-hia.example/"},
      {"https://\xEF\xBD\x81pp\xE3\x80\x82pelto\xEF\xBC\x8Eio\xE3\x80\x82/", "https://app.pelto.io./"},
      {"https://APP.PELTO.IO./", "https://app.pelto.io./"},
      {"http://./", "http://./"},
      {"https://app%2Epelto.io/", "https://app.pelto.io/"},
      {"http://ex%41mple/", "http://example/"},
      {"http://a%C3%BC"
       "b/",
       "http://xn--ab-xka/"},
      {"http://a\xC2\xAD.com/", "http://a.com/"},
      {"http://xn--ls8h/", "http://xn--ls8h/"},
      {"http://-a-.ab--c/", "http://-a-.ab--c/"},
      // Forbidden once decoded or mapped, empty, joiners out of place, bad Punycode.
      {"http://exa%23mple/", nullptr},
      {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91/", nullptr},
      {"http://%C2%AD/", nullptr},
      {"https://a\xE2\x80\x8D.example/", nullptr},
      {"http://xn--a.com/", nullptr},
      {"http://xn--/", nullptr},
      {"http://a%FF/", nullptr},
      {"wss://h.exam\x14ple/s", nullptr},
      {"https://h.exam%7Fple/", nullptr},
      {"http://exa mple/", nullptr},
      // UTS #46 refuses these; Node 20's parser takes them (its bidi check is partial,
      // and it takes Punycode of ASCII text).
      {"http://1\xD7\x90/", nullptr},
      {"http://1.xn--mgba3a/", nullptr},
      {"http://xn--ab-/", nullptr},
      // A ";" ends no host.
      {"https://app.pelto.io;.other.example/x", "https://app.pelto.io;.other.example/x"},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

// Without a special scheme the host is not decoded, lowercased or mapped. Controls and non-ASCII
// bytes are percent-encoded, so 0x01 becomes %01, and forbidden characters still refuse the URL.
// The host may be empty, but not together with a user part or a port.
TEST(Url, KeepsTheHostsOfOtherSchemesAsWritten) {
  const Case cases[] = {
      {"sc://fa\xC3\x9F.ExAmPlE/", "sc://fa%C3%9F.ExAmPlE/"},
      {"non-special://H%4fSt/", "non-special://H%4fSt/"},
      {"sc://%/", "sc://%/"},
      {"sc://a\x01"
       "b\x7F/",
       "sc://a%01b%7F/"},
      {"tiko://h.example;8080/x", "tiko://h.example;8080/x"},
      {"sc:///x", "sc:///x"},
      {"sc://", "sc://"},
      {"sc://@/", nullptr},
      {"sc://:12/", nullptr},
      {"sc://u@/", nullptr},
      {"sc://a b/", nullptr},
      {"sc://a^b/", nullptr},
      {"sc://a[b/", nullptr},
      {"sc://a\\b/", nullptr},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

// The same character can come out differently by component: "`" is encoded in the user part, the
// path and the fragment but stays in the query. Existing escapes are never encoded again, so a
// second parse changes nothing.
TEST(Url, EncodesEachComponentWithItsOwnSet) {
  // In the last row the bytes EF BD 80 would form the single character U+FF40 if the tab were
  // removed before decoding. Decoded first, they are a truncated sequence and a lone continuation
  // byte, so two U+FFFD.
  const Case cases[] = {
      // Escapes stay as written; a stray "%" stays.
      {"http://h/foo%41%7a", "http://h/foo%41%7a"},
      {"http://h/foo%2Ehtml", "http://h/foo%2Ehtml"},
      {"https://h.example/100%/%zz?%#%", "https://h.example/100%/%zz?%#%"},
      {"htt:///%a%41x", "htt:///%a%41x"},
      // The user part.
      {"http://&a:foo(b]c@d:2/", "http://&a:foo(b%5Dc@d:2/"},
      {"https://@@@example", "https://%40%40@example/"},
      {"http://a b:c;d=[]^|`{}@h/", "http://a%20b:c%3Bd%3D%5B%5D%5E%7C%60%7B%7D@h/"},
      {"sc://a\\b@h/", "sc://a%5Cb@h/"},
      // The path: "^" and "|" stay (Node 20; the Standard encodes "^" since 2025).
      {"http://h/a b\"<>`{}^|", "http://h/a%20b%22%3C%3E%60%7B%7D^|"},
      // The query: "'" only for special schemes; "`" stays.
      {"http://host/?'", "http://host/?%27"},
      {"sc://host/?'", "sc://host/?'"},
      {"http://h/?a b\"<>`", "http://h/?a%20b%22%3C%3E`"},
      // The fragment.
      {"http://h/#a b\"<>`'#", "http://h/#a%20b%22%3C%3E%60'#"},
      // Controls, NUL and non-ASCII everywhere; ill-formed UTF-8 as U+FFFD.
      {"http://h/a\0b?c\0d#e\0f"sv, "http://h/a%00b?c%00d#e%00f"},
      {"https://h.example/a b\x01?c d#e\x7F f", "https://h.example/a%20b%01?c%20d#e%7F%20f"},
      {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/\xFF\xC3", "http://h/%EF%BF%BD%EF%BF%BD"},
      // Decoded before tabs go: a tab inside a sequence leaves two ill-formed ones.
      {"sc://h/\xEF\xBD\t\x80", "sc://h/%EF%BF%BD%EF%BF%BD"},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

// The last "@" ends the user part and the first ":" in it starts the password. So a@b@h has the
// user a%40b, and a:b:c gives "a" and "b%3Ac". An empty password loses its ":" in the output, and
// when both are empty the "@" goes too.
TEST(Url, SplitsTheUserPart) {
  const struct {
    std::string_view input;
    std::string_view username;
    std::string_view password;
    const char* href;
  } cases[] = {
      {"http://:b@www.example.com/", "", "b", "http://:b@www.example.com/"},
      {"http://a:@h/", "a", "", "http://a@h/"},
      {"http://:@h/", "", "", "http://h/"},
      {"http://@h/", "", "", "http://h/"},
      {"http://a@b@h/", "a%40b", "", "http://a%40b@h/"},
      {"http://a:b:c@h/", "a", "b%3Ac", "http://a:b%3Ac@h/"},
      {"http://&a:foo(b]c@d:2/", "&a", "foo(b%5Dc", "http://&a:foo(b%5Dc@d:2/"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    // The accessors give the percent-encoded form, the same text that stands in the serialised
    // URL.
    EXPECT_EQ(url->username(), c.username) << c.input;
    EXPECT_EQ(url->password(), c.password) << c.input;
    EXPECT_EQ(url->serialize(), c.href) << c.input;
  }
  // A file URL has no user part, and no URL has one without a host.
  EXPECT_FALSE(Url::parse("file://u@h/"));
  // The "@" ends the user part and nothing follows it, so the host is empty, which https does not
  // allow.
  EXPECT_FALSE(Url::parse("https://user:pass@"));
}

// A port equal to the default of its scheme is dropped, so 443 goes for https and stays for http.
// Digits are read as decimal whatever zeros lead them: 0080 is 80. An empty port counts as none,
// 65535 is the largest, and a scheme without a default keeps its port, as sc does with 80.
TEST(Url, ReadsPortsAgainstTheSchemesDefault) {
  const Case cases[] = {
      {"https://app.pelto.io:443", "https://app.pelto.io/"},
      {"http://h:0080/", "http://h/"},
      {"https://h:000000000000000000443/", "https://h/"},
      {"ws://h:80", "ws://h/"},
      {"wss://h:443", "wss://h/"},
      {"ftp://h:21", "ftp://h/"},
      {"http://h:443/", "http://h:443/"},
      {"http://h:0/", "http://h:0/"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:/", "http://h/"},
      {"sc://h:80/", "sc://h:80/"},
      {"sc://u:p@h:/", "sc://u:p@h/"},
      {"http://h:65536/", nullptr},
      {"http://h:8a/", nullptr},
      {"http://h:-1/", nullptr},
      {"file://h:80/", nullptr},
      {"https://:443", nullptr},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
  // The serialised text cannot tell whether a default port was stored or only left out when
  // writing, so port() is asked directly.
  auto url = Url::parse("https://app.pelto.io:8443/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port(), 8443);
  // A default port is not stored at all: the result is empty, not 443.
  EXPECT_FALSE(Url::parse("https://app.pelto.io:443/")->port());
}

// A single dot segment is dropped and a double one also removes the segment before it: /a/./b/../c
// loses the dot, then b, and leaves /a/c. %2e counts as a dot in either case. At the root there is
// nothing to remove, so ".." has no further effect, and a dot segment at the end leaves a trailing
// slash.
TEST(Url, ResolvesDotSegments) {
  // In the row s:/..//h.example/a the ".." removes nothing and leaves the path //h.example/a.
  // Written straight after "s:", h.example would be read back as the host, so "/." goes in front.
  const Case cases[] = {
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e%2E/b/%2e", "http://h/b/"},
      {"http://h/a/.%2e", "http://h/"},
      {"http://h/...", "http://h/..."},
      {"http://h/..", "http://h/"},
      {"https://h/.x/../y", "https://h/y"},
      // Node 20 keeps the dot segments after ".x", and drops the empty segment that
      // ".." leaves at the root of another scheme; the Standard does neither.
      {"https://h//.x/./", "https://h//.x/"},
      {"sc://h/a/.x/../b", "sc://h/a/b"},
      {"sc://h/..", "sc://h/"},
      {"sc:/..", "sc:/"},
      {"sc:///..", "sc:///"},
      // A path that would read back as a host gets "/.".
      {"s:/..//h.example/a", "s:/.//h.example/a"},
      {"sc:/.//", "sc:/.//"},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

// For special schemes the number of slashes after the colon does not matter, and a backslash
// counts as a slash up to the query. From the "?" on it is plain text, and for other schemes it is
// plain text everywhere.
TEST(Url, ReadsSpecialSchemesWithTheStandardsLeniency) {
  const Case cases[] = {
      {"https:app.pelto.io/x", "https://app.pelto.io/x"},
      {"https:/app.pelto.io/x", "https://app.pelto.io/x"},
      {"https:///app.pelto.io/x", "https://app.pelto.io/x"},
      {"https:\\\\app.pelto.io\\x\\y?q=\\#\\", "https://app.pelto.io/x/y?q=\\#\\"},
      {"https://app.pelto.io\\x", "https://app.pelto.io/x"},
      {"http:/\\/\\h/", "http://h/"},
      {"sc://h/a\\b?x\\y", "sc://h/a\\b?x\\y"},
      // Tabs and line breaks go anywhere, C0 controls and spaces at both ends.
      {"ht\ttps://app.pel\nto.io/a\rb", "https://app.pelto.io/ab"},
      {" \x01https://h/ \0"sv, "https://h/"},
      {"htt\fps://h.example/", nullptr},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

// A file URL always has a host, which may be empty, and localhost is turned into the empty one. A
// letter followed by ":" or "|" as a whole segment is a drive letter, written with ":", and it
// belongs to the path even where a host would stand. In file:a:1/.. the segment a:1 is longer than
// that, so ".." removes it.
TEST(Url, ReadsFileUrls) {
  const Case cases[] = {
      {"file:", "file:///"},
      {"file:?x", "file:///?x"},
      {"file://localhost/x", "file:///x"},
      {"FILE://H/", "file://h/"},
      {"file:\\\\h\\x", "file://h/x"},
      {"file://C:/x", "file:///C:/x"},
      {"file:C|/x", "file:///C:/x"},
      {"file://C|", "file:///C:"},
      {"file://host/C|/x", "file://host/C:/x"},
      // ".." stops at a drive letter, and only at one.
      {"file:///C:/../..", "file:///C:/"},
      {"file:/C|/../..", "file:///C:/"},
      {"file:a:1/..", "file:///"},
      {"file://xn--/x", nullptr},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
}

// When no slash follows the scheme, the path is one opaque text: no segments, no dot handling, no
// encoding of spaces. Only controls and non-ASCII are encoded. Tabs still go, as do spaces at the
// very end of the input.
TEST(Url, KeepsOpaquePathsAsWritten) {
  const Case cases[] = {
      {"a:\t foo.com", "a: foo.com"},
      {"a: foo ?x", "a: foo ?x"},
      {"a: foo  ", "a: foo"},
      {"about:blank", "about:blank"},
      {"mailto:a@b", "mailto:a@b"},
      {"data:text/html,<b> x</b>", "data:text/html,<b> x</b>"},
      {"a:\x01\xC3\xA9", "a:%01%C3%A9"},
      {"sc:a\\b/../c", "sc:a\\b/../c"},
  };
  expect_hrefs(std::begin(cases), std::end(cases));
  const auto url = Url::parse("about:blank");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_opaque_path());
  EXPECT_FALSE(url->host());
  EXPECT_EQ(url->path(), "blank");
}

// There is no base URL to resolve against, so a text without a scheme is refused. The other rows
// have a scheme that does not start with a letter or holds a space, a special scheme without a
// host, a byte order mark, which is not trimmed as leading spaces are, or a NUL in the host.
TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const std::string_view text :
       {""sv, "httpfoo"sv, "/app/amber-tide-relay"sv, "https://"sv, "https:"sv, "https:///"sv, "://x"sv,
        "1a:b"sv, "a b:c"sv, "\xEF\xBB\xBFhttps://h/"sv, "https://#x"sv, "http://a\0b/"sv}) {
    EXPECT_FALSE(Url::parse(text)) << shown(text);
  }
}

TEST(Url, GivesTheComponents) {
  auto url = Url::parse("HTTPS://U:P@App.Pelto.IO:8443/App/x?q=A#F");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  // Scheme and host come back in lower case, while the user part, path, query and fragment keep
  // the case they were written in.
  EXPECT_EQ(url->userinfo(), "U:P");
  EXPECT_EQ(url->host(), "app.pelto.io");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/App/x");
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->query(), "q=A");
  EXPECT_EQ(url->fragment(), "F");
  // An empty query or fragment is there, unlike a missing one.
  auto empty = Url::parse("sc://h?#");
  ASSERT_TRUE(empty);
  // The path may be empty for this scheme; a special scheme would have "/" here.
  EXPECT_EQ(empty->path(), "");
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_FALSE(Url::parse("sc://h")->query());
  // A file URL has an empty host, whereas sc:/x, with its single slash, has none. Code that asks
  // for the host must keep the two apart.
  EXPECT_EQ(Url::parse("file:///x")->host(), "");
  EXPECT_FALSE(Url::parse("sc:/x")->host());
}

// The origin is scheme, host and any port that is not the default, without user part or path.
// Schemes with no such origin give the text "null". A blob URL takes the origin of the URL in its
// path, here from an https one; a file or sc URL inside it, or a text that is no URL, gives
// "null".
TEST(Url, GivesTheOrigin) {
  const struct {
    std::string_view input;
    const char* origin;
  } cases[] = {
      {"HTTPS://App.Pelto.IO:8443/x", "https://app.pelto.io:8443"},
      {"https://app.pelto.io:443/x", "https://app.pelto.io"},
      {"ws://[::1]:81/", "ws://[::1]:81"},
      {"file:///x", "null"},
      {"sc://h/", "null"},
      {"about:blank", "null"},
      {"blob:https://a.example:443/x", "https://a.example"},
      {"blob:file:///x", "null"},
      {"blob:sc://h/", "null"},
      {"blob:x", "null"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

// The same host rules without a URL around them. Names are mapped, addresses get their canonical
// form, and a refused host gives no value. An empty input is not a failure but gives the empty
// text.
TEST(Url, NormalisesHostsAsTheHostParserDoes) {
  EXPECT_EQ(normalize_host(""), "");
  EXPECT_EQ(normalize_host("App.Pelto.IO"), "app.pelto.io");
  EXPECT_EQ(normalize_host("0x7f.1"), "127.0.0.1");
  EXPECT_EQ(normalize_host("[0:0::1]"), "[::1]");
  EXPECT_EQ(normalize_host("B\xC3\xBC"
                           "cher"),
            "xn--bcher-kva");
  EXPECT_FALSE(normalize_host("a b"));
  EXPECT_FALSE(normalize_host("1.2.3.256"));
  EXPECT_FALSE(normalize_host("[::1"));
}

// The resident size of this process's mappings of ICU's libraries, in KiB: what
// ICU has paged in for it.
long icu_resident_kib() {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool icu = false;
  long total = 0;
  while (std::getline(maps, line)) {
    // Each mapping starts with a head line such as "7f00-7f10 r--p ...", with a dash inside its
    // first word. The field lines after it, such as "Rss:   12 kB", have none before the first
    // space, and find() then gives npos or a later position, so they do not count as heads.
    const std::size_t space = line.find(' ');
    const bool head = space != std::string::npos && line.find('-') < space;
    if (head) {
      // The flag holds for all the field lines up to the next head line, so it must be set anew at
      // each head, also to false.
      icu = line.find("/libicu") != std::string::npos;
    } else if (icu && line.starts_with("Rss:")) {
      // Skips the four characters of "Rss:"; strtol passes over the blanks and stops before "kB".
      total += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return total;
}

// Exits with 0 when reading the texts paged in ICU exactly when `expect_icu` says.
[[noreturn]] void parse_and_exit(std::initializer_list<std::string_view> texts, bool expect_icu) {
  // Must be read before the first parse, since pages once touched usually stay resident and would
  // hide the difference.
  const long before = icu_resident_kib();
  for (const auto text : texts) {
    // A code of its own, so that a refused text is not mistaken for a wrong measurement.
    if (!Url::parse(text)) std::exit(3);
  }
  const long after = icu_resident_kib();
  std::fprintf(stderr, "ICU resident: %ld KiB before, %ld KiB after\n", before, after);
  // A first reading of 0 means that no ICU mapping was found, so nothing could be measured and the
  // check fails. With 200 KiB before and after, the growth is false, which matches expect_icu ==
  // false and exits with 0.
  std::exit(before > 0 && (after > before) == expect_icu ? 0 : 1);
}

// The first list covers IPv4 and IPv6 hosts, a file URL and an opaque path, and has non-ASCII text
// only where no domain mapping applies: in the host of another scheme, and in a path, query and
// fragment. The second run needs the mapping for its one host.
TEST(UrlDeathTest, AsciiHostsNeverPageInIcu) {
  // In this style the child starts the test program afresh and runs only this test, instead of
  // forking the parent with whatever pages the earlier tests have touched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own, which has not used ICU before.
  EXPECT_EXIT(parse_and_exit({"https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11",
                              "https://Deep.Sub.Pelto.Test:8443/app/page?x=1#f", "http://0x7f.1/",
                              "http://[::ffff:1.2.3.4]/", "sc://fa\xC3\x9F.example/\xC3\xA9?\xC3\xA9#\xFF",
                              "file:///C:/x", "about:blank"},
                             false),
              ::testing::ExitedWithCode(0), "");
  // The measure sees ICU at work.
  EXPECT_EXIT(parse_and_exit({"https://B\xC3\xBC"
                              "cher.example/"},
                             true),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelto
