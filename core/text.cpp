/*
 * Implements UTF-8 validation, Unicode trimming and lower-casing with ICU. Validation and the
 * leading trim walk forward with U8_NEXT. The trailing trim walks backward with U8_PREV but never
 * past the leading end, so text made only of white space comes out empty.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarnwick_core::text {

std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    // U8_NEXT reports an ill-formed sequence as a negative code point, and start still holds the
    // offset where that sequence began.
    if (c < 0) return static_cast<std::size_t>(start);
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !invalid_utf8_at(s).has_value(); }

namespace {

// A negative code point from an ill-formed sequence counts as not white, so trimming stops there
// and keeps the bad bytes.
bool is_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

int32_t leading_white_end(std::string_view s) {
  const auto len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s.data(), next, len, c);
    if (!is_white(c)) break;
    start = next;
  }
  return start;
}

}  // namespace

std::string_view trim_start(std::string_view s) { return s.substr(static_cast<size_t>(leading_white_end(s))); }

std::string trim(std::string_view s) {
  const int32_t start = leading_white_end(s);
  int32_t end = static_cast<int32_t>(s.size());
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // Passing start as the lower bound keeps U8_PREV from stepping into the part already trimmed
    // at the front.
    U8_PREV(s.data(), start, prev, c);
    if (!is_white(c)) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale applies the language-neutral mapping, whatever the process's locale is.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tarnwick_core::text
