#pragma once
// Private to the html module: parsed templates, the escaping decisions of the analysis, and the
// pieces that template_set.cpp strings together.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "html/context.hpp"
#include "html/value.hpp"

namespace tavo::html::detail {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind : std::uint8_t {
    literal,    // literal
    name,       // name
    field,      // operands[0].name
    method,     // operands[0].name(operands[1...])
    loopIndex,  // loop.index, from 1
    loopFirst,
    loopLast,
    negation,     // not operands[0]
    conjunction,  // operands[0] and operands[1]
    disjunction,
    equal,
    notEqual,
    length,  // operands[0] | length
    date,    // operands[0] | date(operands[1])
  };

  Kind kind = Kind::literal;
  int line = 0;
  Value literal;
  std::string name;
  std::vector<ExprPtr> operands;
};

struct Node;
using Body = std::vector<Node>;

struct TextNode {
  std::string text;
  int line = 0;
};

struct OutputNode {
  ExprPtr expr;
  int line = 0;
  std::size_t slot = 0;  // index of its escaping decision in a Variant
};

struct Branch {
  ExprPtr condition;
  Body body;
};

struct IfNode {
  std::vector<Branch> branches;
  Body otherwise;
  int line = 0;
};

struct ForNode {
  std::string variable;
  ExprPtr list;
  Body body;
  Body otherwise;  // when the list is empty or absent
  int line = 0;
};

// {% include "name" %}, and {% block name %} where it stands: renders the named template.
struct CallNode {
  std::string name;
  int line = 0;
  std::size_t slot = 0;  // index of the callee's Variant in a Variant
};

struct Node {
  std::variant<TextNode, OutputNode, IfNode, ForNode, CallNode> content;
};

struct Template {
  std::string name;
  std::string sourceName;  // for messages: the file as the caller names it
  Body body;
  int endLine = 1;
  std::size_t outputSlots = 0;
  std::size_t callSlots = 0;

  // Nothing but white space: such a definition replaces nothing.
  bool blank() const;
};

// One source: its own template, then its blocks in the order they open.
struct ParsedSource {
  std::shared_ptr<const Template> main;
  std::vector<std::shared_ptr<const Template>> blocks;
};

Expected<ParsedSource> parseSource(std::string name, std::string sourceName, std::string_view text);

// How one {{ }} is written: the value's text (or script literal) is escaped for the inner
// context, then for the attribute it stands in.
enum class Inner : std::uint8_t { text, url, urlComponent, jsValue, jsString, jsRegexp, css, drop };
enum class Outer : std::uint8_t { none, html, htmlUnquoted };

struct Decision {
  Inner inner = Inner::text;
  Outer outer = Outer::html;
  bool startsUnquotedValue = false;  // an empty result is written as "" so the value stays empty
};

// A template as analysed from one start context: the decision for each of its outputs and the
// variant of the template that each of its calls renders.
struct Variant {
  const Template* source = nullptr;
  Context start;
  Context end;  // where the caller goes on: join(start, the context after the body)
  std::vector<Decision> outputs;
  std::vector<const Variant*> calls;
};

using TemplateMap = std::map<std::string, std::shared_ptr<const Template>, std::less<>>;

// The variants of a set, owned in one place; they point at each other and at the templates.
struct Preparation {
  std::vector<std::unique_ptr<Variant>> variants;
  std::map<std::pair<const Template*, std::uint64_t>, Variant*> byStart;
  std::map<std::string, const Variant*, std::less<>> roots;
};

// Analyses everything reachable from `root` in text context and adds it to `preparation`.
Expected<void> analyse(const TemplateMap& templates, std::string_view root, Preparation& preparation);

}  // namespace tavo::html::detail
