/*
 * Answers questions about single characters and rewrites UTF-8 text, with short ASCII paths in
 * front of the ICU calls. Below U+0080 the character tests are settled by comparisons or a table
 * built at compile time; other code points go to ICU's property functions. The text functions
 * build on these: trimming joins the white-space test to a backward reader, and the domain mapping
 * tries plain ASCII lower-casing before it hands a name to ICU. Failure is an empty string in one
 * function and an empty optional in others. The IDNA handle, opened on first use, is the one
 * object kept between calls.
 */
#include "platform/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace pelto::platform::unicode {
namespace {

// Category is UCharCategory under names of our own.
static_assert(static_cast<int>(Category::unassigned) == U_UNASSIGNED);
// char_type casts ICU's number straight to Category, so the two enumerations must agree value by
// value. A reordered enumerator would still compile and misname characters if these checks were
// gone.
static_assert(static_cast<int>(Category::uppercase_letter) == U_UPPERCASE_LETTER);
static_assert(static_cast<int>(Category::lowercase_letter) == U_LOWERCASE_LETTER);
static_assert(static_cast<int>(Category::titlecase_letter) == U_TITLECASE_LETTER);
static_assert(static_cast<int>(Category::modifier_letter) == U_MODIFIER_LETTER);
static_assert(static_cast<int>(Category::other_letter) == U_OTHER_LETTER);
static_assert(static_cast<int>(Category::non_spacing_mark) == U_NON_SPACING_MARK);
static_assert(static_cast<int>(Category::enclosing_mark) == U_ENCLOSING_MARK);
static_assert(static_cast<int>(Category::combining_spacing_mark) == U_COMBINING_SPACING_MARK);
static_assert(static_cast<int>(Category::decimal_digit_number) == U_DECIMAL_DIGIT_NUMBER);
static_assert(static_cast<int>(Category::letter_number) == U_LETTER_NUMBER);
static_assert(static_cast<int>(Category::other_number) == U_OTHER_NUMBER);
static_assert(static_cast<int>(Category::space_separator) == U_SPACE_SEPARATOR);
static_assert(static_cast<int>(Category::line_separator) == U_LINE_SEPARATOR);
static_assert(static_cast<int>(Category::paragraph_separator) == U_PARAGRAPH_SEPARATOR);
static_assert(static_cast<int>(Category::control_char) == U_CONTROL_CHAR);
static_assert(static_cast<int>(Category::format_char) == U_FORMAT_CHAR);
static_assert(static_cast<int>(Category::private_use_char) == U_PRIVATE_USE_CHAR);
static_assert(static_cast<int>(Category::surrogate) == U_SURROGATE);
static_assert(static_cast<int>(Category::dash_punctuation) == U_DASH_PUNCTUATION);
static_assert(static_cast<int>(Category::start_punctuation) == U_START_PUNCTUATION);
static_assert(static_cast<int>(Category::end_punctuation) == U_END_PUNCTUATION);
static_assert(static_cast<int>(Category::connector_punctuation) == U_CONNECTOR_PUNCTUATION);
static_assert(static_cast<int>(Category::other_punctuation) == U_OTHER_PUNCTUATION);
static_assert(static_cast<int>(Category::math_symbol) == U_MATH_SYMBOL);
static_assert(static_cast<int>(Category::currency_symbol) == U_CURRENCY_SYMBOL);
static_assert(static_cast<int>(Category::modifier_symbol) == U_MODIFIER_SYMBOL);
static_assert(static_cast<int>(Category::other_symbol) == U_OTHER_SYMBOL);
static_assert(static_cast<int>(Category::initial_punctuation) == U_INITIAL_PUNCTUATION);
static_assert(static_cast<int>(Category::final_punctuation) == U_FINAL_PUNCTUATION);
// The last category plus one must be ICU's count, so an ICU with a further category stops the
// build here instead of letting char_type return a value that Category does not name.
static_assert(static_cast<int>(Category::final_punctuation) + 1 == U_CHAR_CATEGORY_COUNT);

// The categories of U+0000..U+007F as the Unicode Character Database gives them.
constexpr std::array<Category, 0x80> ascii_categories() {
  std::array<Category, 0x80> table{};
  for (char32_t c = 0; c < 0x80; ++c) {
    // The default holds for each character that no branch below claims: '%' fails every test and
    // stays other_punctuation. A character dropped from a branch by mistake would land here
    // silently.
    Category category = Category::other_punctuation;  // ! " # % & ' * , . / : ; ? @ backslash
    if (c < 0x20 || c == 0x7F) {
      category = Category::control_char;
    } else if (c == ' ') {
      category = Category::space_separator;
    } else if (c >= '0' && c <= '9') {
      category = Category::decimal_digit_number;
    } else if (c >= 'A' && c <= 'Z') {
      category = Category::uppercase_letter;
    } else if (c >= 'a' && c <= 'z') {
      category = Category::lowercase_letter;
    } else if (c == '(' || c == '[' || c == '{') {
      category = Category::start_punctuation;
    } else if (c == ')' || c == ']' || c == '}') {
      category = Category::end_punctuation;
    } else if (c == '+' || c == '<' || c == '=' || c == '>' || c == '|' || c == '~') {
      category = Category::math_symbol;
    } else if (c == '$') {
      category = Category::currency_symbol;
    } else if (c == '^' || c == '`') {
      category = Category::modifier_symbol;
    } else if (c == '-') {
      category = Category::dash_punctuation;
    } else if (c == '_') {
      category = Category::connector_punctuation;
    }
    table[c] = category;
  }
  return table;
}

constexpr std::array<Category, 0x80> kAsciiCategories = ascii_categories();

// An ASCII domain none of whose labels starts with "xn--": UTS #46 maps it to its
// lower case and, with the errors that are ignored here, finds nothing wrong with
// it. A Punycode label must be decoded and checked, which only ICU does.
bool maps_to_ascii_lower_case(std::string_view domain) {
  // A byte from 0x80 up needs the real mapping tables, so such a name is left to ICU.
  if (!is_ascii(domain)) return false;
  std::size_t label = 0;
  // The bound includes the size itself, for the empty label after a trailing dot: in "a." the
  // second round starts at 2, where substr gives an empty view.
  while (label <= domain.size()) {
    const std::string_view rest = domain.substr(label);
    // The prefix counts in either case, since "XN--" would be lower-cased to "xn--". In "a.XN--b"
    // the first round passes and the second, starting at 2, finds it.
    if (rest.size() >= 4 && ascii_lower(rest[0]) == 'x' && ascii_lower(rest[1]) == 'n' && rest[2] == '-' &&
        rest[3] == '-')
      return false;
    const std::size_t dot = domain.find('.', label);
    if (dot == std::string_view::npos) break;
    label = dot + 1;
  }
  return true;
}

}  // namespace

