// The language as a page uses it, the set's replacement rules, and rendering into a sink that
// flushes or fails.

#include <exception>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "test_data.hpp"

namespace tavo::html {
namespace {

using testing::renderOne;
using testing::renderSources;
using Sources = std::vector<std::pair<std::string, std::string>>;

struct RenderCase {
  std::string_view name;
  std::string input;
  std::string expected;
};

// Each input goes through renderOne with the sample record and globals, so names such as T, Zero
// and Mixed are fields of that record. In the truth row each value guards its own character, and
// 6789AB shows which ones count as true. In nestedLoops the inner loop prints 4 at its last item,
// then the outer loop.index prints 1 or 2, so the inner loop must give the outer loop's variables
// back. Uni has 6 characters in 9 bytes, and length gives 6.
TEST(TemplateLanguage, RendersExpressionsAndStatements) {
  const RenderCase cases[] = {
      {"literals", "{{ 'single' }} {{ \"double\" }} {{ 7 }} {{ true }} {{ \"a\\\"b\\\\\" }}",
       "single double 7 true a&#34;b\\"},
      {"field", "{{ User.Name }}", "Ann &lt;admin&gt;"},
      {"method", "{{ User.HasRole(\"admin\") }} {{ User.HasRole('guest') }}", "true false"},
      {"methodInIf", "{% if User.HasRole(\"editor\") %}edit{% endif %}", "edit"},
      {"not", "{{ not T }} {{ not F }} {{ not not Empty }}", "false true false"},
      {"andOr", "{{ T and F }} {{ T and T }} {{ F or T }} {{ F or Zero }}", "false true true false"},
      {"precedence", "{{ F or T and F }} {{ (F or T) and not F }} {{ not F and T }}", "false true true"},
      {"shortCircuit", "{{ F and Nope }} {{ T or Nope }}", "false true"},
      {"equality", "{{ N == 42 }} {{ N != 42 }} {{ H == \"<Hello>\" }} {{ N == \"42\" }} {{ Absent == Absent }}",
       "true false true false true"},
      {"length", "{{ List | length }} {{ EmptyList | length }} {{ Absent | length }} {{ Uni | length }}", "2 0 0 6"},
      {"lengthCompared", "{% if List | length == 2 %}two{% endif %}", "two"},
      {"dateFormat", "{{ Time | date('%d.%m.%Y') }}", "05.03.2021"},
      {"truth",
       "{% if F %}1{% endif %}{% if Zero %}2{% endif %}{% if Empty %}3{% endif %}"
       "{% if EmptyList %}4{% endif %}{% if Absent %}5{% endif %}{% if T %}6{% endif %}"
       "{% if N %}7{% endif %}{% if H %}8{% endif %}{% if List %}9{% endif %}{% if User %}A{% endif %}"
       "{% if Time %}B{% endif %}",
       "6789AB"},
      {"elif", "{% if F %}a{% elif Zero %}b{% elif N %}c{% else %}d{% endif %}", "c"},
      {"else", "{% if F %}a{% elif Zero %}b{% else %}d{% endif %}", "d"},
      {"for", "{% for x in List %}[{{ x }}]{% endfor %}", "[&lt;a&gt;][&lt;b&gt;]"},
      {"forElseEmpty", "{% for x in EmptyList %}x{% else %}none{% endfor %}", "none"},
      {"forElseAbsent", "{% for x in Absent %}x{% else %}none{% endfor %}", "none"},
      {"forElseFull", "{% for x in List %}x{% else %}none{% endfor %}", "xx"},
      {"loopVariables",
       "{% for x in Mixed %}{{ loop.index }}{% if loop.first %}F{% endif %}"
       "{% if loop.last %}L{% endif %},{% endfor %}",
       "1F,2,3,4L,"},
      {"nestedLoops",
       "{% for a in List %}{% for b in Mixed %}{% if loop.last %}{{ loop.index }}{% endif %}"
       "{% endfor %}{{ loop.index }};{% endfor %}",
       "41;42;"},
      {"loopVariableShadows", "{% for H in List %}{{ H }}{% endfor %}{{ H }}", "&lt;a&gt;&lt;b&gt;&lt;Hello&gt;"},
      {"loopVariableGone", "{% for x in List %}{% endfor %}{% if T %}ok{% endif %}", "ok"},
      {"globals", "{{ Site }} {{ H }}", "tavo &lt;Hello&gt;"},
      {"trimBoth", "<ul>\n  {%- for x in List -%}\n  <li>{{ x }}</li>\n  {%- endfor -%}\n</ul>",
       "<ul><li>&lt;a&gt;</li><li>&lt;b&gt;</li></ul>"},
      {"trimOutput", "a  \n {{- N -}} \n  b", "a42b"},
      {"trimComment", "a \n{#- note -#}\n b", "ab"},
      {"noTrim", "a {{ N }} b", "a 42 b"},
      {"blockInPlace", "<p>{% block b %}{{ H }}{% endblock %}</p>", "<p>&lt;Hello&gt;</p>"},
      {"braceText", "{ } {x} }} %}", "{ } {x} }} %}"},
  };
  for (const RenderCase& c : cases) {
    Expected<std::string> output = renderOne(c.input);
    // A failed row is reported and skipped, so that it neither hides the rows after it nor gets
    // dereferenced below.
    if (!output) {
      ADD_FAILURE() << c.name << ": " << output.error().message;
      continue;
    }
    EXPECT_EQ(*output, c.expected) << c.name << ": " << c.input;
  }
}

// The sources are a list of pairs, not a map, because rows depend on the order of adding and on
// the same name appearing twice, as in laterFileReplacesFile.
struct SetCase {
  std::string_view name;
  Sources sources;
  std::string expected;
};

// One block has default text and the other is empty, so one output shows both which definition won
// and which default stayed. A page added after it reaches the output only through the blocks it
// defines.
const std::pair<std::string, std::string> kBase = {
    "_base.html", "<title>{% block title %}tavo{% endblock %}</title><main>{% block content %}{% endblock %}</main>"};

// A block and a whole file follow the same rule: the last definition that is not blank wins. In
// lastWins, tavo gives way to A and A to B. Blank is judged on the template, not on what it
// renders: a comment or trimmed spaces leave the default in place, while an output of Empty
// replaces the title and renders to nothing. Blocks and files are looked up alike, so an include
// of "t" finds a block, and one template included in text, a script and a link is escaped three
// ways.
TEST(TemplateSetRules, LaterNonBlankDefinitionsWin) {
  const SetCase cases[] = {
      {"baseAlone", {kBase}, "<title>tavo</title><main></main>"},
      {"pageFillsBlocks",
       {kBase, {"page.html", "{% block title %}Mine{% endblock %}\n{% block content %}<p>{{ H }}</p>{% endblock %}\n"}},
       "<title>Mine</title><main><p>&lt;Hello&gt;</p></main>"},
      {"blankReplacesNothing",
       {kBase, {"a.html", "{% block title %}A{% endblock %}"}, {"b.html", "{% block title %} \n\t{% endblock %}"}},
       "<title>A</title><main></main>"},
      {"emptyReplacesNothing",
       {kBase, {"a.html", "{% block title %}{% endblock %}"}},
       "<title>tavo</title><main></main>"},
      {"commentOnlyIsBlank",
       {kBase, {"a.html", "{% block title %} {# nothing #} {% endblock %}"}},
       "<title>tavo</title><main></main>"},
      {"trimmedToNothingIsBlank",
       {kBase, {"a.html", "{% block title -%}   {%- endblock %}"}},
       "<title>tavo</title><main></main>"},
      {"lastWins",
       {kBase, {"a.html", "{% block title %}A{% endblock %}"}, {"b.html", "{% block title %}B{% endblock %}"}},
       "<title>B</title><main></main>"},
      {"valueIsNotBlank",
       {kBase, {"a.html", "{% block title %}{{ Empty }}{% endblock %}"}},
       "<title></title><main></main>"},
      {"laterFileReplacesFile",
       {{"_base.html", "[{% include \"_footer.html\" %}]"},
        {"_footer.html", "old"},
        {"x.html", "{% block y %}{% endblock %}"},
        {"_footer.html", "new"}},
       "[new]"},
      {"blankFileReplacesNothing",
       {{"_base.html", "[{% include \"_footer.html\" %}]"}, {"_footer.html", "old"}, {"_footer.html", "\n"}},
       "[old]"},
      {"nestedBlocks",
       {{"_base.html", "{% block outer %}<b>{% block inner %}i{% endblock %}</b>{% endblock %}"},
        {"p.html", "{% block inner %}I{% endblock %}"}},
       "<b>I</b>"},
      {"includeSeesDataAndLoop",
       {{"_base.html", "{% for x in List %}{% include \"_item.html\" %}{% endfor %}"},
        {"_item.html", "<li title=\"{{ x }}\">{{ loop.index }} {{ N }}</li>"}},
       "<li title=\"&lt;a&gt;\">1 42</li><li title=\"&lt;b&gt;\">2 42</li>"},
      // One template called from two contexts is escaped for each.
      {"includeFromTwoContexts",
       {{"_base.html",
         "<p>{% include \"v\" %}</p><script>var v = {% include \"v\" %};</script>"
         "<a href=\"{% include \"v\" %}\">"},
        {"v", "{{ Js }}"}},
       "<p>javascript:alert(1)</p><script>var v = \"javascript:alert(1)\";</script><a href=\"#unsafe-url\">"},
      {"attributeSnippet", {{"_base.html", "<input {% include \"a\" %}>"}, {"a", "checked"}}, "<input checked>"},
      {"blockInTitleAndText",
       {{"_base.html", "<title>{% block t %}{{ H }}{% endblock %}</title><h1>{% include \"t\" %}</h1>"}},
       "<title>&lt;Hello&gt;</title><h1>&lt;Hello&gt;</h1>"},
  };
  for (const SetCase& c : cases) {
    Expected<std::string> output = renderSources(c.sources, "_base.html");
    if (!output) {
      ADD_FAILURE() << c.name << ": " << output.error().message;
      continue;
    }
    EXPECT_EQ(*output, c.expected) << c.name;
  }
}

struct SetErrorCase {
  std::string_view name;
  Sources sources;
  std::string expected;
};

TEST(TemplateSetRules, RefusesSetsThatCannotBePrepared) {
  const SetErrorCase cases[] = {
      {"missingRoot", {{"page.html", "x"}}, "no template named \"_base.html\""},
      {"includeCycle",
       {{"_base.html", "{% include \"a\" %}"}, {"a", "{% include \"b\" %}"}, {"b", "\n{% include \"a\" %}"}},
       "b:2: templates include each other: \"a\" -> \"b\" -> \"a\""},
      {"blockIncludesItself",
       {{"_base.html", "{% block a %}{% include \"a\" %}{% endblock %}"}},
       "_base.html:1: templates include each other: \"a\" -> \"a\""},
      {"includeLeavesTagOpen",
       {{"_base.html", "{% include \"h\" %}>"}, {"h", "<a href=\"x\""}},
       "h:1: template \"h\" ends inside a tag (tag), not where it starts: in text (text)"},
      {"blockClosesItsElement",
       {{"_base.html", "<title>{% block t %}x</title>{% endblock %}"}},
       "_base.html:1: template \"t\" ends in text (text), not where it starts: inside <title>"},
      {"replacementBreaksContext",
       {{"_base.html", "<title>{% block t %}x{% endblock %}</title>"},
        {"p.html", "{% block t %}x</title><b>{% endblock %}"}},
       "p.html:1: template \"t\" ends in text (text), not where it starts: inside <title>"},
  };
  for (const SetErrorCase& c : cases) {
    Expected<std::string> output = renderSources(c.sources, "_base.html");
    if (output) {
      ADD_FAILURE() << c.name << ": rendered " << *output;
      continue;
    }
    EXPECT_THAT(output.error().message, ::testing::HasSubstr(c.expected)) << c.name;
  }
}

// The second source has a good title block before its bad second line. If add stored definitions
// while still parsing, that block would already have replaced the old one when the parse failed,
// and the last line of the test would render new.
TEST(TemplateSetRules, ParseFailureLeavesTheSetAsItWas) {
  TemplateSet set;
  ASSERT_TRUE(set.add("_base.html", "{% block title %}old{% endblock %}", "templates/_base.html"));
  // The third argument is the name used in messages, the first is the name the set looks up. They
  // differ here so that the checks below can tell them apart.
  Expected<void> bad = set.add("p.html", "{% block title %}new{% endblock %}\n{% endfor %}", "templates/p.html");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "templates/p.html:2: unexpected endfor");
  EXPECT_FALSE(set.contains("p.html"));
  ASSERT_TRUE(set.prepare("_base.html"));
  EXPECT_EQ(set.renderToString("_base.html", Value()).value(), "old");
}

// Nesting is bounded, so that no template can take the stack of the parser or of what walks its
// tree. The tag or the page is the first level: 63 more parse, 64 are a parse failure, and so
// are the hundred thousand a fuzzer tried.
TEST(TemplateSetRules, NestingIsBounded) {
  // Each helper builds balanced source of depth n, so depth is the only thing that can make it
  // fail: parens(2) gives {{ ((1)) }}.
  auto parens = [](std::size_t n) { return "{{ " + std::string(n, '(') + "1" + std::string(n, ')') + " }}"; };
  auto nots = [](std::size_t n) {
    std::string text = "{{ ";
    for (std::size_t i = 0; i < n; ++i) text += "not ";
    return text + "1 }}";
  };
  // All openings are written before the closings, so the blocks nest; written in pairs they would
  // stand side by side at one depth.
  auto ifs = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{% if 1 %}";
    for (std::size_t i = 0; i < n; ++i) text += "{% endif %}";
    return text;
  };
  const struct {
    std::string label;
    std::string source;
    std::string failure;  // empty: it parses
  } cases[] = {
      {"63 parentheses", parens(63), ""},
      {"64 parentheses", parens(64), "t:1: expression nested too deeply"},
      {"100,000 parentheses", parens(100000), "t:1: expression nested too deeply"},
      {"63 nots", nots(63), ""},
      {"64 nots", nots(64), "t:1: expression nested too deeply"},
      {"63 ifs", ifs(63), ""},
      {"64 ifs", ifs(64), "t:1: blocks nested too deeply"},
      {"100,000 ifs", ifs(100000), "t:1: blocks nested too deeply"},
  };
  for (const auto& c : cases) {
    TemplateSet set;
    Expected<void> added = set.add("t", c.source, "t");
    if (c.failure.empty()) {
      EXPECT_TRUE(added) << c.label << ": " << (added ? "" : added.error().message);
    } else {
      ASSERT_FALSE(added) << c.label;
      EXPECT_EQ(added.error().message, c.failure) << c.label;
    }
  }
}

