// Context analysis: walks the templates from the root through their blocks and includes, moves
// the HTML context over the literal text and decides the escaping of every {{ }}.
//
// A template is analysed once per context it is called from (so "<title>{% block title %}...
// {% endblock %}</title>" works), and must end in a context that joins with the one it started
// in: no template can leave a tag, an attribute or an element open for another to close, and the
// root, which starts in text, ends in text. Loops are analysed until their body ends where it
// starts; branches must end in contexts that join().

#include <algorithm>

#include <fmt/format.h>

#include "html/ast.hpp"

namespace tavo::html::detail {
namespace {

std::uint64_t contextKey(const Context& c) {
  return static_cast<std::uint64_t>(c.state) | static_cast<std::uint64_t>(c.element) << 8 |
         static_cast<std::uint64_t>(c.delim) << 16 | static_cast<std::uint64_t>(c.attr) << 24 |
         static_cast<std::uint64_t>(c.urlPart) << 32 | static_cast<std::uint64_t>(c.slash) << 40;
}

bool isTagState(State s) {
  return s == State::tag || s == State::nameEnded || s == State::afterName || s == State::beforeValue;
}

// Where a context is, in words, for messages.
std::string describe(const Context& c) {
  std::string_view where;
  if (c.state == State::text) {
    where = "in text";
  } else if (isTagState(c.state)) {
    where = "inside a tag";
  } else if (c.delim != Delim::none) {
    where = "inside an attribute value";
  } else if (c.state == State::htmlComment) {
    where = "inside a comment";
  } else if (c.state == State::bogusComment) {
    where = "inside a <!...> declaration";
  } else {
    switch (c.element) {
      case Element::script: where = "inside <script>"; break;
      case Element::style: where = "inside <style>"; break;
      case Element::title: where = "inside <title>"; break;
      case Element::textarea: where = "inside <textarea>"; break;
      case Element::none: where = "inside an element"; break;
    }
  }
  return fmt::format("{} ({})", where, toString(c));
}

int lineAt(const TextNode& text, std::size_t offset) {
  std::string_view before = std::string_view(text.text).substr(0, offset);
  return text.line + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
}

struct Decided {
  Decision decision;
  Context after;
};

// How a value written in context `c` is escaped, and the context after it.
Expected<Decided> decide(Context c) {
  Decided d;
  if (c.state == State::beforeValue) {
    c = valueContext(c, Delim::unquoted);
    d.decision.startsUnquotedValue = true;
  }
  switch (c.delim) {
    case Delim::none: d.decision.outer = Outer::none; break;
    case Delim::doubleQuote:
    case Delim::singleQuote: d.decision.outer = Outer::html; break;
    case Delim::unquoted: d.decision.outer = Outer::htmlUnquoted; break;
  }
  Inner& inner = d.decision.inner;
  switch (c.state) {
    case State::text:
    case State::rcdata:
      inner = Inner::text;
      d.decision.outer = Outer::html;
      break;
    case State::attr: inner = Inner::text; break;
    case State::url:
      inner = c.urlPart == UrlPart::start ? Inner::url : Inner::urlComponent;
      c.urlPart = UrlPart::rest;
      break;
    case State::js:
      inner = Inner::jsValue;
      c.slash = JsSlash::divide;
      break;
    case State::jsDqString:
    case State::jsSqString: inner = Inner::jsString; break;
    case State::jsRegexp:
    case State::jsRegexpClass: inner = Inner::jsRegexp; break;
    case State::css:
    case State::cssDqString:
    case State::cssSqString: inner = Inner::css; break;
    case State::jsLineComment:
    case State::jsBlockComment:
    case State::cssComment:
    case State::htmlComment:
    case State::bogusComment: inner = Inner::drop; break;
    case State::jsTemplate: return makeError("a value inside a JavaScript template literal");
    case State::srcdoc: return makeError("a value inside srcdoc, whose markup is parsed again");
    case State::tag:
    case State::nameEnded:
    case State::afterName:
    case State::beforeValue: return makeError("a value inside a tag, where only attribute values can be written");
  }
  d.after = c;
  return d;
}

class Analyser {
 public:
  Analyser(const TemplateMap& templates, Preparation& preparation) : templates_(templates), preparation_(preparation) {}

  // The variant of `t` that starts in `start`, analysed on first use.
  Expected<const Variant*> variant(const Template& t, Context start) {
    auto key = std::make_pair(&t, contextKey(start));
    if (auto found = preparation_.byStart.find(key); found != preparation_.byStart.end()) return found->second;
    auto owned = std::make_unique<Variant>();
    Variant& v = *owned;
    v.source = &t;
    v.start = start;
    v.outputs.resize(t.outputSlots);
    v.calls.resize(t.callSlots, nullptr);
    stack_.push_back(&t);
    Expected<Context> end = walk(v, t.body, start);
    stack_.pop_back();
    if (!end) return end.error();
    Expected<Context> joined = join(start, *end);
    if (!joined) {
      return failure(
          t, t.endLine,
          fmt::format("template {} ends {}, not where it starts: {}", quoted(t.name), describe(*end), describe(start)));
    }
    v.end = *joined;
    preparation_.variants.push_back(std::move(owned));
    preparation_.byStart.emplace(key, &v);
    return &v;
  }

