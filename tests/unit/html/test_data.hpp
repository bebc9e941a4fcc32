/*
 * Builds a fixed input for template tests and runs templates over it in one call. The record takes
 * in the sample time and the sample user, while the globals stand beside it and share the name H
 * with it, so that hiding can be tested. Rendering keeps to the order a set requires: add every
 * source, prepare the root, then render. Each call makes its own set, and its own data unless some
 * is passed, so no state passes from one test to the next.
 */
#pragma once
// The page record the escaping and rendering tests share: hostile texts of every kind, scalars,
// lists, a point in time and a user with a method.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "html/template_set.hpp"
#include "html/value.hpp"

namespace tavo::html::testing {

// 2021-03-05T14:02:07.5+01:00
inline Timestamp sampleTime() {
  using namespace std::chrono;
  // The instant is given in UTC: 13:02:07.5 plus the offset of 3600 seconds is 14:02:07.5 local
  // time.
  return Timestamp::fromInstant(sys_days(year(2021) / 3 / 5) + hours(13) + minutes(2) + seconds(7) + milliseconds(500),
                                3600);
}

inline Value sampleUser() {
  Record user;
  user.add("Name", "Ann <admin>");
  std::vector<std::string> roles = {"admin", "editor"};
  // The roles are captured by value, because the local vector is gone once this function returns
  // and the method is called later.
  user.addMethod("HasRole", [roles](std::span<const Value> arguments) -> Expected<Value> {
    // The count is checked first, so arguments[0] is not read when there are none.
    if (arguments.size() != 1 || arguments[0].kind() != Value::Kind::string) {
      return makeError("HasRole takes one text");
    }
    for (const std::string& role : roles) {
      if (role == arguments[0].string()) return Value(true);
    }
    return Value(false);
  });
  return Value(std::move(user));
}

inline Value sampleData() {
  Record r;
  r.add("H", "<Hello>");
  r.add("Q", "\"quoted\" & 'single' + plus");
  r.add("Js", "javascript:alert(1)");
  r.add("JsUpper", "JAVASCRIPT:alert(1)");
  r.add("JsSpace", " javascript:alert(1)");
  r.add("DataUrl", "data:text/html,<script>alert(1)</script>");
  r.add("Http", "http://example.com/a b?x=1&y=<2>#f");
  r.add("HttpsUpper", "HTTPS://example.com/");
  r.add("Mail", "mailto:a@b.c");
  r.add("Rel", "/a/b c");
  r.add("Escaped", "/a%20b%zz%4");
  r.add("SlashColon", "a/b:c");
  r.add("Script", "</script><script>alert(1)</script>");
  // The length is given because a string made from the bare literal would end at the zero byte.
  r.add("Nul", std::string("a\0b", 3));
  r.add("Uni", "caf\xC3\xA9 \xE2\x80\xA8");
  r.add("Ws", "a=b`c\td\ne f");
  r.add("Css", "red");
  r.add("CssFont", "Noto Sans, sans-serif");
  r.add("CssBad", "red; background: url(x)");
  r.add("CssExpr", "expression(alert(1))");
  r.add("CssWord", "EXPRESSION");
  r.add("Empty", "");
  r.add("T", true);
  r.add("F", false);
  r.add("Zero", 0);
  r.add("N", 42);
  r.add("Neg", -5);
  r.add("List", List{Value("<a>"), Value("<b>")});
  r.add("Mixed", List{Value("x"), Value(1), Value(true), Value()});
  r.add("EmptyList", List{});
  r.add("Absent", Value());
  r.add("Time", sampleTime());
  r.add("User", sampleUser());
  return Value(std::move(r));
}

inline Globals sampleGlobals() {
  Globals globals;
  globals.emplace("Site", Value("tavo"));
  globals.emplace("H", Value("global H is hidden by the record's H"));
  return globals;
}

// Adds each (name, text) in order, prepares `root` and renders it; the first failure otherwise.
inline Expected<std::string> renderSources(const std::vector<std::pair<std::string, std::string>>& sources,
                                           std::string_view root, const Value& data = sampleData(),
                                           const Globals& globals = sampleGlobals()) {
  TemplateSet set;
  for (const auto& [name, text] : sources) {
    Expected<void> added = set.add(name, text);
    if (!added) return added.error();
  }
  Expected<void> prepared = set.prepare(root);
  if (!prepared) return prepared.error();
  return set.renderToString(root, data, globals);
}

// The template is named t, so its error messages start with t and the line.
inline Expected<std::string> renderOne(std::string_view text) { return renderSources({{"t", std::string(text)}}, "t"); }

}  // namespace tavo::html::testing