TEST(TemplateSetRules, RenderNeedsAPreparedRoot) {
  TemplateSet set;
  ASSERT_TRUE(set.add("a", "x"));
  Expected<std::string> output = set.renderToString("a", Value());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, "template \"a\" was not prepared");
  ASSERT_TRUE(set.prepare("a"));
  EXPECT_EQ(set.renderToString("a", Value()).value(), "x");
  // Adding a source discards the preparation: the new template may change every context.
  ASSERT_TRUE(set.add("b", "y"));
  EXPECT_FALSE(set.renderToString("a", Value()));
}

// Holds what was written since the last flush; wants a flush past `limit` bytes, and fails the
// flush numbered `failAt` (from 1) if set.
class RecordingSink final : public Sink {
 public:
  // With the default of 0 no flush fails, since the count is already 1 when it is first compared.
  explicit RecordingSink(std::size_t limit, int failAt = 0) : limit_(limit), failAt_(failAt) {}

  void write(std::string_view bytes) override { pending_.append(bytes); }
  // A size equal to the limit is enough, so with a limit of 1 the first byte asks for a flush.
  bool wantsFlush() const override { return pending_.size() >= limit_; }
  boost::asio::awaitable<Expected<void>> flush() override {
    // Counted before the comparison, so a failed flush has a number too. It leaves pending_, sent
    // and flushedSizes as they were, and everything() still returns all that was written.
    ++flushes_;
    if (flushes_ == failAt_) co_return makeError("peer went away");
    flushedSizes.push_back(pending_.size());
    sent.append(pending_);
    pending_.clear();
    co_return Expected<void>();
  }

