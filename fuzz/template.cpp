// The template engine: lexer, parser, the context analysis of prepare() and rendering. Every text
// in the data is hostile, and the same templates are rendered twice with texts that differ in one
// byte: a text's "<" or quote that reaches the output unescaped shows up as a difference in how
// often its raw form occurs, whatever literal text the templates hold.
//
// Input: one template, or several, each after a line "== name"; the first is the root.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "html/context.hpp"
#include "html/template_set.hpp"
#include "html/value.hpp"
#include "support/check.hpp"

namespace {

using namespace tavo;
using fuzz::check;
using html::List;
using html::Record;
using html::Value;

// The hostile texts: each escapable byte stands right before or after the digit that differs.
struct Texts {
  std::string angle;   // "<aA9>": its "<" must never appear raw before "aA9"
  std::string dquote;  // "bB9\"&"
  std::string squote;  // "cC9'+"
};

Texts texts(char digit) {
  return {std::string("<aA") + digit + ">", std::string("bB") + digit + "\"&", std::string("cC") + digit + "'+"};
}

// What the raw forms of the texts look like; none can come about from an escaped text.
std::vector<std::string> rawForms(char digit) {
  return {std::string("<aA") + digit, std::string("bB") + digit + "\"", std::string("cC") + digit + "'"};
}

Timestamp sampleTime() {
  using namespace std::chrono;
  return Timestamp::fromInstant(sys_days(year(2021) / 3 / 5) + hours(13) + minutes(2) + seconds(7) + milliseconds(500),
                                3600);
}

Value image(const Texts& t) {
  Record r;
  r.add("Id", t.angle).add("Title", t.dquote).add("Description", t.squote).add("CreatedAt", sampleTime());
  r.add("OriginalName", t.angle).add("MimeType", t.dquote).add("Position", 3);
  return Value(std::move(r));
}

// The names the service's templates use, and a few short ones, every text among them hostile.
Value pageData(const Texts& t) {
  Record user;
  user.add("Id", t.angle).add("Name", t.dquote).add("Email", t.squote);
  user.add("Roles", List{Value(t.angle), Value("admin")});
  user.addMethod("HasRole", [](std::span<const Value> arguments) -> Expected<Value> {
    if (arguments.size() != 1 || arguments[0].kind() != Value::Kind::string) return makeError("HasRole takes one text");
    return Value(arguments[0].string() == "admin");
  });

  Record album;
  album.add("Id", t.squote).add("Title", t.angle).add("Description", t.dquote).add("CreatedAt", sampleTime());
  album.add("Images", List{image(t), image(t)});

  Record size;
  size.add("Width", 320).add("Height", 240).add("Format", t.dquote);
  Record sizeDefinition;
  sizeDefinition.add("Size", Value(std::move(size))).add("Suffix", t.angle);

  Record result;
  result.add("Id", t.angle).add("Success", false).add("Errors", List{Value(t.dquote), Value(t.squote)});

  Record r;
  r.add("User", Value(std::move(user)));
  r.add("Images", List{image(t), image(t), image(t)});
  r.add("Image", image(t));
  r.add("Album", Value(std::move(album)));
  r.add("Sizes", List{Value(std::move(sizeDefinition))});
  r.add("IsMine", true);
  r.add("Results", List{Value(std::move(result))});
  r.add("A", t.angle).add("Q", t.dquote).add("P", t.squote).add("N", 42).add("B", true).add("T", sampleTime());
  r.add("L", List{Value(t.angle), Value(t.dquote), Value(t.squote)}).add("E", "");
  return Value(std::move(r));
}

struct Source {
  std::string name;
  std::string_view text;
};

std::vector<Source> split(std::string_view input) {
  std::vector<Source> sources;
  if (!input.starts_with("== ")) return {{"page.html", input}};
  while (input.starts_with("== ") && sources.size() < 8) {
    std::size_t lineEnd = input.find('\n');
    std::string name(input.substr(3, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - 3));
    input.remove_prefix(lineEnd == std::string_view::npos ? input.size() : lineEnd + 1);
    std::size_t next = input.find("\n== ");
    std::string_view text = input.substr(0, next);
    input.remove_prefix(next == std::string_view::npos ? input.size() : next + 1);
    sources.push_back({std::move(name), text});
  }
  return sources;
}

std::size_t occurrences(std::string_view text, std::string_view pattern) {
  std::size_t count = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Value hostile = pageData(texts('9'));
  static const Value other = pageData(texts('8'));
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The context analysis alone, over the input as literal text.
  if (auto context = html::contextAfter(input)) check(!html::toString(*context).empty(), "a context has a name");

  const std::vector<Source> sources = split(input);
  html::TemplateSet set;
  bool anyAdded = false;
  for (const Source& source : sources) anyAdded = bool(set.add(source.name, source.text)) || anyAdded;
  if (!anyAdded || !set.contains(sources.front().name)) return 0;
  const std::string& root = sources.front().name;
  if (!set.prepare(root)) return 0;
  check(bool(set.prepare(root)), "preparing twice succeeds again");

  auto first = set.renderToString(root, hostile);
  auto second = set.renderToString(root, other);
  check(bool(first) == bool(second), "texts of one kind and length render alike");
  auto again = set.renderToString(root, hostile);
  check(bool(again) == bool(first) && (!first || *again == *first), "rendering is deterministic");
  if (!first) return 0;

  // Literal text may spell a raw form, or compare a value with one; then counts prove nothing.
  for (const Source& source : sources)
    for (std::string_view digits : {"A9", "A8", "B9", "B8", "C9", "C8"})
      if (source.text.find(digits) != std::string_view::npos) return 0;
  const auto raw9 = rawForms('9');
  const auto raw8 = rawForms('8');
  for (std::size_t i = 0; i < raw9.size(); ++i)
    check(occurrences(*first, raw9[i]) == occurrences(*second, raw9[i]) &&
              occurrences(*second, raw8[i]) == occurrences(*first, raw8[i]),
          "a hostile text reaches the output unescaped");
  return 0;
}