 private:
  static std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

  static Error failure(const Template& t, int line, std::string_view message) {
    return makeError(fmt::format("{}:{}: {}", t.sourceName, line, message));
  }

  Expected<Context> walk(Variant& v, const Body& body, Context c) {
    for (const Node& node : body) {
      Expected<Context> next = std::visit([&](const auto& n) { return step(v, n, c); }, node.content);
      if (!next) return next;
      c = *next;
    }
    return c;
  }

  Expected<Context> step(Variant& v, const TextNode& n, Context c) {
    Transition moved = afterText(c, n.text);
    if (!moved.ok()) return failure(*v.source, lineAt(n, moved.errorOffset), moved.error);
    return moved.context;
  }

  Expected<Context> step(Variant& v, const OutputNode& n, Context c) {
    Expected<Decided> decided = decide(c);
    if (!decided) return failure(*v.source, n.line, decided.error().message);
    v.outputs[n.slot] = decided->decision;
    return decided->after;
  }

  Expected<Context> step(Variant& v, const IfNode& n, Context c) {
    Expected<Context> joined = n.otherwise.empty() ? Expected<Context>(c) : walk(v, n.otherwise, c);
    if (!joined) return joined;
    for (const Branch& branch : n.branches) {
      Expected<Context> end = walk(v, branch.body, c);
      if (!end) return end;
      Expected<Context> both = join(*joined, *end);
      if (!both) {
        return failure(
            *v.source, n.line,
            "branches of this if end in different contexts: " + describe(*end) + " and " + describe(*joined));
      }
      joined = both;
    }
    return joined;
  }

  Expected<Context> step(Variant& v, const ForNode& n, Context c) {
    // The body runs from where the loop starts and again from where it ended; when those differ
    // only in ways join() accepts, analyse it once more from the joined context, which every
    // iteration then uses.
    Expected<Context> end = walk(v, n.body, c);
    if (!end) return end;
    Expected<Context> loop = join(c, *end);
    if (!loop)
      return failure(
          *v.source, n.line,
          "the body of this for ends in another context than it starts: " + describe(*end) + " after " + describe(c));
    if (*loop != c) {
      Expected<Context> again = walk(v, n.body, *loop);
      if (!again) return again;
      if (*again != *loop) {
        return failure(*v.source, n.line,
                       "the body of this for ends in another context than it starts: " + describe(*again) + " after " +
                           describe(*loop));
      }
    }
    if (n.otherwise.empty()) return loop;
    Expected<Context> otherwise = walk(v, n.otherwise, c);
    if (!otherwise) return otherwise;
    Expected<Context> both = join(*loop, *otherwise);
    if (!both) {
      return failure(
          *v.source, n.line,
          "this for and its else end in different contexts: " + describe(*loop) + " and " + describe(*otherwise));
    }
    return both;
  }

  Expected<Context> step(Variant& v, const CallNode& n, Context c) {
    auto found = templates_.find(n.name);
    if (found == templates_.end()) return failure(*v.source, n.line, "no template named " + quoted(n.name));
    const Template& callee = *found->second;
    if (std::find(stack_.begin(), stack_.end(), &callee) != stack_.end()) {
      std::string cycle;
      bool inCycle = false;
      for (const Template* on : stack_) {
        inCycle = inCycle || on == &callee;
        if (inCycle) cycle += quoted(on->name) + " -> ";
      }
      return failure(*v.source, n.line, "templates include each other: " + cycle + quoted(callee.name));
    }
    Expected<const Variant*> calleeVariant = variant(callee, c);
    if (!calleeVariant) return calleeVariant.error();
    v.calls[n.slot] = *calleeVariant;
    return (*calleeVariant)->end;
  }

  const TemplateMap& templates_;
  Preparation& preparation_;
  std::vector<const Template*> stack_;
};

}  // namespace

Expected<void> analyse(const TemplateMap& templates, std::string_view root, Preparation& preparation) {
  if (preparation.roots.contains(root)) return {};
  auto found = templates.find(root);
  if (found == templates.end()) return makeError(fmt::format("no template named \"{}\"", root));
  Expected<const Variant*> v = Analyser(templates, preparation).variant(*found->second, Context{});
  if (!v) return v.error();
  preparation.roots.emplace(std::string(root), *v);
  return {};
}

}  // namespace tavo::html::detail