  // Sent text comes first because it was written first. The pending rest belongs to it, as a
  // render may end with bytes below the limit still held.
  std::string everything() const { return sent + pending_; }

  std::string sent;
  std::vector<std::size_t> flushedSizes;

 private:
  std::size_t limit_;
  int failAt_;
  int flushes_ = 0;
  std::string pending_;
};

// Runs the coroutine to its end before returning, so a temporary passed as data, such as
// numbers(100), outlives the render. The template has to be named t.
Expected<void> renderAsync(const TemplateSet& set, const Value& data, Sink& sink) {
  return test::runTask(set.render("t", data, sink));
}

Value numbers(int count) {
  List items;
  for (int i = 0; i < count; ++i) items.push_back(Value(i));
  Record r;
  r.add("Items", std::move(items));
  return Value(std::move(r));
}

TEST(Render, FlushesWheneverTheSinkAsks) {
  TemplateSet set;
  ASSERT_TRUE(set.add("t", "<ul>{% for i in Items %}<li>{{ i }}</li>{% endfor %}</ul>"));
  ASSERT_TRUE(set.prepare("t"));
  RecordingSink sink(64);
  ASSERT_TRUE(renderAsync(set, numbers(100), sink));
  std::string expected = "<ul>";
  for (int i = 0; i < 100; ++i) expected += "<li>" + std::to_string(i) + "</li>";
  expected += "</ul>";
  EXPECT_EQ(sink.everything(), expected);
  // Each flush came as soon as one piece had taken the sink past its limit.
  ASSERT_GT(sink.flushedSizes.size(), 10u);
  for (std::size_t size : sink.flushedSizes) {
    // No flush may be smaller than the limit, so the render does not flush the rest at its end;
    // that is left to the sink's owner.
    EXPECT_GE(size, 64u);
    // The longest literal piece of this template is the closing li tag with 5 characters. Added to
    // at most 63 held ones it gives 68, below the bound of 72.
    EXPECT_LT(size, 64u + 8u);
  }
}

