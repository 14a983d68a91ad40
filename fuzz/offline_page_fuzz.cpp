// The offline page's holes. Input (read with FuzzedDataProvider): the web error
// status from the last four bytes, the title as a backslash-ended text, the start
// address as the rest. The page is the template with each hole filled: the text
// between the holes is the template's own, the HTML holes hold no raw "<", ">" or
// double quote and only the four entities, and unescape to the title (its ill-formed
// UTF-8 as U+FFFD) and to the error line; the script hole is one JSON string literal
// without "<" (so it can never close the script element or open a comment) and
// without raw line or paragraph separators, whose value is the start address.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "pelto/embedded/offline_page.hpp"
#include "scripts/page_scripts.hpp"
#include "unicode_reference.hpp"

namespace {

using pelto::fuzz::shown;

struct Template {
  std::vector<std::string> pieces;  // the text around the holes, one more than names
  std::vector<std::string> names;
};

const Template& page_template() {
  static const Template parsed = [] {
    const auto bytes = pelto::embedded::offline_page;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Template t;
    std::size_t pos = 0;
    for (std::size_t open = text.find("{{"); open != std::string_view::npos; open = text.find("{{", pos)) {
      const std::size_t close = text.find("}}", open);
      t.pieces.emplace_back(text.substr(pos, open - pos));
      t.names.emplace_back(text.substr(open + 2, close - open - 2));
      pos = close + 2;
    }
    t.pieces.emplace_back(text.substr(pos));
    return t;
  }();
  return parsed;
}

std::string valid_utf8(std::string_view text) {
  return pelto::fuzz::encode_utf8(pelto::fuzz::decode_utf8_replacing(text));
}

// The text of an HTML hole with its four entities read; checks that nothing else
// stands there.
std::string html_unescape(const std::string& hole, const std::string& context) {
  FUZZ_CHECK(hole.find_first_of("<>\"") == std::string::npos, context + ": raw markup in " + shown(hole));
  std::string out;
  for (std::size_t i = 0; i < hole.size();) {
    if (hole[i] != '&') {
      out += hole[i++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'},
                                    std::pair{"&quot;", '"'}}) {
      if (std::string_view(hole).substr(i).starts_with(entity)) {
        out += c;
        i += std::string_view(entity).size();
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known, context + ": a raw \"&\" in " + shown(hole));
  }
  return out;
}

std::size_t count_ignoring_case(std::string_view text, std::string_view word) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t n = 0;
  for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const int status = provider.ConsumeIntegral<int>();
  const std::string title = provider.ConsumeRandomLengthString();
  const std::string address = provider.ConsumeRemainingBytesAsString();
  const std::string page = pelto::scripts::build_offline_page(title, address, status);
  const std::string context =
      "title " + shown(title) + ", address " + shown(address) + ", status " + std::to_string(status);

  const Template& t = page_template();
  FUZZ_CHECK(page.starts_with(t.pieces[0]), context + ": the page's start changed");
  std::size_t pos = t.pieces[0].size();
  for (std::size_t h = 0; h < t.names.size(); ++h) {
    const std::string& name = t.names[h];
    const std::string& next = t.pieces[h + 1];
    const bool script = name == "retry_address";
    // An HTML hole runs to the next "<", the script hole to the end of its line, where
    // the template's own text goes on.
    std::size_t end = page.find(script ? '\n' : '<', pos);
    FUZZ_CHECK(end != std::string::npos, context + ": hole " + name + " never ends");
    if (script) {
      FUZZ_CHECK(end > pos && page[end - 1] == ';', context + ": the script line does not end with \";\"");
      --end;
    }
    const std::string hole = page.substr(pos, end - pos);
    FUZZ_CHECK(std::string_view(page).substr(end).starts_with(next),
               context + ": the template's text after hole " + name + " changed (hole " + shown(hole) + ")");
    pos = end + next.size();

    if (name == "title" || name == "heading") {
      FUZZ_CHECK(html_unescape(hole, context) == valid_utf8(title),
                 context + ": hole " + name + " " + shown(hole));
    } else if (name == "error_line") {
      FUZZ_CHECK(html_unescape(hole, context) == "کدِ خطا · error " + std::to_string(status),
                 context + ": error line " + shown(hole));
    } else {
      FUZZ_CHECK(script, "unknown hole " + name);
      FUZZ_CHECK(hole.find('<') == std::string::npos,
                 context + ": a raw \"<\" in the script literal " + shown(hole));
      FUZZ_CHECK(
          hole.find("\xE2\x80\xA8") == std::string::npos && hole.find("\xE2\x80\xA9") == std::string::npos,
          context + ": a raw line or paragraph separator in " + shown(hole));
      const auto value = nlohmann::json::parse(hole, nullptr, /*allow_exceptions=*/false);
      FUZZ_CHECK(value.is_string(), context + ": the script hole is not one JSON string: " + shown(hole));
      FUZZ_CHECK(value.get<std::string>() == valid_utf8(address),
                 context + ": the literal's value " + shown(hole));
    }
  }
  FUZZ_CHECK(pos == page.size(), context + ": text after the template's end");
  FUZZ_CHECK(count_ignoring_case(page, "<script") == 1 && count_ignoring_case(page, "</script") == 1,
             context + ": script elements");
  return 0;
}