bool is_white_space(char32_t c) {
  // Tab to carriage return and the space are the ASCII answers. U+0085 lies past the shortcut and
  // is left to ICU, which counts it as white space.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

Category char_type(char32_t c) {
  // The comparison also keeps the index inside the table of 128 entries.
  if (c < 0x80) return kAsciiCategories[c];
  return static_cast<Category>(u_charType(static_cast<UChar32>(c)));
}

bool is_grapheme_extend(char32_t c) {
  // No ASCII character has this property, so the ICU lookup can be skipped.
  if (c < 0x80) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

// Goes from UTF-8 to UTF-16 and back, because ICU's string case mapping works on UTF-16. The empty
// locale name selects the root rules, so "I" becomes "i" whatever the system's language; a null
// name would take the default locale. Ill-formed input becomes U+FFFD and is no failure, while an
// ICU error gives the empty text.
std::string to_lower_root(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_lower(utf8);
  // A text ICU cannot take in one piece (never a name or a line) gives the empty text.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 4)) return {};
  // UTF-16 is never longer than the UTF-8 it comes from.
  std::u16string wide(utf8.size(), u'\0');
  int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  // Full lower-casing can make a text longer (U+0130 becomes two code points).
  std::u16string lower(static_cast<std::size_t>(wide_length) + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t lower_length =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_length, "", &status);
  // On overflow ICU still returns the length it needs, so one more call with that length is
  // enough. The status must be reset first, since ICU functions do nothing when handed a failed
  // status. A buffer filled to the last unit only yields a warning, which U_FAILURE does not
  // count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(lower_length), u'\0');
    status = U_ZERO_ERROR;
    lower_length =
        u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_length, "", &status);
  }
  if (U_FAILURE(status)) return {};
  // Three bytes at most for each UTF-16 unit.
  std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // An empty name is a failure here, so a caller that accepts an empty host has to deal with it
  // beforehand.
  if (domain.empty()) return std::nullopt;
  if (maps_to_ascii_lower_case(domain)) return ascii_lower(domain);
  return detail::domain_to_ascii_by_icu(domain);
}