TEST(Render, FailureMidwayKeepsTheOutputSoFar) {
  TemplateSet set;
  ASSERT_TRUE(set.add("t", "<ul>{% for i in Items %}<li>{{ i }}</li>{% endfor %}</ul>\n<p>{{ Items.Missing }}</p>"));
  ASSERT_TRUE(set.prepare("t"));
  RecordingSink sink(64);
  Expected<void> result = renderAsync(set, numbers(50), sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "t:2: Items is a list, it has no field \"Missing\"");
  // Even the opening p tag just before the failing expression has been written: output is not
  // taken back.
  EXPECT_THAT(sink.everything(), ::testing::EndsWith("<li>49</li></ul>\n<p>"));
  EXPECT_FALSE(sink.sent.empty());

  // The synchronous form gives the failure alone.
  Expected<std::string> text = set.renderToString("t", numbers(50));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, result.error().message);
}

TEST(Render, FlushFailureEndsTheRender) {
  TemplateSet set;
  ASSERT_TRUE(set.add("t", "{% for i in Items %}<li>{{ i }}</li>{% endfor %}"));
  ASSERT_TRUE(set.prepare("t"));
  // The second flush fails. The first comes at 34 characters, after three items of 10 and an
  // opening tag, the second after 36 more.
  RecordingSink sink(32, 2);
  Expected<void> result = renderAsync(set, numbers(100), sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "peer went away");
  EXPECT_EQ(sink.flushedSizes.size(), 1u);
  // Those 70 characters are all there is; a render that went on after the failure would reach
  // 1,090.
  EXPECT_LT(sink.everything().size(), 100u);
}

TEST(Render, UnpreparedRootFailsWithoutOutput) {
  TemplateSet set;
  ASSERT_TRUE(set.add("t", "x"));
  RecordingSink sink(1);
  Expected<void> result = renderAsync(set, Value(), sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "template \"t\" was not prepared");
  // The failure comes before the first write, so the caller may still choose another answer.
  EXPECT_EQ(sink.everything(), "");
}

}  // namespace
}  // namespace tavo::html
