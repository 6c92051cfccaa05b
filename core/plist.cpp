/*
 * Turns XML property-list text into a Plist tree in two passes. tokenize splits the text at '<'
 * and '>' into Open, Close, SelfClose and Text tokens, with each text trimmed and entity-decoded.
 * A Parser then walks that vector with a single read position: value_at_depth dispatches on each
 * token to dict, array or the scalar readers, and each of those consumes its own closing tag. Each
 * nested value is read one level deeper, which caps nesting at max_depth. parse requires the root
 * value to use up every token, and every failure comes from err.
 */
#include "core/plist.h"

#include <locale.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/ascii.h"
#include "core/text.h"

namespace tarnwick_core::enumerate::plist {

namespace {

using Kind = Tok::Kind;

// Byte offset of the first White_Space character, or the text's length.
std::size_t first_white_at(std::string_view s) {
  // ICU's U8_NEXT works on int32_t offsets, so the length and index are int32_t.
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    // U8_NEXT moves i past one code point and gives c < 0 for an ill-formed sequence, so such
    // bytes are skipped rather than taken as white space.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return static_cast<std::size_t>(start);
  }
  return s.size();
}

// Text that is blank after trimming makes no token, so the indentation between tags never reaches
// the parser.
void push_text(std::string_view raw, std::vector<Tok>& out) {
  std::string trimmed = text::trim(raw);
  if (!trimmed.empty()) out.push_back({Kind::Text, unescape(trimmed)});
}

// One tag body, already trimmed; declarations, instructions and comments make no token.
void push_tag(std::string_view body, std::vector<Tok>& out) {
  // Covers "<?xml ...?>", "<!DOCTYPE ...>" and "<!-- ... -->".
  if (body.starts_with('!') || body.starts_with('?')) return;
  if (body.starts_with('/')) {
    out.push_back({Kind::Close, text::trim(body.substr(1))});
  } else if (body.ends_with('/')) {
    out.push_back({Kind::SelfClose, text::trim(body.substr(0, body.size() - 1))});
  } else {
    // An open tag keeps only its name: for "dict id=\"1\"" the first white space is at offset 4,
    // giving "dict"; attributes are dropped.
    out.push_back({Kind::Open, std::string(body.substr(0, first_white_at(body)))});
  }
}

// Builds a new string and resumes the search after each match, so replaced text is never searched
// again in the same pass: "&amp;lt;" with "&amp;" to "&" gives "&lt;".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  out.append(s, start);
  s = std::move(out);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0; }

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// Accepts only digits after an optional sign, so "", "+", " 1" and "0x10" are refused. The
// magnitude is built unsigned against a limit of 2^63 for negatives and 2^63-1 otherwise.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  const std::size_t sign = skip_sign(s);
  const bool negative = sign == 1 && s[0] == '-';
  if (sign == s.size() || skip_digits(s, sign) != s.size()) return std::nullopt;
  constexpr std::uint64_t two_63 = std::uint64_t{1} << 63;
  const std::uint64_t max = negative ? two_63 : two_63 - 1;
  std::uint64_t magnitude = 0;
  for (std::size_t i = sign; i < s.size(); ++i) {
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, since magnitude*10+digit <= max exactly when magnitude <=
    // (max-digit)/10. For "9223372036854775808" the last step has magnitude 922337203685477580
    // against a limit of 922337203685477579, so it is refused. "-9223372036854775808" has a limit
    // of 922337203685477580 and passes.
    if (magnitude > (max - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // 2^63 cannot be negated as int64_t, so it maps straight to the minimum.
  return magnitude == two_63 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// Sign, then digits with an optional fraction or a point with digits, then an optional exponent;
// or sign and "inf", "infinity" or "nan" in any letter case.
bool is_decimal_float(std::string_view s) {
  std::size_t i = skip_sign(s);
  // The whole rest after the sign must be the word, so "-Infinity" and "+NaN" pass but "infx" does
  // not.
  const std::string word = ascii::to_lower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  const std::size_t int_end = skip_digits(s, i);
  bool digits = int_end > i;
  i = int_end;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_end = skip_digits(s, i + 1);
    // Either side of the point may be empty but not both: "1." and ".5" pass, while "." fails
    // below.
    digits = digits || frac_end > i + 1;
    i = frac_end;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const std::size_t exp_start = i + 1 + skip_sign(s.substr(i + 1));
    const std::size_t exp_end = skip_digits(s, exp_start);
    // An exponent needs at least one digit after its optional sign, so "1e" and "1e+" are refused.
    if (exp_end == exp_start) return false;
    i = exp_end;
  }
  // Anything left over, such as "1.5x" or a trailing blank, fails.
  return i == s.size();
}

// The text has passed is_decimal_float; read it the same way whatever the process locale is.
double parse_real(const std::string& s) {
  // Created once on the first call and kept for the life of the process. strtod_l then takes '.'
  // as the point even where the process locale uses ','.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

bool Plist::operator==(const Plist&) const = default;

// Each accessor points into the variant, or gives nullptr when another kind is held; integers and
// reals are read through number.
const Dict* Plist::dict() const { return std::get_if<Dict>(&value); }
const Array* Plist::array() const { return std::get_if<Array>(&value); }
const std::string* Plist::string() const { return std::get_if<std::string>(&value); }
const bool* Plist::boolean() const { return std::get_if<bool>(&value); }

std::optional<std::int64_t> Plist::number() const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  const auto* r = std::get_if<double>(&value);
  if (!r) return std::nullopt;
  if (std::isnan(*r)) return 0;
  // 0x1p63 is 2^63, the first magnitude outside int64_t; these tests also catch the infinities.
  // The cast below cuts toward zero, so -2.7 gives -2.
  if (*r <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  if (*r >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(*r);
}

const Plist* find(const Dict& dict, std::string_view key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

CoreError err(std::string_view message) {
  return CoreError::make("EF-CATALOG-BAD").with("detail", "plist: " + std::string(message));
}

// Only the five named entities are replaced; numeric references such as "&#38;" stay as written.
std::string unescape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

// Text before each tag is pushed first, so tokens keep document order. Text after the last tag is
// still tokenized, and only a '<' with no later '>' fails.
Result<std::vector<Tok>> tokenize(std::string_view text) {
  std::vector<Tok> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) {
      push_text(text.substr(pos), out);
      return out;
    }
    push_text(text.substr(pos, lt - pos), out);
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::unexpected(err("unterminated tag"));
    push_tag(text::trim(text.substr(lt + 1, gt - lt - 1)), out);
    pos = gt + 1;
  }
}

const Tok* Parser::next() { return at_end() ? nullptr : &tokens_[pos_++]; }

Result<void> Parser::expect_close(std::string_view name) {
  const Tok* t = next();
  if (t && t->kind == Kind::Close && t->text == name) return {};
  return std::unexpected(err("expected </" + std::string(name) + ">"));
}

Result<Plist> Parser::value() { return value_at_depth(0); }

Result<Plist> Parser::value_at_depth(std::size_t depth) {
  // Each plist, dict or array body reads its content at depth+1, so a value requested at depth 128
  // fails.
  if (depth >= max_depth) {
    return std::unexpected(err("nesting deeper than " + std::to_string(max_depth) + " levels"));
  }
  const Tok* t = next();
  // A Close here means an element ended where a value was required, as in "<key>a</key></dict>". A
  // Text means content outside any value element.
  if (!t || t->kind == Kind::Close || t->kind == Kind::Text) return std::unexpected(err("value: unexpected token"));
  if (t->kind == Kind::Open) return open_element(t->text, depth);
  const std::string& body = t->text;
  // Only these self-closing forms are values: "<true/>", "<false/>" and the empty "<dict/>",
  // "<array/>" and "<string/>". "<integer/>" and the like fail.
  if (body == "true") return Plist{true};
  if (body == "false") return Plist{false};
  if (body == "dict") return Plist{Dict{}};
  if (body == "array") return Plist{Array{}};
  if (body == "string") return Plist{std::string()};
  return std::unexpected(err("unexpected self-close <" + body + "/>"));
}

Result<Plist> Parser::open_element(const std::string& name, std::size_t depth) {
  if (name == "plist") {
    // The wrapper holds exactly one value and must then close with </plist>.
    auto inner = value_at_depth(depth + 1);
    if (!inner) return inner;
    if (auto closed = expect_close("plist"); !closed) return std::unexpected(closed.error());
    return inner;
  }
  if (name == "dict") return dict(depth);
  if (name == "array") return array(depth);
  if (name == "string") return string();
  if (name == "integer") return integer();
  if (name == "real") return real();
  if (name == "data") return data();
  if (name == "date") return date();
  return std::unexpected(err("unexpected tag <" + name + ">"));
}

Result<Plist> Parser::dict(std::size_t depth) {
  Dict out;
  for (;;) {
    const Tok* t = peek();
    const bool is_key = t && t->kind == Kind::Open && t->text == "key";
    const bool is_end = t && t->kind == Kind::Close && t->text == "dict";
    // The token is checked by peeking and consumed only once it is a <key> or </dict>.
    if (!is_key && !is_end) return std::unexpected(err("dict: expected key or </dict>"));
    next();
    if (is_end) return Plist{std::move(out)};
    const Tok* key = next();
    // "<key></key>" fails here, because its empty text made no token; "<key/>" already failed
    // above as a SelfClose.
    if (!key || key->kind != Kind::Text) return std::unexpected(err("key without text"));
    std::string key_text = key->text;
    if (auto closed = expect_close("key"); !closed) return std::unexpected(closed.error());
    auto v = value_at_depth(depth + 1);
    if (!v) return v;
    // Pairs are appended in document order, and repeated keys are kept.
    out.push_back({std::move(key_text), std::move(*v)});
  }
}

Result<Plist> Parser::array(std::size_t depth) {
  Array out;
  for (;;) {
    const Tok* t = peek();
    // Only the end of tokens is tested here; any other non-value token fails in value_at_depth.
    if (!t) return std::unexpected(err("array: eof"));
    if (t->kind == Kind::Close && t->text == "array") {
      next();
      return Plist{std::move(out)};
    }
    auto v = value_at_depth(depth + 1);
    if (!v) return v;
    out.push_back(std::move(*v));
  }
}

Result<Plist> Parser::string() {
  const Tok* t = next();
  // "<string></string>" has no Text token between the tags, so an immediate close gives "". So
  // does "<string>  </string>", since blank text is dropped.
  if (t && t->kind == Kind::Close && t->text == "string") return Plist{std::string()};
  if (!t || t->kind != Kind::Text) return std::unexpected(err("string: bad content"));
  std::string content = t->text;
  if (auto closed = expect_close("string"); !closed) return std::unexpected(closed.error());
  return Plist{std::move(content)};
}

Result<std::string> Parser::number_text(std::string_view name) {
  const Tok* t = next();
  if (!t || t->kind != Kind::Text) return std::unexpected(err(std::string(name) + ": no text"));
  std::string content = t->text;
  if (auto closed = expect_close(name); !closed) return std::unexpected(closed.error());
  return content;
}

Result<Plist> Parser::integer() {
  auto content = number_text("integer");
  if (!content) return std::unexpected(content.error());
  auto n = parse_integer(*content);
  if (!n) return std::unexpected(err("integer: bad number"));
  return Plist{*n};
}

Result<Plist> Parser::real() {
  auto content = number_text("real");
  if (!content) return std::unexpected(content.error());
  if (!is_decimal_float(*content)) return std::unexpected(err("real: bad number"));
  // is_decimal_float alone decides acceptance; a "nan" stored here later reads as 0 through
  // number.
  return Plist{parse_real(*content)};
}

// The content is dropped: the disk utility's binary blobs are of no use here.
Result<Plist> Parser::data() {
  // Skips one token whatever it is, normally the encoded text. For "<data></data>" that token is
  // the close itself, and the following peek then finds no second </data> to take.
  next();
  if (const Tok* t = peek(); t && t->kind == Kind::Close && t->text == "data") next();
  return Plist{std::string()};
}

// The date is kept as written and not checked.
Result<Plist> Parser::date() {
  const Tok* t = next();
  // Missing text gives "". A missing </date> is not an error here, and a token that is not </date>
  // is left for the caller.
  std::string content = t && t->kind == Kind::Text ? t->text : std::string();
  if (const Tok* c = peek(); c && c->kind == Kind::Close && c->text == "date") next();
  return Plist{std::move(content)};
}

Result<Plist> parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  Parser parser(std::move(*tokens));
  auto root = parser.value();
  if (!root) return root;
  // A second root element, or a stray close after the root, fails here.
  if (!parser.at_end()) return std::unexpected(err("trailing tokens after root value"));
  return root;
}

}  // namespace tarnwick_core::enumerate::plist
