// Contextual escaping: template -> output, template -> error, text -> context after it.

#include <cctype>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "html/context.hpp"
#include "test_data.hpp"

namespace tavo::html {
namespace {

using testing::renderOne;

// Checks contextual escaping from both sides, through whole templates and through the text scanner
// alone. The first tables send small templates through renderOne and compare either the output or
// a part of the error message, so parsing, context tracking, escaping and rendering are exercised
// together. The last table feeds plain text to contextAfter and compares the printed Context. The
// same rows are then cut in two and passed through afterText twice, the second call starting from
// the context the first one returned, which must lead to the same result as reading the text in
// one go.
struct OutputCase {
  std::string_view name;
  std::string input;
  std::string expected;
};

// Q is "quoted" & 'single' + plus, H is <Hello>.
constexpr std::string_view kQHtml = "&#34;quoted&#34; &amp; &#39;single&#39; &#43; plus";
constexpr std::string_view kQJs = R"(\u0022quoted\u0022 \u0026 \u0027single\u0027 \u002b plus)";

// The same value must come out differently by position. Js is left as it is in a title attribute,
// is replaced by "#unsafe-url" at the start of an href, and becomes "javascript%3Aalert%281%29"
// after the prefix "/i/", where it can no longer supply the scheme. A change to one escaper should
// therefore move only the rows of its own context; if others move too, the context tracking has
// changed.
TEST(Escape, WritesEachValueForItsContext) {
  // Copies of the two constants as strings, so that the rows below can join them to literals with
  // +.
  const std::string qHtml(kQHtml), qJs(kQJs);
  // Scalars in a script carry a space on each side, so "a / {{ N }}" gives two spaces before 42,
  // one from the template and one from the value. The padding keeps a value from merging with the
  // token next to it, as a minus sign before -5 would. Inside a string literal there is no
  // padding, and N followed by T gives "42true". An absent value writes nothing in HTML text but
  // null in a script, where an empty place would break the syntax.
  const OutputCase cases[] = {
      // HTML text and RCDATA.
      {"text", "<p>{{ H }}</p>", "<p>&lt;Hello&gt;</p>"},
      {"textQuotes", "{{ Q }}", qHtml},
      {"textNul", "{{ Nul }}",
       "a\xEF\xBF\xBD"
       "b"},
      {"textNonAscii", "{{ Uni }}", "caf\xC3\xA9 \xE2\x80\xA8"},
      {"textScalars", "{{ N }} {{ Neg }} {{ Zero }} {{ T }} {{ F }} [{{ Absent }}]", "42 -5 0 true false []"},
      {"textTime", "{{ Time }}", "2021-03-05T14:02:07.5&#43;01:00"},
      {"textDate", "{{ Time | date(\"%Y-%m-%d %H:%M\") }}", "2021-03-05 14:02"},
      {"textScript", "{{ Script }}", "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"title", "<title>{{ H }} {{ Q }}</title>", "<title>&lt;Hello&gt; " + qHtml + "</title>"},
      {"textarea", "<textarea>{{ Script }}</textarea>",
       "<textarea>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"},
      {"afterScriptElement", "<script>var x = '</SCRIPT>';</script>{{ H }}",
       "<script>var x = '</SCRIPT>';</script>&lt;Hello&gt;"},
      // Ordinary attribute values, by quoting.
      {"attrDq", "<a title=\"{{ Q }}\">", "<a title=\"" + qHtml + "\">"},
      {"attrSq", "<a title='{{ Q }}'>", "<a title='" + qHtml + "'>"},
      {"attrUnquoted", "<a title={{ Q }}>",
       "<a title=&#34;quoted&#34;&#32;&amp;&#32;&#39;single&#39;&#32;&#43;&#32;plus>"},
      {"attrUnquotedWhiteSpace", "<a title={{ Ws }}>", "<a title=a&#61;b&#96;c&#9;d&#10;e&#32;f>"},
      {"attrQuotedWhiteSpace", "<a title=\"{{ Ws }}\">", "<a title=\"a=b`c\td\ne f\">"},
      {"attrUnquotedNul", "<a title={{ Nul }}>", "<a title=a&#xfffd;b>"},
      {"attrQuotedNul", "<a title=\"{{ Nul }}\">",
       "<a title=\"a\xEF\xBF\xBD"
       "b\">"},
      {"attrUnquotedEmpty", "<input value={{ Empty }} type=text>", "<input value=\"\" type=text>"},
      {"attrUnquotedAfterSpace", "<input value= {{ H }}>", "<input value= &lt;Hello&gt;>"},
      {"attrDataIsNotUrl", "<div data-x=\"{{ Js }}\">", "<div data-x=\"javascript:alert(1)\">"},
      {"attrAfterUrlAttr", "<a href=\"/x\" title=\"{{ Js }}\">", "<a href=\"/x\" title=\"javascript:alert(1)\">"},
      {"booleanAttribute", "<input {% if T %}checked{% endif %}>", "<input checked>"},
      {"booleanAttributeAfterName", "<input{% if T %} checked{% endif %} value=\"{{ H }}\">",
       "<input checked value=\"&lt;Hello&gt;\">"},
      // URL attributes: the scheme check at the start, component encoding after a prefix.
      {"urlJavascript", "<a href=\"{{ Js }}\">", "<a href=\"#unsafe-url\">"},
      {"urlJavascriptUpper", "<img src=\"{{ JsUpper }}\">", "<img src=\"#unsafe-url\">"},
      {"urlJavascriptSpace", "<a href=\"{{ JsSpace }}\">", "<a href=\"#unsafe-url\">"},
      {"urlData", "<a href=\"{{ DataUrl }}\">", "<a href=\"#unsafe-url\">"},
      {"urlAction", "<form action=\"{{ Js }}\">", "<form action=\"#unsafe-url\">"},
      {"urlFormaction", "<button formaction='{{ Js }}'>", "<button formaction='#unsafe-url'>"},
      {"urlPoster", "<video poster=\"{{ Js }}\">", "<video poster=\"#unsafe-url\">"},
      {"urlCite", "<q cite=\"{{ Js }}\">", "<q cite=\"#unsafe-url\">"},
      {"urlObjectData", "<object data=\"{{ Js }}\">", "<object data=\"#unsafe-url\">"},
      {"urlNameContainsUrl", "<a data-url=\"{{ Js }}\">", "<a data-url=\"#unsafe-url\">"},
      {"urlNameContainsUri", "<x myUri=\"{{ Js }}\">", "<x myUri=\"#unsafe-url\">"},
      {"urlXlink", "<a xlink:href=\"{{ Js }}\">", "<a xlink:href=\"#unsafe-url\">"},
      {"urlScriptSrc", "<script src=\"{{ Js }}\"></script>", "<script src=\"#unsafe-url\"></script>"},
      {"urlUnquoted", "<a href={{ Js }}>", "<a href=#unsafe-url>"},
      {"urlUnquotedEmpty", "<a href={{ Empty }}>", "<a href=\"\">"},
      {"urlEmpty", "<a href=\"{{ Empty }}\">", "<a href=\"\">"},
      {"urlHttp", "<a href=\"{{ Http }}\">", "<a href=\"http://example.com/a%20b?x=1&amp;y=%3C2%3E#f\">"},
      {"urlHttpsUpper", "<a href=\"{{ HttpsUpper }}\">", "<a href=\"HTTPS://example.com/\">"},
      {"urlMailto", "<a href=\"{{ Mail }}\">", "<a href=\"mailto:a@b.c\">"},
      {"urlRelative", "<a href=\"{{ Rel }}\">", "<a href=\"/a/b%20c\">"},
      {"urlSlashBeforeColon", "<a href=\"{{ SlashColon }}\">", "<a href=\"a/b:c\">"},
      {"urlKeepsValidEscapes", "<a href=\"{{ Escaped }}\">", "<a href=\"/a%20b%25zz%254\">"},
      {"urlQuotes", "<a href='{{ Q }}'>", "<a href='%22quoted%22%20&amp;%20&#39;single&#39;%20&#43;%20plus'>"},
      {"urlLessThan", "<a href=\"{{ H }}\">", "<a href=\"%3CHello%3E\">"},
      {"urlNonAscii", "<a href=\"{{ Uni }}\">", "<a href=\"caf%C3%A9%20%E2%80%A8\">"},
      {"urlAfterPrefix", "<a href=\"/i/{{ Js }}\">", "<a href=\"/i/javascript%3Aalert%281%29\">"},
      {"urlPathComponent", "<a href=\"/i/{{ Rel }}\">", "<a href=\"/i/%2Fa%2Fb%20c\">"},
      {"urlQueryComponent", "<a href=\"/search?q={{ Q }}\">",
       "<a href=\"/search?q=%22quoted%22%20%26%20%27single%27%20%2B%20plus\">"},
      {"urlSecondValue", "<a href=\"{{ H }}{{ Js }}\">", "<a href=\"%3CHello%3Ejavascript%3Aalert%281%29\">"},
      {"urlNumber", "<a href=\"/i/{{ N }}\">", "<a href=\"/i/42\">"},
      // Script: values become literals; inside a string, escaped string content.
      {"jsString", "<script>var x = {{ Q }};</script>", "<script>var x = \"" + qJs + "\";</script>"},
      {"jsEndTag", "<script>var x = {{ Script }};</script>",
       R"(<script>var x = "\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e";</script>)"},
      {"jsScalars", "<script>var n = {{ N }}, m = {{ Neg }}, t = {{ T }}, a = {{ Absent }};</script>",
       "<script>var n =  42 , m =  -5 , t =  true , a =  null ;</script>"},
      {"jsListAndRecord", "<script>var l = {{ Mixed }}, u = {{ User }};</script>",
       R"(<script>var l = ["x",1,true,null], u = {"Name":"Ann \u003cadmin\u003e"};</script>)"},
      {"jsTime", "<script>var t = {{ Time }};</script>",
       R"(<script>var t = "2021-03-05T14:02:07.5\u002b01:00";</script>)"},
      {"jsInsideDqString", "<script>var s = \"{{ Q }}\";</script>", "<script>var s = \"" + qJs + "\";</script>"},
      {"jsInsideSqString", "<script>var s = '{{ Script }}';</script>",
       R"(<script>var s = '\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e';</script>)"},
      {"jsStringScalars", "<script>var s = \"{{ N }}{{ T }}\";</script>", "<script>var s = \"42true\";</script>"},
      {"jsNulAndSeparator", "<script>var s = '{{ Nul }}{{ Uni }}';</script>",
       "<script>var s = 'a\\u0000bcaf\xC3\xA9 \\u2028';</script>"},
      {"jsRegexp", "<script>var r = /^{{ Http }}$/;</script>",
       R"(<script>var r = /^http:\u002f\u002fexample\u002ecom\u002fa b\u003fx=1\u0026y=\u003c2\u003e#f$/;</script>)"},
      {"jsAfterDivision", "<script>var r = a / {{ N }};</script>", "<script>var r = a /  42 ;</script>"},
      {"jsLineComment", "<script>// {{ H }}\nx = {{ N }}</script>", "<script>// \nx =  42 </script>"},
      {"jsBlockComment", "<script>/* {{ H }} */</script>", "<script>/*  */</script>"},
      {"jsAfterScript", "<script>x = 1</script>{{ H }}", "<script>x = 1</script>&lt;Hello&gt;"},
      {"jsEventHandler", "<button onclick=\"f({{ Q }})\">", "<button onclick=\"f(&#34;" + qJs + "&#34;)\">"},
      {"jsEventHandlerString", "<button onclick='f(\"{{ H }}\")'>", R"(<button onclick='f("\u003cHello\u003e")'>)"},
      {"jsEventHandlerReference", "<a onclick=\"x = &#39;{{ H }}&#39;\">",
       R"(<a onclick="x = &#39;\u003cHello\u003e&#39;">)"},
      {"jsEventHandlerUnquoted", "<button onclick=f({{ H }})>", R"(<button onclick=f(&#34;\u003cHello\u003e&#34;)>)"},
      {"jsEventHandlerUpper", "<button OnClick=\"f({{ N }})\">", "<button OnClick=\"f( 42 )\">"},
      // Style: safe tokens pass, everything else is replaced.
      {"cssAttr", "<p style=\"color: {{ Css }}\">", "<p style=\"color: red\">"},
      {"cssFont", "<p style=\"font-family: {{ CssFont }}\">", "<p style=\"font-family: Noto Sans, sans-serif\">"},
      {"cssNumber", "<p style=\"width: {{ N }}%\">", "<p style=\"width: 42%\">"},
      {"cssSemicolon", "<p style=\"color: {{ CssBad }}\">", "<p style=\"color: unsafe-style\">"},
      {"cssExpression", "<style>p { color: {{ CssExpr }} }</style>", "<style>p { color: unsafe-style }</style>"},
      {"cssExpressionWord", "<p style=\"x: {{ CssWord }}\">", "<p style=\"x: unsafe-style\">"},
      {"cssAngle", "<style>p { color: {{ H }} }</style>", "<style>p { color: unsafe-style }</style>"},
      {"cssQuotes", "<p style=\"font-family: '{{ Q }}'\">", "<p style=\"font-family: 'unsafe-style'\">"},
      {"cssEndTag", "<style>{{ Script }}</style>", "<style>unsafe-style</style>"},
      {"cssUnquoted", "<p style=font-family:{{ CssFont }}>", "<p style=font-family:Noto&#32;Sans,&#32;sans-serif>"},
      {"cssComment", "<style>/* {{ H }} */</style>", "<style>/*  */</style>"},
      // Comments keep nothing of a value.
      {"htmlComment", "<!-- {{ H }} -->{{ H }}", "<!--  -->&lt;Hello&gt;"},
      {"declaration", "<!DOCTYPE html>{{ H }}", "<!DOCTYPE html>&lt;Hello&gt;"},
      {"templateComment", "<p>{# {{ H }} #}x</p>", "<p>x</p>"},
  };
  // A failing row is recorded and the loop goes on, so one run reports every broken row by name.
  for (const OutputCase& c : cases) {
    Expected<std::string> output = renderOne(c.input);
    // The error must be handled before the output is dereferenced, since an Expected that holds an
    // error has no string to compare.
    if (!output) {
      ADD_FAILURE() << c.name << ": " << output.error().message;
      continue;
    }
    // The whole output is compared, so the template's own text around a value must also come
    // through unchanged.
    EXPECT_EQ(*output, c.expected) << c.name << ": " << c.input;
  }
}

struct ErrorCase {
  std::string_view name;
  std::string input;
  std::string expected;  // a part of the message, from the location on
};

// Failures of every stage arrive through the same Expected, whether the template does not parse,
// has no safe escaping or fails on its data. The rows can tell the stages apart only by the
// message. A template must therefore be wrong in just one way, or an earlier check could answer in
// place of the one the row is meant for.
TEST(Escape, RefusesWhatCannotBeEscapedSafely) {
  const ErrorCase cases[] = {
      // Templates that leave something open.
      {"unclosedTag", "<a href=\"x\"", "t:1: template \"t\" ends inside a tag (tag), not where it starts: in text"},
      {"unclosedTagName", "<p>\n<a", "t:2: template \"t\" ends inside a tag (nameEnded)"},
      {"unclosedAttribute", "<a title=\"x>", "t:1: template \"t\" ends inside an attribute value (attr delim=dq)"},
      {"unclosedAttributeValue", "<p>\n<a title='{{ H }}>\n", "t:2: template \"t\" ends inside an attribute value"},
      {"unclosedScript", "<script>var x = 1;", "t:1: template \"t\" ends inside <script>"},
      {"unclosedStyle", "<style>p {}", "t:1: template \"t\" ends inside <style>"},
      {"unclosedTitle", "<title>x", "t:1: template \"t\" ends inside <title>"},
      {"unclosedComment", "<!-- x", "t:1: template \"t\" ends inside a comment"},
      // Branches and loops that end elsewhere than they start.
      {"ifBranches", "{% if T %}<a href=\"x\">{% else %}<a href=\"y\"{% endif %}>",
       "t:1: branches of this if end in different contexts"},
      {"ifWithoutElse", "{% if T %}<script>{% endif %}</script>", "t:1: branches of this if end in different contexts"},
      {"elifBranch", "x\n{% if T %}a{% elif F %}<b title='{% else %}c{% endif %}'>",
       "t:2: branches of this if end in different contexts"},
      {"forBody", "{% for x in List %}<a title=\"{% endfor %}\">", "t:1: the body of this for ends in another context"},
      {"forElse", "{% for x in List %}a{% else %}<b{% endfor %}>",
       "t:1: this for and its else end in different contexts"},
      // Values where no escaping is safe.
      {"valueInTag", "<a {{ H }}>", "t:1: a value inside a tag, where only attribute values can be written"},
      {"valueInTagName", "<a{{ H }}>", "t:1: a value inside a tag"},
      {"valueAfterName", "<a href {{ H }}>", "t:1: a value inside a tag"},
      {"valueAfterLessThan", "<{{ H }}>", "t:1: a template action right after \"<\""},
      {"valueAfterEndTagOpen", "</{{ H }}>", "t:1: a template action right after \"</\""},
      {"valueAfterCommentOpen", "<!--{{ H }}-->", "t:1: a template action right after \"<!--\""},
      {"valueInTemplateLiteral", "<script>var s = `{{ H }}`;</script>",
       "t:1: a value inside a JavaScript template literal"},
      {"substitutionInTemplateLiteral", "<script>var s = `${x}`;</script>",
       "t:1: \"${\" in a JavaScript template literal"},
      {"valueInSrcdoc", "<iframe srcdoc=\"{{ H }}\"></iframe>", "t:1: a value inside srcdoc"},
      {"valueInEndTag", "<script>var x = \"</scr{{ H }}ipt>\";</script>",
       "t:1: a template action inside what may be the end tag </script>"},
      {"valueAfterBackslash", "<script>var x = \"\\{{ H }}\";</script>",
       "t:1: a template action right after a backslash"},
      {"valueAfterSlash", "<script>x = 1 /{{ N }}</script>", "t:1: a template action right after \"/\" in a script"},
      {"ambiguousSlash", "<script>{% if T %}x{% else %}({% endif %}/ 2</script>",
       "t:1: \"/\" that may be a division or a regular expression"},
      {"splitAttributeName", "<a hr{% if T %}ef{% endif %}=\"{{ Js }}\">",
       "t:1: a tag or attribute name split by a template action"},
      {"splitTagName", "<scr{% if T %}ipt{% endif %}>", "t:1: a tag or attribute name split by a template action"},
      {"equalsWithoutName", "<a {% if T %}href{% endif %}=\"x\">", "t:1: a tag or attribute name split"},
      {"unknownInclude", "x\n{% include \"nope\" %}", "t:2: no template named \"nope\""},
      // Parse errors, with the line.
      {"unexpectedEndfor", "<p>\n\n{% endfor %}", "t:3: unexpected endfor"},
      {"unexpectedElse", "{% else %}", "t:1: unexpected else"},
      {"unexpectedEndblock", "{% if T %}{% endblock %}{% endif %}", "t:1: unexpected endblock"},
      {"unclosedFor", "a\n{% for x in List %}", "t:2: unclosed for"},
      {"unclosedIf", "{% if T %}{% else %}", "t:1: unclosed if"},
      {"unclosedBlock", "\n\n{% block b %}", "t:3: unclosed block \"b\""},
      {"unclosedOutput", "a\n{{ H", "t:2: unclosed {{"},
      {"unclosedStatement", "{% if T", "t:1: unclosed {%"},
      {"unclosedTemplateComment", "{# x", "t:1: unclosed comment"},
      {"emptyOutput", "{{ }}", "t:1: empty {{ }}"},
      {"missingCondition", "{% if %}{% endif %}", "t:1: expected an expression"},
      {"unknownStatement", "{% frob %}", "t:1: unknown statement \"frob\""},
      {"unknownFilter", "{{ H | upper }}", "t:1: unknown filter \"upper\""},
      {"chainedComparison", "{{ N == 1 == T }}", "t:1: comparisons do not chain"},
      {"unterminatedString", "{{ 'x }}", "t:1: unterminated string"},
      {"badCharacter", "{{ H + 1 }}", "t:1: unexpected character '+'"},
      {"trailingToken", "{{ H H }}", "t:1: unexpected \"H\""},
      {"loopAttribute", "{% for x in List %}{{ loop.foo }}{% endfor %}", "t:1: loop has index, first and last"},
      {"badFor", "{% for x List %}{% endfor %}", "t:1: expected {% for name in expression %}"},
      {"endblockName", "{% block a %}{% endblock b %}", "t:1: endblock \"b\" closes block \"a\""},
      {"duplicateBlock", "{% block a %}x{% endblock %}\n{% block a %}y{% endblock %}",
       "t:2: block \"a\" is already defined at line 1"},
      {"includeWithoutName", "{% include header %}", "t:1: include needs a template name in quotes"},
      {"lineOfMultilineAction", "{{\nH\n|\nupper }}", "t:4: unknown filter \"upper\""},
      // Rendering failures.
      {"unknownName", "<p>\n{{ Nope }}</p>", "t:2: unknown name \"Nope\""},
      {"unknownField", "{{ User.Nope }}", "t:1: User has no field \"Nope\""},
      {"fieldOfString", "{{ H.x }}", "t:1: H is a string, it has no field \"x\""},
      {"fieldOfAbsent", "{{ Absent.x }}", "t:1: Absent is absent, it has no field \"x\""},
      {"unknownMethod", "{{ User.Fly() }}", "t:1: User has no method \"Fly\""},
      {"failingMethod", "{{ User.HasRole(1) }}", "t:1: User.HasRole: HasRole takes one text"},
      {"loopOverString", "{% for x in H %}{% endfor %}", "t:1: H is a string, not a list"},
      {"listAsText", "{{ List }}", "t:1: a list cannot be written as text"},
      {"recordAsText", "<a title=\"{{ User }}\">", "t:1: a record cannot be written as text"},
      {"compareLists", "{% if List == List %}{% endif %}", "t:1: a list cannot be compared"},
      {"dateOfNumber", "{{ N | date(\"%Y\") }}", "t:1: date needs a time, N is an integer"},
      {"lengthOfNumber", "{{ N | length }}", "t:1: N is an integer, it has no length"},
      {"loopOutsideFor", "{{ loop.index }}", "t:1: loop is only defined inside a for"},
  };
  // The reverse of the loop above: here an output is the failure, and an error is what each row
  // expects.
  for (const ErrorCase& c : cases) {
    Expected<std::string> output = renderOne(c.input);
    if (output) {
      // Prints what was rendered, because that shows how the value slipped through unrefused.
      ADD_FAILURE() << c.name << ": rendered " << *output;
      continue;
    }
    // A substring match leaves room for text before the location and after the quoted part, so
    // rewording the tail of a message need not break a row.
    EXPECT_THAT(output.error().message, ::testing::HasSubstr(c.expected)) << c.name << ": " << c.input;
  }
}

// A time can be valid and still have no RFC 3339 form, which allows four digits for the year.
// Writing it must then end the render with an error at the action's location, not put out a
// malformed date.
TEST(Escape, TimeWithoutRfc3339FormFailsTheRender) {
  Timestamp farFuture = testing::sampleTime();
  // std::chrono::years counts average Gregorian years of 365.2425 days. 8000 of them are exactly
  // twenty 400-year cycles, or 2,921,940 days, so month and day stay the same and only the year
  // moves, from 2021 to 10021.
  farFuture.seconds += std::chrono::years(8000);
  Record r;
  r.add("When", farFuture);
  // The record is moved into data, so r must not be used after this. All the renders below share
  // data.
  const Value data(std::move(r));
  // HTML text and script write the time by different routes, one as escaped text and the other as
  // a string literal, so each has to pass the failure on.
  for (std::string_view text : {"<p>{{ When }}</p>", "<script>var w = {{ When }};</script>"}) {
    Expected<std::string> output = testing::renderSources({{"t", std::string(text)}}, "t", data);
    ASSERT_FALSE(output) << text;
    // Only the location is fixed here; the wording after it is free to change.
    EXPECT_THAT(output.error().message, ::testing::StartsWith("t:1: ")) << text;
  }
  // The date filter writes any year.
  Expected<std::string> year = testing::renderSources({{"t", "{{ When | date('%Y') }}"}}, "t", data);
  // Shows that the refusals above come from the written form and not from the value, since the
  // same record renders once a format is given.
  ASSERT_TRUE(year) << year.error().message;
  EXPECT_EQ(*year, "10021");
}

// The text is read from the default context, which prints as "text", the state at the start of a
// template.
struct ContextCase {
  std::string text;
  // The state's name comes first, followed by the details that matter in it. After an opened href
  // quote, "url delim=dq url=start" says that a double quote ends the value and that nothing of
  // the URL has been written yet; one more character turns start into rest. In script states,
  // slash says whether the next "/" would divide or open a regular expression.
  std::string expected;
};

// Tells whether a cut between these two characters would split one script token. For "va|r" and
// "1|.5" it is true, as letters, digits, "_", "$" and "." all count as parts of a word. For "x| "
// and "=| " it is false, because a token ends there anyway.
bool sameScriptToken(char before, char after) {
  auto word = [](char ch) {
    // The cast is needed because std::isalnum is undefined for negative values other than EOF, and
    // the table holds bytes above 0x7F, which are negative where char is signed.
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || ch == '.';
  };
  // Of the operators only a doubled plus or minus counts. Read apart, the two signs of "a++" are
  // two operators, after which a slash opens a regular expression, whereas after the whole "++" it
  // divides.
  return (word(before) && word(after)) || (before == after && (before == '+' || before == '-'));
}

// Every entry is also read split in two at each byte: wherever both halves are accepted, the
// context after them must be the context after the whole.
const ContextCase kContextCases[] = {
    {"", "text"},
    {"Hello, World!", "text"},
    {"a < b", "text"},
    {"<a", "nameEnded"},
    {"<a ", "tag"},
    {"<a href", "nameEnded attr=url"},
    {"<a href ", "afterName attr=url"},
    {"<a href=", "beforeValue attr=url"},
    {"<a href= ", "beforeValue attr=url"},
    {"<a href=\"", "url delim=dq url=start"},
    {"<a href='", "url delim=sq url=start"},
    {"<a href=\"/x", "url delim=dq url=rest"},
    {"<a href=x", "url delim=unquoted url=rest"},
    {"<a href=x ", "tag"},
    {"<a href='x'", "tag"},
    {"<a href=\"x\"title=\"", "attr delim=dq"},
    {"<a href=\"x\" title", "nameEnded attr=normal"},
    {"<a title=\"x\"/", "tag"},
    {"<a title=\"", "attr delim=dq"},
    {"<a title='a\"b", "attr delim=sq"},
    {"<a data=\"", "url delim=dq url=start"},
    {"<a data-url=\"", "url delim=dq url=start"},
    {"<a DATA-URI=\"", "url delim=dq url=start"},
    {"<a xlink:href=\"", "url delim=dq url=start"},
    {"<a xmlns:svg=\"", "url delim=dq url=start"},
    {"<a data-x=\"", "attr delim=dq"},
    {"<img src=", "beforeValue attr=url"},
    {"<a onclick=\"", "js delim=dq slash=regexp"},
    {"<a OnClick=\"x", "js delim=dq slash=divide"},
    {"<a onclick=x", "js delim=unquoted slash=divide"},
    {"<a onclick=\"f(&quot;", "jsDqString delim=dq"},
    {"<a onclick='f(&#39;", "jsSqString delim=sq"},
    {"<a onclick='f(&#x27;a&apos;", "js delim=sq slash=divide"},
    {"<a onclick=\"x = 1\" href=\"", "url delim=dq url=start"},
    {"<a style=\"", "css delim=dq"},
    {"<a style=\"color: '", "cssSqString delim=dq"},
    {"<a style=\"/* x", "cssComment delim=dq"},
    {"<iframe srcdoc=\"", "srcdoc delim=dq"},
    {"<script", "nameEnded element=script"},
    {"<script ", "tag element=script"},
    {"<script src=\"", "url element=script delim=dq url=start"},
    {"<script src=\"x\">", "js element=script slash=regexp"},
    {"<script>", "js element=script slash=regexp"},
    {"<SCRIPT type=module>", "js element=script slash=regexp"},
    {"<script/>", "js element=script slash=regexp"},
    {"<script>var x = 1", "js element=script slash=divide"},
    {"<script>var x = '", "jsSqString element=script"},
    {"<script>var x = \"a\\\"b", "jsDqString element=script"},
    {"<script>var x = \"a\\\\\"", "js element=script slash=divide"},
    {"<script>x = `a", "jsTemplate element=script"},
    {"<script>x = /a", "jsRegexp element=script"},
    {"<script>x = /[/", "jsRegexpClass element=script"},
    {"<script>x = /[/]\\//", "js element=script slash=divide"},
    {"<script>x = /a/g", "js element=script slash=divide"},
    {"<script>x = a / ", "js element=script slash=regexp"},
    {"<script>x = a++ / ", "js element=script slash=regexp"},
    {"<script>return /a", "jsRegexp element=script"},
    {"<script>x = 1.5 / ", "js element=script slash=regexp"},
    {"<script>}/a", "jsRegexp element=script"},
    {"<script>// c", "jsLineComment element=script slash=regexp"},
    {"<script>x // c\n", "js element=script slash=divide"},
    {"<script>x // c\xE2\x80\xA8", "js element=script slash=divide"},
    {"<script>/* c", "jsBlockComment element=script slash=regexp"},
    {"<script>x /* c */", "js element=script slash=divide"},
    {"<script>x</script>", "text"},
    {"<script>x</SCRIPT >", "text"},
    {"<script>'</script>", "text"},
    {"<script>x</scripts>", "jsRegexp element=script"},
    {"<style>", "css element=style"},
    {"<style>p { color: \"", "cssDqString element=style"},
    {"<style>p { color: \"a\n", "css element=style"},
    {"<style>/* x", "cssComment element=style"},
    {"<style>/* x */", "css element=style"},
    {"<style></style>", "text"},
    {"<title>", "rcdata element=title"},
    {"<title><b>", "rcdata element=title"},
    {"<title></title>", "text"},
    {"<textarea>x", "rcdata element=textarea"},
    {"<textarea>x</textarea>", "text"},
    {"<!-- x", "htmlComment"},
    {"<!-- <a href=\"", "htmlComment"},
    {"<!-- x -->", "text"},
    {"<!-- x --!>", "text"},
    {"<!-->", "text"},
    {"<!--->", "text"},
    {"<!DOCTYPE", "bogusComment"},
    {"<!DOCTYPE html>", "text"},
    {"<?xml", "bogusComment"},
    {"</>", "text"},
    {"</ x>", "text"},
    {"</a", "nameEnded"},
    {"</a>", "text"},
    {"<input checked>", "text"},
    {"<a href=\"x\">", "text"},
    {"<a href=x>", "text"},
    {"<a href=>", "text"},
};

// Checks the scanner without any template around it, so a failure here points to the reading of
// the text and not to parsing or escaping.
TEST(EscapeText, ContextAfterText) {
  // Some rows turn on one character. After "x</scripts>" the script is still open, since the name
  // is longer than script; the "<" counts as an operator and the "/" then opens a regular
  // expression. A real end tag closes the script even inside a string literal. Comments leave the
  // slash setting as it was: after "x // c" and a newline a slash still divides, because x came
  // before the comment.
  for (const ContextCase& c : kContextCases) {
    Expected<Context> after = contextAfter(c.text);
    // No row is meant to be refused, so an error counts as a failure here, and the loop goes on to
    // the next row.
    if (!after) {
      ADD_FAILURE() << c.text << ": " << after.error().message;
      continue;
    }
    EXPECT_EQ(toString(*after), c.expected) << c.text;
  }
}

// A template action may stand between any two pieces of text, and then the scanner gets them in
// separate calls. Everything it needs from the first piece must therefore be in the Context it
// returns. If some of it were lost, such as a half-read end tag, the second call would end in
// another context and the values after it would be escaped wrongly.
TEST(EscapeText, SplitTextReachesTheSameContext) {
  for (const ContextCase& c : kContextCases) {
    Expected<Context> whole = contextAfter(c.text);
    // ContextAfterText already reports a row that fails as a whole, and without a result there is
    // nothing to compare the halves with.
    if (!whole) continue;
    // The cut runs from 0 up to and including the size, so each half is empty once, and the empty
    // row still gets one pass. Cuts that would fall before a UTF-8 continuation byte are left out:
    // in the sequence E2 80 A8 the scanner may be stopped before E2 but not before 80 or A8.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      // No template action can stand inside a UTF-8 sequence.
      if (cut < c.text.size() && (static_cast<unsigned char>(c.text[cut]) & 0xC0) == 0x80) continue;
      // Starts from a default Context, as contextAfter does for the whole text. Both halves are
      // views into c.text, so nothing is copied.
      Transition first = afterText(Context{}, std::string_view(c.text).substr(0, cut));
      // A refused half gives no context to compare. The property covers only cuts that both halves
      // accept, so this one is passed over and not counted as a failure.
      if (!first.ok()) continue;
      // A script word or operator cut in two is read as two tokens, as documented.
      if (first.context.state == State::js && cut > 0 && cut < c.text.size() &&
          sameScriptToken(c.text[cut - 1], c.text[cut])) {
        // Cutting "return" after "ret" leaves "urn", which reads as a name, so the slash after it
        // divides; after the whole word it opens a regular expression. The two results may rightly
        // differ. Only the js state is exempt: cuts inside strings, comments and tag names are
        // still compared. The bounds in the condition come before the indexing, because at cut 0
        // the index cut - 1 would wrap around.
        continue;
      }
      // Carries on from first.context and not from a fresh one. This hand-over is what the test is
      // about, as the second call sees none of the earlier characters.
      Transition second = afterText(first.context, std::string_view(c.text).substr(cut));
      if (!second.ok()) continue;
      // Compares the printed forms, the same ones the table uses, so a mismatch shows which part
      // of the context went astray and at which byte.
      EXPECT_EQ(toString(second.context), toString(*whole)) << c.text << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace tavo::html
