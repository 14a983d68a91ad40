/*
 * Checks the two escaping functions on their own, then the offline page that is built with them,
 * then the embedded page script. The page tests cut a piece out of the finished page with
 * between() and compare it with the escaped form written out by hand, so they depend on the exact
 * tags and line ends of the template. The script test looks only for known marks and their order.
 */
#include "scripts/page_scripts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelto::scripts {
namespace {

// The "&" matters: in the page script it must stay as it is, where the same character in the title
// becomes an entity.
constexpr std::string_view kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

// The text between `open` and the next `close` after it, or "" when absent.
std::string between(std::string_view text, std::string_view open, std::string_view close) {
  // Searches for the closing text only behind the opening one, so an earlier match does not count.
  // An absent piece and an empty one both give "".
  const size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  const size_t b = text.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(a + open.size(), b - a - open.size()));
}

// An existing "&amp;" becomes "&amp;amp;", so the page shows exactly the characters that were
// passed in. Escaping "&" after the others would damage the entities just written, turning "&lt;"
// into "&amp;lt;".
TEST(HtmlEscape, EscapesAmpersandFirstAndKeepsTheSingleQuote) {
  EXPECT_EQ(html_escape(""), "");
  EXPECT_EQ(html_escape("plain رله"), "plain رله");
  EXPECT_EQ(html_escape(R"(<a href="x">&amp;</a> 'q')"),
            R"(&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt; 'q')");
  EXPECT_EQ(html_escape("&&<<>>\"\""), "&amp;&amp;&lt;&lt;&gt;&gt;&quot;&quot;");
}

TEST(ScriptStringLiteral, UsesJsonEscapesAndHidesTheLessThanSign) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The row with a NUL gives its length of 3, because a view made from the bare literal would end
  // before the first byte. Of the script tags only "<" is escaped: that is enough to keep
  // "</script>" and "<!--" from appearing, so "/" and ">" stay.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"</script><!--", R"("\u003c/script>\u003c!--")"},
      {"a/b'c>", R"("a/b'c>")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"رلهٔ 📡", "\"رلهٔ 📡\""},
      {"https://h/?a=1&b='2'", R"("https://h/?a=1&b='2'")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(script_string_literal(c.in), c.out) << c.in;
  }
}

// A sequence here is the longest run of bytes that could still begin a valid character. E2 82 is a
// good start cut short, so it gives one U+FFFD. In E0 80 AF the 80 may not follow E0, so each of
// the three bytes is an error of its own. The last two rows matter most: a "<" or a quote after a
// broken start must still be seen and escaped, or it would end the script or the string.
TEST(ScriptStringLiteral, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "\"a\uFFFDb\""},                                      // byte that never starts a sequence
      {"\x80", "\"\uFFFD\""},                                // lone continuation byte
      {"\xc0\xaf", "\"\uFFFD\uFFFD\""},                      // overlong "/"
      {"\xe0\x80\xaf", "\"\uFFFD\uFFFD\uFFFD\""},            // overlong, three bytes
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // beyond U+10FFFF
      {"\xe2\x82", "\"\uFFFD\""},                            // truncated at the end
      {"\xe2\x82<", "\"\uFFFD\\u003c\""},                    // truncated: the next character survives
      {"\xf0\x9f\x93\"", "\"\uFFFD\\\"\""},                  // a quote inside a broken sequence stays escaped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(script_string_literal(c.in), c.out);
  }
}

