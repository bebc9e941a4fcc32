/*
 * Tracks where in an HTML page a run of literal template text leaves off, so that the analysis can
 * choose the escaping of the next value. afterText() hands a start context and the text to a
 * Scanner, whose step() picks a handler from the context until the text is used up or something is
 * refused. Attribute values and element contents are first cut at their closing delimiter or end
 * tag, and scanCode() then walks the script or style inside that piece. join() merges the contexts
 * of branches, while valueContext() and contentOf() set the state on entering a value or an
 * element.
 */
#include "html/context.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/ascii.hpp"

namespace tavo::html {
namespace {

constexpr std::size_t npos = std::string_view::npos;

using ascii::iequals;
using ascii::isAlnum;
using ascii::isAlpha;
using ascii::isDigit;

// HTML's white space: no vertical tab.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view elementName(Element element) noexcept {
  switch (element) {
    case Element::none: return "";
    case Element::script: return "script";
    case Element::style: return "style";
    case Element::title: return "title";
    case Element::textarea: return "textarea";
  }
  return "";
}

Element elementOf(std::string_view tagName) noexcept {
  for (Element e : {Element::script, Element::style, Element::title, Element::textarea}) {
    if (iequals(tagName, elementName(e))) return e;
  }
  return Element::none;
}

AttrKind attrKindOf(std::string_view rawName) {
  std::string name = ascii::lowered(rawName);
  std::string_view local = name;
  if (std::size_t colon = local.find(':'); colon != npos) {
    // xmlns:foo="..." names a namespace URL; xlink:href is href.
    if (local.substr(0, colon) == "xmlns") return AttrKind::url;
    local.remove_prefix(colon + 1);
  }
  // A prefix match, so event handlers need no table: onclick and svg:onload, which was cut to
  // onload above, both count as script.
  if (local.starts_with("on")) return AttrKind::js;
  if (local == "style") return AttrKind::css;
  if (local == "srcdoc") return AttrKind::srcdoc;
  static constexpr std::array<std::string_view, 8> kUrlNames = {"href",   "src",  "action", "formaction",
                                                                "poster", "cite", "data",   "xmlns"};
  for (std::string_view url : kUrlNames) {
    if (local == url) return AttrKind::url;
  }
  // Custom names are caught by substring: data-url and imageuri count as URLs, while title falls
  // through to normal.
  if (local.find("url") != npos || local.find("uri") != npos) return AttrKind::url;
  return AttrKind::normal;
}

// The character references that matter to script and style syntax: every one that stands for an
// ASCII character. The rest stand for characters that no script or style token is made of.
struct NamedReference {
  std::string_view name;
  char character;
};
// clang-format off: a table laid out by hand, five to a row
constexpr NamedReference kNamedReferences[] = {
    {"Tab", '\t'},         {"NewLine", '\n'},
    {"excl", '!'},         {"quot", '"'},
    {"QUOT", '"'},         {"num", '#'},
    {"dollar", '$'},       {"percnt", '%'},
    {"amp", '&'},          {"AMP", '&'},
    {"apos", '\''},        {"lpar", '('},
    {"rpar", ')'},         {"ast", '*'},
    {"midast", '*'},       {"plus", '+'},
    {"comma", ','},        {"period", '.'},
    {"sol", '/'},          {"colon", ':'},
    {"semi", ';'},         {"lt", '<'},
    {"LT", '<'},           {"equals", '='},
    {"gt", '>'},           {"GT", '>'},
    {"quest", '?'},        {"commat", '@'},
    {"lsqb", '['},         {"lbrack", '['},
    {"bsol", '\\'},        {"rsqb", ']'},
    {"rbrack", ']'},       {"Hat", '^'},
    {"lowbar", '_'},       {"UnderBar", '_'},
    {"grave", '`'},        {"DiacriticalGrave", '`'},
    {"lcub", '{'},         {"lbrace", '{'},
    {"verbar", '|'},       {"vert", '|'},
    {"VerticalLine", '|'}, {"rcub", '}'},
    {"rbrace", '}'},
};
// clang-format on
// Recognised without the semicolon too (unless "=" follows, inside an attribute value).
constexpr std::string_view kLegacyNames[] = {"amp", "AMP", "lt", "LT", "gt", "GT", "quot", "QUOT"};

void appendUtf8(std::string& out, std::uint32_t cp) {
  // The lead byte carries the top bits and each later byte six more: U+00E9 takes the second
  // branch and gives 0xC0|3 and 0x80|0x29, so C3 A9. The caller has already replaced surrogates
  // and numbers above 0x10FFFF.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An attribute value as the script or style parser receives it: the browser decodes character
// references first, so "&#39;" closes a string just as "'" does.
std::string decodeReferences(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = raw.find('&', i);
    if (amp == npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    i = amp + 1;
    if (i < raw.size() && raw[i] == '#') {
      std::size_t j = i + 1;
      bool hex = j < raw.size() && (raw[j] == 'x' || raw[j] == 'X');
      if (hex) ++j;
      std::size_t digitsStart = j;
      std::uint32_t cp = 0;
      for (; j < raw.size(); ++j) {
        char c = raw[j];
        int digit = hex ? ascii::hexDigitValue(c) : isDigit(c) ? c - '0' : -1;
        if (digit < 0) break;
        // Stops growing once out of range, so a long row of digits cannot overflow 32 bits and
        // wrap round to a valid character; the remaining digits are still consumed. For "&#x27;"
        // it goes 0, 2, 39, an apostrophe.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      }
      // "&#;" or "&#x" without digits is no reference: the "&" is output and scanning resumes at
      // the "#".
      if (j == digitsStart) {
        out.push_back('&');
        continue;
      }
      if (j < raw.size() && raw[j] == ';') ++j;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      appendUtf8(out, cp);
      i = j;
      continue;
    }
    std::size_t j = i;
    while (j < raw.size() && isAlnum(raw[j])) ++j;
    std::string_view name = raw.substr(i, j - i);
    bool decoded = false;
    if (j < raw.size() && raw[j] == ';') {
      for (const NamedReference& ref : kNamedReferences) {
        if (ref.name == name) {
          out.push_back(ref.character);
          i = j + 1;
          decoded = true;
          break;
        }
      }
    }
    // "&lt " decodes without its semicolon, but "&lt=" keeps the "&", since in an attribute it may
    // be a query string such as "a=1&lt=2". `name` is the whole run of letters and digits, so
    // "&ltx" does not match either.
    if (!decoded && !(j < raw.size() && raw[j] == '=')) {
      for (std::string_view legacy : kLegacyNames) {
        if (legacy == name) {
          for (const NamedReference& ref : kNamedReferences) {
            // Each legacy name must also be in kNamedReferences, or its reference would vanish
            // from the output.
            if (ref.name == name) out.push_back(ref.character);
          }
          i = j;
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back('&');
  }
  return out;
}

bool isJsIdentifierByte(char c) noexcept {
  return isAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Words after which a "/" begins a regular expression rather than a division.
bool precedesExpression(std::string_view word) noexcept {
  // Other words count as operands: "return /x/" opens a pattern, "total / 2" divides, and "Return"
  // with a capital is an ordinary name.
  static constexpr std::string_view kWords[] = {"await",  "break",   "case", "continue",   "delete", "do",
                                                "else",   "finally", "in",   "instanceof", "new",    "of",
                                                "return", "throw",   "try",  "typeof",     "void",   "yield"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// Script or style code (or RCDATA, which has no structure) from the context's state. `runsOn`
// says the code goes on after this piece, past a template action.
bool scanCode(Context& c, std::string_view s, bool runsOn, std::string& message, std::size_t& at) {
  // `c.state` alone decides how the byte at `i` is read, so a piece may start in the middle of a
  // string or comment that an earlier one left open. On a refusal `c` stays where the scan stopped
  // and `at` is an offset into `s`.
  std::size_t i = 0;
  auto failAt = [&](std::size_t where, std::string text) {
    message = std::move(text);
    at = where;
    return false;
  };
  while (i < s.size()) {
    char ch = s[i];
    switch (c.state) {
      case State::rcdata: i = s.size(); break;
      case State::js:
        if (isSpace(ch) || ch == '\v') {
          ++i;
        } else if (ch == '"' || ch == '\'' || ch == '`') {
          c.state = ch == '"' ? State::jsDqString : ch == '`' ? State::jsTemplate : State::jsSqString;
          // Cleared because it means nothing inside the string; two contexts that differed only
          // there would not compare equal in join().
          c.slash = JsSlash::none;
          ++i;
        } else if (ch == '/') {
          if (i + 1 == s.size() && runsOn) return failAt(i, "a template action right after \"/\" in a script");
          char next = i + 1 < s.size() ? s[i + 1] : '\0';
          if (next == '/') {
            c.state = State::jsLineComment;
            i += 2;
          } else if (next == '*') {
            c.state = State::jsBlockComment;
            i += 2;
          } else if (c.slash == JsSlash::unknown) {
            return failAt(i, "\"/\" that may be a division or a regular expression");
          } else if (c.slash == JsSlash::regexp) {
            c.state = State::jsRegexp;
            c.slash = JsSlash::none;
            ++i;
          } else {
            c.slash = JsSlash::regexp;
            ++i;
          }
        } else if (isJsIdentifierByte(ch)) {
          std::size_t j = i;
          // A number takes its dots along: in "1./2" the word is "1." and the slash divides,
          // whereas a dot read as an operator would make it open a pattern.
          bool number = isDigit(ch);
          while (j < s.size() && (isJsIdentifierByte(s[j]) || (number && s[j] == '.'))) ++j;
          c.slash = precedesExpression(s.substr(i, j - i)) ? JsSlash::regexp : JsSlash::divide;
          i = j;
        } else if (ch == ')' || ch == ']') {
          c.slash = JsSlash::divide;
          ++i;
        } else if ((ch == '+' || ch == '-') && i + 1 < s.size() && s[i + 1] == ch) {
          c.slash = JsSlash::divide;  // x++ / 2
          i += 2;
        } else {
          c.slash = JsSlash::regexp;  // an operator, "(", ",", "{", "}", ";" ...
          ++i;
        }
        break;
      case State::jsDqString:
      case State::jsSqString:
      case State::jsTemplate:
      case State::cssDqString:
      case State::cssSqString: {
        char quote = c.state == State::jsDqString || c.state == State::cssDqString ? '"'
                     : c.state == State::jsTemplate                                ? '`'
                                                                                   : '\'';
        bool isCss = c.state == State::cssDqString || c.state == State::cssSqString;
        if (ch == '\\') {
          if (i + 1 == s.size() && runsOn) return failAt(i, "a template action right after a backslash");
          // Skips the escaped byte unseen, so an escaped quote does not close the string. A
          // backslash as the last byte puts `i` past the end, which just ends the loop.
          i += 2;
        } else if (ch == quote || (isCss && ch == '\n')) {
          // A CSS string also ends at an unescaped newline. A JavaScript string is an operand, so
          // a slash after its closing quote divides.
          c.state = isCss ? State::css : State::js;
          if (!isCss) c.slash = JsSlash::divide;
          ++i;
        } else if (c.state == State::jsTemplate && ch == '$') {
          if (i + 1 == s.size() && runsOn) {
            return failAt(i, "a template action right after \"$\" in a template literal");
          }
          // "${" would start an expression nested in the literal, and a Context holds one state
          // with nothing to go back to afterwards. A lone "$" is ordinary text.
          if (i + 1 < s.size() && s[i + 1] == '{') {
            return failAt(i, "\"${\" in a JavaScript template literal");
          }
          ++i;
        } else {
          ++i;
        }
        break;
      }
      case State::jsRegexp:
      case State::jsRegexpClass:
        if (ch == '\\') {
          if (i + 1 == s.size() && runsOn) return failAt(i, "a template action right after a backslash");
          i += 2;
        } else if (ch == '[') {
          // Inside a class a slash does not end the pattern: "/[/]/" opens, enters the class,
          // passes the middle slash, leaves the class at "]" and ends at the last slash.
          c.state = State::jsRegexpClass;
          ++i;
        } else if (ch == ']' && c.state == State::jsRegexpClass) {
          c.state = State::jsRegexp;
          ++i;
        } else if (ch == '/' && c.state == State::jsRegexp) {
          c.state = State::js;
          c.slash = JsSlash::divide;
          ++i;
        } else {
          ++i;
        }
        break;
      case State::jsLineComment: {
        // U+2028 and U+2029, three bytes each in UTF-8, end a line in JavaScript just as newline
        // and carriage return do. The terminator itself is left for the js state.
        std::size_t j = i;
        while (j < s.size() && s[j] != '\n' && s[j] != '\r' && !s.substr(j).starts_with("\xE2\x80\xA8") &&
               !s.substr(j).starts_with("\xE2\x80\xA9")) {
          ++j;
        }
        if (j < s.size()) c.state = State::js;  // the slash expectation is what it was before
        i = j;
        break;
      }
      case State::jsBlockComment:
      case State::cssComment: {
        std::size_t close = s.find("*/", i);
        if (close == npos) {
          if (runsOn && s.ends_with("*")) return failAt(s.size() - 1, "a template action inside what may be \"*/\"");
          i = s.size();
        } else {
          c.state = c.state == State::cssComment ? State::css : State::js;
          i = close + 2;
        }
        break;
      }
      case State::css:
        if (ch == '"') {
          c.state = State::cssDqString;
          ++i;
        } else if (ch == '\'') {
          c.state = State::cssSqString;
          ++i;
        } else if (ch == '/') {
          if (i + 1 == s.size() && runsOn) return failAt(i, "a template action right after \"/\" in a style sheet");
          if (i + 1 < s.size() && s[i + 1] == '*') {
            c.state = State::cssComment;
            i += 2;
          } else {
            ++i;
          }
        } else if (ch == '\\') {
          if (i + 1 == s.size() && runsOn) return failAt(i, "a template action right after a backslash");
          i += 2;
        } else {
          ++i;
        }
        break;
      default: i = s.size(); break;
    }
  }
  return true;
}

// Reads one literal run and moves the context; the first refusal stops it.
class Scanner {
 public:
  Scanner(Context start, std::string_view text) : c_(start), s_(text) {}

  // Each step() moves `i_` forward, changes the state or records an error, which keeps this loop
  // finite. A handler may therefore leave a byte unread for the state it switches to.
  Transition run() {
    while (i_ < s_.size() && error_.empty()) step();
    Transition t;
    t.context = c_;
    t.error = std::move(error_);
    t.errorOffset = errorAt_;
    return t;
  }

 private:
  void fail(std::size_t at, std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      errorAt_ = at;
    }
  }

  void step() {
    // An attribute value can be in the js or css state just as an element can, so the delimiter
    // has to be checked before the state.
    if (c_.delim != Delim::none) return attributeValue();
    switch (c_.state) {
      case State::text: return text();
      case State::tag: return tag();
      case State::nameEnded: return nameEnded();
      case State::afterName: return afterName();
      case State::beforeValue: return beforeValue();
      case State::htmlComment: return htmlComment();
      case State::bogusComment: return bogusComment();
      default: return elementContent();
    }
  }

  void text() {
    std::size_t lt = s_.find('<', i_);
    if (lt == npos) {
      i_ = s_.size();
      return;
    }
    std::string_view rest = s_.substr(lt);
    // "<" as the last byte could become a tag, an end tag or a comment with the next piece, so the
    // text must not stop here.
    if (rest.size() == 1) return fail(lt, "a template action right after \"<\"");
    char next = rest[1];
    if (isAlpha(next)) return tagName(lt + 1, false);
    if (next == '/') {
      if (rest.size() == 2) return fail(lt, "a template action right after \"</\"");
      if (isAlpha(rest[2])) return tagName(lt + 2, true);
      if (rest[2] == '>') {  // "</>" is dropped by the parser
        i_ = lt + 3;
        return;
      }
      c_.state = State::bogusComment;
      i_ = lt + 2;
      return;
    }
    if (next == '!') {
      if (rest.starts_with("<!--")) {
        i_ = lt + 4;
        std::string_view after = s_.substr(i_);
        // Text after the action could complete "<!-->" or "<!--->", the two short comments, so
        // neither "<!--" nor "<!---" may end the piece.
        if (after.empty() || after == "-") {
          return fail(lt, "a template action right after \"<!--\"");
        }
        c_.state = State::htmlComment;
        // "<!-->" and "<!--->" are whole comments.
        if (after.starts_with(">")) {
          c_.state = State::text;
          i_ += 1;
        } else if (after.starts_with("->")) {
          c_.state = State::text;
          i_ += 2;
        }
        return;
      }
      if (rest == "<!" || rest == "<!-") return fail(lt, "a template action right after \"" + std::string(rest) + "\"");
      c_.state = State::bogusComment;
      i_ = lt + 2;
      return;
    }
    if (next == '?') {
      c_.state = State::bogusComment;
      i_ = lt + 2;
      return;
    }
    // Not markup: in "a < b" or "<3" the "<" is plain text and the search goes on behind it.
    i_ = lt + 1;
  }

  void tagName(std::size_t nameStart, bool endTag) {
    std::size_t j = nameStart;
    while (j < s_.size() && !isSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    // Remembered through the whole tag, since closeTag() needs it to choose the content state. An
    // end tag gets none, so "</script>" leads back to text.
    c_.element = endTag ? Element::none : elementOf(s_.substr(nameStart, j - nameStart));
    // A name cut by a template action is taken as whole; nameEnded refuses text that would
    // prove otherwise.
    c_.state = j == s_.size() ? State::nameEnded : State::tag;
    i_ = j;
  }

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  void closeTag() {
    c_ = contentOf(c_.element);
    ++i_;
  }

  void tag() {
    skipSpace();
    if (i_ == s_.size()) return;
    char c = s_[i_];
    if (c == '>') return closeTag();
    if (c == '/') {
      // A slash is skipped without closing anything: "<script/>" still enters script content, as
      // in HTML.
      ++i_;
      return;
    }
    if (c == '=') return fail(i_, "\"=\" without an attribute name");
    std::size_t j = i_ + 1;
    while (j < s_.size() && !isSpace(s_[j]) && s_[j] != '/' && s_[j] != '>' && s_[j] != '=') ++j;
    AttrKind kind = attrKindOf(s_.substr(i_, j - i_));
    if (j == s_.size()) {
      // The name may go on after the action: nameEnded refuses text that would continue it.
      c_.state = State::nameEnded;
      c_.attr = kind;
      i_ = j;
      return;
    }
    i_ = j;
    // With "/" or ">" next the attribute has no value, as in "<input disabled>", and its kind is
    // dropped by staying in tag.
    if (isSpace(s_[j])) {
      c_.state = State::afterName;
      c_.attr = kind;
    } else if (s_[j] == '=') {
      c_.state = State::beforeValue;
      c_.attr = kind;
      ++i_;
    }
  }

  // A tag name (attr none) or an attribute name ended where a template action began.
  void nameEnded() {
    char c = s_[i_];
    // A space is left unread for afterName(), which skips it; "=" is taken here because
    // beforeValue() starts behind it. A cut tag name has no kind, so "=" after it is refused.
    if (c_.attr != AttrKind::none && (isSpace(c) || c == '=')) {
      c_.state = isSpace(c) ? State::afterName : State::beforeValue;
      if (c == '=') ++i_;
      return;
    }
    if (isSpace(c) || c == '/' || c == '>') {
      c_.state = State::tag;
      c_.attr = AttrKind::none;
      return;
    }
    fail(i_, "a tag or attribute name split by a template action");
  }

  void afterName() {
    skipSpace();
    if (i_ == s_.size()) return;
    char c = s_[i_];
    // Spaces may stand before the "=", as in "href = x". Anything else starts a new attribute or
    // ends the tag and is left for tag() to read.
    if (c == '=') {
      c_.state = State::beforeValue;
      ++i_;
      return;
    }
    c_.state = State::tag;
    c_.attr = AttrKind::none;
  }

  void beforeValue() {
    skipSpace();
    if (i_ == s_.size()) return;
    char c = s_[i_];
    if (c == '>') {
      c_.attr = AttrKind::none;
      return closeTag();
    }
    if (c == '"') {
      enterValue(Delim::doubleQuote);
      ++i_;
    } else if (c == '\'') {
      enterValue(Delim::singleQuote);
      ++i_;
    } else {
      enterValue(Delim::unquoted);
    }
  }

  void enterValue(Delim delim) { c_ = valueContext(c_, delim); }

 private:
  void attributeValue() {
    std::size_t end = npos;
    switch (c_.delim) {
      case Delim::doubleQuote: end = s_.find('"', i_); break;
      case Delim::singleQuote: end = s_.find('\'', i_); break;
      default:
        for (std::size_t j = i_; j < s_.size(); ++j) {
          if (isSpace(s_[j]) || s_[j] == '>') {
            end = j;
            break;
          }
        }
        break;
    }
    bool runsOn = end == npos;
    std::string_view value = s_.substr(i_, runsOn ? npos : end - i_);
    switch (c_.state) {
      case State::url:
        // Any literal text moves later values past the start: after href="/u/ a value is escaped
        // as a component, after a bare href=" as what may be a whole URL.
        if (!value.empty()) c_.urlPart = UrlPart::rest;
        break;
      case State::attr:
      case State::srcdoc: break;
      default: {
        if (runsOn) {
          // "&quo" + value + "t;" would decode to a quote the scan never saw.
          std::size_t amp = value.rfind('&');
          if (amp != npos) {
            std::string_view tail = value.substr(amp + 1);
            // Open means that nothing but letters, digits and "#" follows the last "&"; an "&" at
            // the very end counts too. "&lt;" is complete because of its semicolon.
            bool open = true;
            for (char ch : tail) open = open && (isAlnum(ch) || ch == '#');
            if (open) return fail(i_ + amp, "a template action inside a character reference");
          }
        }
        std::string decoded = decodeReferences(value);
        std::string message;
        std::size_t at = 0;
        // `at` counts bytes of the decoded text, which need not match the raw ones, so the refusal
        // points to where this piece of the value starts.
        if (!scanCode(c_, decoded, runsOn, message, at)) return fail(i_, std::move(message));
        break;
      }
    }
    if (runsOn) {
      i_ = s_.size();
      return;
    }
    // Saved because the next line clears it. The reset also drops a string or comment left open
    // inside the value: nothing of the code's state survives its attribute.
    Delim delim = c_.delim;
    c_ = Context{State::tag, c_.element};
    i_ = delim == Delim::unquoted ? end : end + 1;
  }

  // Script, style, title or textarea content, up to the element's end tag.
  void elementContent() {
    std::string want = "</" + std::string(elementName(c_.element));
    std::size_t endTag = npos;
    // HTML finds the end tag without regard to script syntax, so "</script>" within a string ends
    // the element too. scanCode() therefore gets only the text before it.
    for (std::size_t lt = s_.find('<', i_); lt != npos; lt = s_.find('<', lt + 1)) {
      std::string_view rest = s_.substr(lt);
      if (rest.size() <= want.size()) {
        // Too little is left to decide: in a script, "</scr" at the end may grow into the end tag,
        // while "</b" cannot.
        if (iequals(rest, std::string_view(want).substr(0, rest.size()))) {
          return fail(lt, "a template action inside what may be the end tag " + want + ">");
        }
        continue;
      }
      char after = rest[want.size()];
      // The byte after the name must end it, so "</scripts>" is still content.
      if (iequals(rest.substr(0, want.size()), want) && (isSpace(after) || after == '/' || after == '>')) {
        endTag = lt;
        break;
      }
    }
    bool runsOn = endTag == npos;
    std::string_view content = s_.substr(i_, runsOn ? npos : endTag - i_);
    std::string message;
    std::size_t at = 0;
    if (!scanCode(c_, content, runsOn, message, at)) return fail(i_ + at, std::move(message));
    if (runsOn) {
      i_ = s_.size();
      return;
    }
    // From here it is an ordinary tag with no element, so tag() reads on behind the name and ">"
    // leads to text.
    c_ = Context{State::tag};
    i_ = endTag + want.size();
  }

  void htmlComment() {
    std::size_t close = s_.find("-->", i_);
    std::size_t bang = s_.find("--!>", i_);
    if (close == npos && bang == npos) {
      std::string_view rest = s_.substr(i_);
      // A trailing "-" or "--!" may be the first part of a comment end whose ">" arrives with the
      // next piece.
      if (rest.ends_with("-") || rest.ends_with("--!")) {
        return fail(s_.size() - 1, "a template action inside what may be the end of a comment");
      }
      i_ = s_.size();
      return;
    }
    c_.state = State::text;
    // npos is the largest value, so an end that was not found loses the comparison.
    i_ = bang < close ? bang + 4 : close + 3;
  }

  void bogusComment() {
    std::size_t gt = s_.find('>', i_);
    if (gt == npos) {
      i_ = s_.size();
      return;
    }
    c_.state = State::text;
    i_ = gt + 1;
  }

 private:
  Context c_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
  std::size_t errorAt_ = 0;
};

std::string_view stateName(State state) noexcept {
  switch (state) {
    case State::text: return "text";
    case State::rcdata: return "rcdata";
    case State::tag: return "tag";
    case State::nameEnded: return "nameEnded";
    case State::afterName: return "afterName";
    case State::beforeValue: return "beforeValue";
    case State::attr: return "attr";
    case State::url: return "url";
    case State::js: return "js";
    case State::jsDqString: return "jsDqString";
    case State::jsSqString: return "jsSqString";
    case State::jsTemplate: return "jsTemplate";
    case State::jsRegexp: return "jsRegexp";
    case State::jsRegexpClass: return "jsRegexpClass";
    case State::jsLineComment: return "jsLineComment";
    case State::jsBlockComment: return "jsBlockComment";
    case State::css: return "css";
    case State::cssDqString: return "cssDqString";
    case State::cssSqString: return "cssSqString";
    case State::cssComment: return "cssComment";
    case State::htmlComment: return "htmlComment";
    case State::bogusComment: return "bogusComment";
    case State::srcdoc: return "srcdoc";
  }
  return "?";
}

// The states whose `slash` still matters; a comment keeps the expectation from before it.
bool isJsState(State s) noexcept { return s == State::js || s == State::jsLineComment || s == State::jsBlockComment; }

}  // namespace

// Trades the attribute kind for a state, so `attr` must still be set on entry; `element` is kept
// for when the tag ends. Script in a value starts where an expression may, so a slash opens a
// pattern. The analysis also calls this for a value written right after "=".
Context valueContext(Context c, Delim delim) {
  switch (c.attr) {
    case AttrKind::none:
    case AttrKind::normal: c.state = State::attr; break;
    case AttrKind::url:
      c.state = State::url;
      c.urlPart = UrlPart::start;
      break;
    case AttrKind::js:
      c.state = State::js;
      c.slash = JsSlash::regexp;
      break;
    case AttrKind::css: c.state = State::css; break;
    case AttrKind::srcdoc: c.state = State::srcdoc; break;
  }
  c.attr = AttrKind::none;
  c.delim = delim;
  return c;
}

// Fields at none are left out: the start of a script reads "js element=script slash=regexp". The
// text ends up in error messages.
std::string toString(const Context& c) {
  std::string out(stateName(c.state));
  if (c.element != Element::none) out.append(" element=").append(elementName(c.element));
  switch (c.delim) {
    case Delim::none: break;
    case Delim::doubleQuote: out.append(" delim=dq"); break;
    case Delim::singleQuote: out.append(" delim=sq"); break;
    case Delim::unquoted: out.append(" delim=unquoted"); break;
  }
  switch (c.attr) {
    case AttrKind::none: break;
    case AttrKind::normal: out.append(" attr=normal"); break;
    case AttrKind::url: out.append(" attr=url"); break;
    case AttrKind::js: out.append(" attr=js"); break;
    case AttrKind::css: out.append(" attr=css"); break;
    case AttrKind::srcdoc: out.append(" attr=srcdoc"); break;
  }
  switch (c.urlPart) {
    case UrlPart::none: break;
    case UrlPart::start: out.append(" url=start"); break;
    case UrlPart::rest: out.append(" url=rest"); break;
  }
  switch (c.slash) {
    case JsSlash::none: break;
    case JsSlash::regexp: out.append(" slash=regexp"); break;
    case JsSlash::divide: out.append(" slash=divide"); break;
    case JsSlash::unknown: out.append(" slash=unknown"); break;
  }
  return out;
}

Transition afterText(Context start, std::string_view text) { return Scanner(start, text).run(); }

Expected<Context> contextAfter(std::string_view text, Context start) {
  Transition t = afterText(start, text);
  if (!t.ok()) return makeError(t.error);
  return t.context;
}

// closeTag() passes none for end tags and ordinary elements. A script begins where an expression
// may, hence the regexp expectation.
Context contentOf(Element element) {
  Context c;
  c.element = element;
  switch (element) {
    case Element::none: c.state = State::text; break;
    case Element::script:
      c.state = State::js;
      c.slash = JsSlash::regexp;
      break;
    case Element::style: c.state = State::css; break;
    case Element::title:
    case Element::textarea: c.state = State::rcdata; break;
  }
  return c;
}

Expected<Context> join(const Context& a, const Context& b) {
  if (a == b) return a;
  auto betweenAttributes = [](State s) { return s == State::tag || s == State::afterName || s == State::nameEnded; };
  // After "<input" one branch may add a whole attribute and another nothing: either way the tag
  // goes on. When a name may still grow in one of them, the joined nameEnded (with no attribute
  // kind) accepts only a space, "/" or ">" next.
  if (betweenAttributes(a.state) && betweenAttributes(b.state) && a.element == b.element) {
    Context c{State::tag, a.element};
    if (a.state == State::nameEnded || b.state == State::nameEnded) c.state = State::nameEnded;
    return c;
  }
  // Copies, since each rule below forgets one field; comparing the whole contexts afterwards still
  // refuses a difference in delimiter or element.
  Context x = a, y = b;
  // Text after a URL prefix is encoded as a component, which is safe at the start as well.
  if (x.state == State::url && y.state == State::url) {
    x.urlPart = y.urlPart = UrlPart::rest;
    if (x == y) return x;
  }
  // Code that may or may not end in an operand: a later "/" is refused.
  if (isJsState(x.state) && x.state == y.state) {
    x.slash = y.slash = JsSlash::unknown;
    if (x == y) return x;
  }
  return makeError("branches end in different contexts (" + toString(a) + " and " + toString(b) + ")");
}

}  // namespace tavo::html
