#pragma once
// The escapers, one per kind of place a value can stand in. Each appends to `out`; none fails
// except writeJsValue, for a point in time that has no RFC 3339 form.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "html/value.hpp"

namespace tavo::html {

// What replaces a URL with a scheme other than http, https or mailto.
inline constexpr std::string_view kUnsafeUrl = "#unsafe-url";
// What replaces a value that is not a safe style token.
inline constexpr std::string_view kUnsafeStyle = "unsafe-style";

// HTML text, RCDATA and quoted attribute values: NUL, ", &, ', +, <, >.
void escapeHtml(std::string_view text, std::string& out);

// Unquoted attribute values: escapeHtml's set and the white space, "=" and "`" that would end or
// change the value.
void escapeHtmlUnquoted(std::string_view text, std::string& out);

// A value at the start of a URL attribute: kUnsafeUrl when it has a scheme (text before a first
// ":" with no "/" before it) other than http, https or mailto, in any case; otherwise the value
// with every byte that URL syntax does not allow percent-encoded, valid %XX escapes kept.
void filterUrl(std::string_view text, std::string& out);

// A value after a fixed prefix in a URL: everything but the unreserved characters
// percent-encoded, so it stays one path or query component and can never form a scheme.
void escapeUrlComponent(std::string_view text, std::string& out);

// Inside a JavaScript string literal: quotes, <, >, &, +, `, backslash, control characters and
// line terminators (U+2028, U+2029 included) as \u escapes, so "</script>" can never appear.
void escapeJsString(std::string_view text, std::string& out);

// Inside a JavaScript regular expression literal: escapeJsString and the regular expression
// operators too, so the value matches itself literally.
void escapeJsRegexp(std::string_view text, std::string& out);

// A value in JavaScript code as a literal: a string quoted and escaped, a boolean, an integer,
// null for an absent value, a list as an array, a record as an object of its fields, a point in
// time as its RFC 3339 string. Padded with blanks where it could run into a neighbouring word.
Expected<void> writeJsValue(const Value& value, std::string& out);

// Style: the text when it is a safe style token (letters, digits, blank, "#", "%", ".", ",",
// "-", "_" and not "expression"), else kUnsafeStyle.
void filterCss(std::string_view text, std::string& out);

// The same escapers in the form the renderer uses: the result is `text` itself when the escaper
// would copy it unchanged, which is the common case and saves the copy; otherwise it is written
// to `scratch` (replacing what it held) and viewed there.
std::string_view escapedHtml(std::string_view text, std::string& scratch);
std::string_view escapedHtmlUnquoted(std::string_view text, std::string& scratch);
std::string_view filteredUrl(std::string_view text, std::string& scratch);
std::string_view escapedUrlComponent(std::string_view text, std::string& scratch);
std::string_view escapedJsString(std::string_view text, std::string& scratch);
std::string_view escapedJsRegexp(std::string_view text, std::string& scratch);
std::string_view filteredCss(std::string_view text) noexcept;

}  // namespace tavo::html
