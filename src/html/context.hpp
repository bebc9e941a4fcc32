#pragma once
// The state of an HTML parser that reads the page up to a point, reduced to what decides how a
// value written at that point must be escaped; and how literal template text moves it.
//
// The analysis runs this over the literal text of every template before any output. A few
// constructions are refused rather than guessed at, because a value or a branch could change how
// the browser reads them: a value inside a tag name or an attribute name, or such a name going on
// after a template action; a template action right after "<", "</", "<!" or "<!--", inside what
// may become an end tag of <script>, <style>, <title> or <textarea>, or right after a backslash
// in a script or style string, or inside a character reference in a script or style attribute;
// and "${" inside a JavaScript template literal. Whether a "/" in a script divides or starts a
// regular expression is judged from the token before it, as a browser's tokenizer would; a
// JavaScript word or operator that a template action splits is read as two.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::html {

enum class State : std::uint8_t {
  text,            // HTML text
  rcdata,          // the content of <title> or <textarea>
  tag,             // inside a tag, between attributes
  nameEnded,       // a tag or attribute name ran up to a template action
  afterName,       // after an attribute name and white space
  beforeValue,     // after "=", before the value
  attr,            // the value of an ordinary attribute
  url,             // the value of a URL attribute
  js,              // JavaScript code: <script> content or an on* attribute value
  jsDqString,      // "..." in JavaScript
  jsSqString,      // '...'
  jsTemplate,      // `...`
  jsRegexp,        // /.../
  jsRegexpClass,   // [...] inside a regular expression
  jsLineComment,   // // ...
  jsBlockComment,  // /* ... */
  css,             // style sheet: <style> content or a style attribute value
  cssDqString,
  cssSqString,
  cssComment,
  htmlComment,   // <!-- ... -->
  bogusComment,  // <!DOCTYPE ...>, <?...>, </ ...>: up to the next ">"
  srcdoc,        // the value of srcdoc: markup that is parsed again, so no value may go there
};

// An element whose content is not parsed as markup.
enum class Element : std::uint8_t { none, script, style, title, textarea };

// How the attribute value being read ends.
enum class Delim : std::uint8_t { none, doubleQuote, singleQuote, unquoted };

// What the attribute whose name was just read holds (afterName, beforeValue).
enum class AttrKind : std::uint8_t { none, normal, url, js, css, srcdoc };

// Where in a URL attribute value: nothing written yet, or after some text.
enum class UrlPart : std::uint8_t { none, start, rest };

// What a "/" in JavaScript code would begin.
enum class JsSlash : std::uint8_t { none, regexp, divide, unknown };

struct Context {
  State state = State::text;
  Element element = Element::none;  // inside its start tag or its content
  Delim delim = Delim::none;        // inside an attribute value when not none
  AttrKind attr = AttrKind::none;
  UrlPart urlPart = UrlPart::none;
  JsSlash slash = JsSlash::none;

  friend bool operator==(const Context&, const Context&) = default;
};

// "text", "js element=script slash=regexp", "url delim=dq url=start", ...: the state and every
// field that is not at its default.
std::string toString(const Context& context);

// The outcome of reading literal text: the context after it, or why it cannot be read safely
// and where (a byte offset into the text).
struct Transition {
  Context context;
  std::string error;
  std::size_t errorOffset = 0;

  bool ok() const noexcept { return error.empty(); }
};

// Reads `text` as the browser would from `start`. The text is a whole literal run between
// template actions: its end is where a value, a branch or another template may follow.
Transition afterText(Context start, std::string_view text);

// afterText() from text context (or `start`), as an Expected.
Expected<Context> contextAfter(std::string_view text, Context start = {});

// The context after branches that end in `a` and in `b`: the same context, or one that reads the
// text after them safely for both. Fails when there is none.
Expected<Context> join(const Context& a, const Context& b);

// The context at the start of the value of the attribute just named in `c` (afterName or
// beforeValue), which `delim` ends.
Context valueContext(Context c, Delim delim);

// Where the content of an element that was just opened starts: text, rcdata, js or css.
Context contentOf(Element element);

}  // namespace tavo::html