// Walks the page from front to back, so a missing, added or moved piece fails at its place. A
// change to the template must be made in this list too.
TEST(OfflinePage, HasTheFixedMarkupInOrder) {
  const std::string page = build_offline_page("Amber Tide Relay", kStart, 6);
  const std::string_view fixed_markup[] = {
      "<!doctype html>",
      "<html lang=\"fa\" dir=\"rtl\">",
      "<head>",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
      "<title>Amber Tide Relay</title>",
      "<style>",
      R"(html,body{margin:0;height:100%;background:#0b1220;color:#e6edf6;font-family:Vazirmatn,"Segoe UI",Tahoma,sans-serif})",
      "main{min-height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:"
      "14px;"
      "padding:24px;text-align:center}",
      "h1{font-size:22px;margin:0} p{margin:0;color:#9fb0c8;line-height:1.9;max-width:520px} "
      ".en{direction:ltr;font-size:13px;color:#7f8ea6}",
      "button{margin-top:8px;padding:10px 26px;border-radius:12px;border:0;background:#2f8f5b;color:#fff;"
      "font-size:15px;cursor:pointer}",
      "small{color:#56657d;direction:ltr}",
      "</style>",
      "</head>",
      "<body>",
      "<main>",
      "<div style=\"font-size:44px\">\U0001F4E1</div>",
      "<h1>Amber Tide Relay</h1>",
      "<p>به کارسازِ پلتو دسترسی نیست. پیوندِ اینترنت را بررسی کنید؛ هر ده ثانیه خودمان دوباره میکوشیم.</p>",
      "<p class=\"en\">The Pelto server cannot be reached. Check the internet connection — we retry every 10 "
      "seconds.</p>",
      "<button id=\"r\">دوباره بکوش · Retry</button>",
      "<small>کدِ خطا · error 6</small>",
      "</main>",
      "<script>",
      "var U=\"https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11\";",
      "function go(){location.replace(U);}",
      "document.getElementById('r').onclick=go;setInterval(go,10000);",
      "</script>",
      "</body>",
      "</html>",
  };
  // Line breaks between the elements carry no meaning; everything else is fixed.
  std::string rest = page;
  for (const std::string_view fixed : fixed_markup) {
    // Has to stop the test: erasing the length of a piece that did not match would shift all the
    // later comparisons. The message shows only the next 120 bytes.
    ASSERT_TRUE(rest.starts_with(fixed)) << "expected: " << fixed << "\nfound: " << rest.substr(0, 120);
    rest.erase(0, fixed.size());
    while (!rest.empty() && rest.front() == '\n') rest.erase(0, 1);
  }
  // Nothing may follow the last piece.
  EXPECT_EQ(rest, "");
  // No marker is left unfilled. This holds for these plain values; a title may itself contain
  // braces, as a later test shows.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

// The title goes into two places, and both must carry the escaped form. Quotes are escaped even
// though neither place is an attribute, and Persian text passes through unchanged.
TEST(OfflinePage, ShowsTheTitleLiterally) {
  const std::string page = build_offline_page(R"(A <b> & "C" 'd')", kStart, 0);
  const std::string escaped = R"(A &lt;b&gt; &amp; &quot;C&quot; 'd')";
  EXPECT_EQ(between(page, "<title>", "</title>"), escaped);
  EXPECT_EQ(between(page, "<h1>", "</h1>"), escaped);

  const std::string persian = build_offline_page("رلهٔ موجِ کهربا", kStart, 0);
  EXPECT_EQ(between(persian, "<h1>", "</h1>"), "رلهٔ موجِ کهربا");
}

TEST(OfflinePage, WritesTheStatusAsASignedNumber) {
  EXPECT_EQ(between(build_offline_page("t", kStart, 0), "<small>", "</small>"), "کدِ خطا · error 0");
  EXPECT_EQ(between(build_offline_page("t", kStart, 13), "<small>", "</small>"), "کدِ خطا · error 13");
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, so the
  // minus sign would be applied to a wider type.
  EXPECT_EQ(between(build_offline_page("t", kStart, -2147483647 - 1), "<small>", "</small>"),
            "کدِ خطا · error -2147483648");
}

TEST(OfflinePage, RetriesExactlyTheStartAddress) {
  struct Case {
    std::string_view start;
    std::string_view literal;
  };
  const Case cases[] = {
      {kStart, "\"https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11\""},
      {"https://h/?q=\"x\"&r='y'", R"("https://h/?q=\"x\"&r='y'")"},
      {"https://h/</script><script>alert(1)</script>",
       R"("https://h/\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
      {"https://h/a\\b\nc", R"("https://h/a\\b\nc")"},
      {"https://h/\xff\xfe", "\"https://h/\uFFFD\uFFFD\""},
  };
  for (const Case& c : cases) {
    const std::string page = build_offline_page("t", c.start, 12);
    // The literal ends at the first ";" followed by a line break. The address cannot bring that
    // pair itself, since its line breaks are written as \n escapes.
    EXPECT_EQ(between(page, "var U=", ";\n"), c.literal) << c.start;
    // The address can never end the script element early.
    const std::string script = between(page, "<script>", "</html>");
    // The first and the last closing tag are the same one, so the address has added none. The row
    // with "</script>" in it would otherwise bring a second.
    EXPECT_EQ(script.find("</script>"), script.rfind("</script>")) << c.start;
  }
}

// The title is filled in before the address and contains the address's marker. Replacing the
// markers one after another over the whole page would put the address into the title; here both
// values come out as they were given.
TEST(OfflinePage, FillsEachHoleOnceEvenWhenAValueLooksLikeAHole) {
  const std::string page = build_offline_page("{{retry_address}} {{title}}", "https://h/{{error_line}}", 1);
  EXPECT_EQ(between(page, "<title>", "</title>"), "{{retry_address}} {{title}}");
  EXPECT_EQ(between(page, "var U=", ";\n"), "\"https://h/{{error_line}}\"");
  EXPECT_EQ(between(page, "<small>", "</small>"), "کدِ خطا · error 1");
}

// C3 opens a two-byte character that never comes, so it becomes one U+FFFD and the page stays
// valid UTF-8.
TEST(OfflinePage, KeepsAnIllFormedTitleValidText) {
  const std::string page = build_offline_page("a\xc3", kStart, 0);
  EXPECT_EQ(between(page, "<h1>", "</h1>"), "a\uFFFD");
}

TEST(AppScript, HoldsTheSectionsInOrderWithTheDomainFilledIn) {
  const std::string_view script = app_script();
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.find("@PELTO_DOMAIN@"), std::string_view::npos);
  // The domain is a macro that holds a string literal, joined with its neighbours at compile time,
  // so it must match the one the script was built with.
  EXPECT_NE(script.find("var PLATFORM_DOMAIN = \"" PELTO_TEST_DOMAIN "\";"), std::string_view::npos);
  // Each section is found by a text that stands in it. These texts must stay in the script for the
  // order to be checked.
  const size_t speech = script.find("window.__PELTO_DESKTOP_BRIDGE_INSTALLED__ = true");
  const size_t guard = script.find("window.__PL_SCOPE_GUARD__ = true");
  const size_t install = script.find("Section 3 of the page script");
  ASSERT_NE(speech, std::string_view::npos);
  ASSERT_NE(guard, std::string_view::npos);
  ASSERT_NE(install, std::string_view::npos);
  EXPECT_LT(speech, guard);
  EXPECT_LT(guard, install);
  // The install bridge checks download addresses against the same domain.
  const std::string_view domain = "var PLATFORM_DOMAIN = \"" PELTO_TEST_DOMAIN "\";";
  // The search starts at the install section, so the same line in an earlier section does not
  // count.
  EXPECT_GT(script.find(domain, install), install);
  EXPECT_NE(script.find("peltoLumvarReply", install), std::string_view::npos);
}

}  // namespace
}  // namespace pelto::scripts