// The limit counts sequences, and an ill-formed one counts like any other: with a limit of 2, "a",
// the byte 0xFF and "b" give "a" and U+FFFD.
std::string valid_utf8(std::string_view bytes, std::size_t max_code_points) {
  std::string out;
  // Dividing the size avoids the overflow that multiplying a huge limit would cause. The figure is
  // only a first guess: a single bad byte grows to three, and the string may then reallocate.
  out.reserve(max_code_points < bytes.size() / 4 ? max_code_points * 4 : bytes.size());
  // Well-formed bytes are copied a run at a time: from `run` to `end`.
  std::size_t run = 0;
  std::size_t end = 0;
  std::size_t taken = 0;
  for (const Utf8Sequence& sequence : utf8_sequences(bytes)) {
    // The test comes before `end` moves, so the sequence past the limit stays out of the final
    // append.
    if (taken++ == max_code_points) break;
    end = sequence.offset + sequence.size;
    if (!sequence.well_formed) {
      out.append(bytes.substr(run, sequence.offset - run));
      out += "\xEF\xBF\xBD";
      run = end;
    }
  }
  // Writes the run still pending. It is empty when the last sequence was ill-formed, because `run`
  // was then set to `end`.
  out.append(bytes.substr(run, end - run));
  return out;
}

std::optional<CodePoint> last_code_point(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::size_t length = utf8.size();
  // The sequence starts at the last byte that is no trail byte, at most four back.
  for (std::size_t size = 1; size <= 4 && size <= length; ++size) {
    const std::uint8_t byte = s[length - size];
    if ((byte & 0xC0) == 0x80) continue;
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(s + (length - size), next, static_cast<int32_t>(size), c);
    // Decoding must end exactly at the end of the text. For C3 A9 the lead byte is found at size 2
    // and both bytes are used; for C3 A9 A9 it is found at size 3 but only two are used, so the
    // stray byte gives no code point.
    if (c < 0 || static_cast<std::size_t>(next) != size) return std::nullopt;
    return CodePoint{static_cast<char32_t>(c), size};
  }
  // Reached for an empty text, and when the bytes looked at are all trail bytes.
  return std::nullopt;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  for (const Utf8Sequence& sequence : utf8_sequences(utf8)) {
    // An ill-formed sequence is not white space and ends the trimming, as it does at the other
    // end, where last_code_point gives nothing.
    if (!sequence.well_formed || !is_white_space(sequence.value)) break;
    begin = sequence.offset + sequence.size;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // The view starts at `begin`, so the backward search cannot reach into what the first loop
    // removed. A text of white space only leaves begin equal to end and gives an empty view.
    const auto last = last_code_point(utf8.substr(begin, end - begin));
    if (!last || !is_white_space(last->value)) break;
    end -= last->size;
  }
  return utf8.substr(begin, end - begin);
}

namespace detail {

// The offset must lie before the end of the text, because U8_NEXT reads the first byte without
// looking at the window's length.
Utf8Sequence read_multibyte_sequence(std::string_view utf8, std::size_t offset) {
  // U8_NEXT takes 32-bit offsets: a window of a sequence's longest form keeps any
  // length of text in range, and reads as the whole text would.
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data() + offset);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(utf8.size() - offset, 4));
  std::int32_t size = 0;
  UChar32 c;
  U8_NEXT(s, size, window, c);
  // The size is at least one here too, so a caller that steps by it moves on. The flag tells this
  // U+FFFD from one that is really in the text.
  if (c < 0) return {offset, static_cast<std::size_t>(size), 0xFFFD, false};
  return {offset, static_cast<std::size_t>(size), static_cast<char32_t>(c), true};
}

std::optional<std::string> domain_to_ascii_by_icu(std::string_view domain) {
  // Opened once, even when several threads arrive together, and kept until the program ends. A
  // failed open is kept as well: each later call then returns nothing.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // These errors concern lengths, empty labels and hyphens, and are masked out below. Others, such
  // as a disallowed character or bad Punycode, still refuse the name.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Room for the ASCII form of any real host name; were it too small, the host would
  // fail, never be cut.
  std::string out(domain.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports faults of the name in info.errors while the status stays a success, so both must
  // be tested. The length test refuses a name that maps to nothing, such as a lone soft hyphen.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace detail

}  // namespace pelto::platform::unicode
