/*
 * Renders a prepared template by walking its nodes on an explicit stack of frames, so a render can
 * pause between nodes and resume where it stopped. run() takes the next node from the top frame
 * and hands it to an execute() overload, which writes output or pushes a frame for run() to enter
 * later. Expressions go through evaluate(), whose result becomes text, passes an inner and then an
 * outer escaper, and reaches the sink. Failures travel back as false or nullptr with the error
 * left in failure_. The string buffers are shared by all outputs, so a value must be written
 * before the next one is processed.
 */
#include "html/renderer.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/time.hpp"
#include "html/escape.hpp"

namespace tavo::html::detail {
namespace {

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// How an expression reads in a message: "User.Name", "img", or "the value".
std::string describe(const Expr& e) {
  // Recurses through operand 0, the object of a field or method, so a computed base gives for
  // example "the value.Name". Method arguments are left out of the message.
  switch (e.kind) {
    case Expr::Kind::name: return e.name;
    case Expr::Kind::field: return describe(*e.operands[0]) + "." + e.name;
    case Expr::Kind::method: return describe(*e.operands[0]) + "." + e.name + "(...)";
    default: return "the value";
  }
}

// Worded to follow "is" in a message, as in "img is a string, not a list".
std::string_view withArticle(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::absent: return "absent";
    case Value::Kind::boolean: return "a boolean";
    case Value::Kind::integer: return "an integer";
    case Value::Kind::string: return "a string";
    case Value::Kind::timestamp: return "a time";
    case Value::Kind::list: return "a list";
    case Value::Kind::record: return "a record";
  }
  return "a value";
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 masks to C0
// and counts, A9 masks to 80 and does not, giving 1. Malformed input is not detected.
std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Expected<bool> sameValue(const Value& a, const Value& b) {
  // Both sides are checked before the kinds are compared, so a list or record is an error even
  // against a value of another kind.
  for (const Value* v : {&a, &b}) {
    if (v->kind() == Value::Kind::list || v->kind() == Value::Kind::record) {
      return makeError(fmt::format("{} cannot be compared", withArticle(v->kind())));
    }
  }
  // There is no conversion between kinds: the integer 1 and the string "1" are simply unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::absent: return true;
    case Value::Kind::boolean: return a.boolean() == b.boolean();
    case Value::Kind::integer: return a.integer() == b.integer();
    case Value::Kind::string: return a.string() == b.string();
    case Value::Kind::timestamp:
      // The same instant, whatever offset it was seen in.
      return a.timestamp().seconds == b.timestamp().seconds && a.timestamp().nanoseconds == b.timestamp().nanoseconds;
    default: return false;
  }
}

}  // namespace

Renderer::Renderer(const Variant& root, const Value& data, const Globals& globals, Sink& out)
    : data_(data), globals_(globals), out_(out) {
  // Nesting up to 16 frames deep needs no reallocation; deeper templates still work, the vector
  // just grows.
  frames_.reserve(16);
  enter(root.source->body, root);
}

void Renderer::enter(const Body& body, const Variant& variant) {
  // An empty body gets no frame, so callers need not check for one, for instance when there is no
  // otherwise part.
  if (!body.empty()) {
    frames_.push_back(
        Frame{body.data(), body.data(), body.data() + body.size(), &variant, nullptr, Value(), nullptr, 0});
  }
}

Expected<bool> Renderer::run() {
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.next == top.end) {
      // The index moves on only when the body has run to its end. With 3 items it goes 0, 1, 2 and
      // the body is rewound each time; at 3 the frame is popped, which also releases its list.
      if (top.loop && ++top.index < top.items->size()) {
        top.next = top.begin;
      } else {
        frames_.pop_back();
      }
      continue;
    }
    // `next` advances before the node runs: the node may push a frame and invalidate `top`, and a
    // resumed run() must continue after this node rather than repeat it. The node itself lives in
    // the template body, so the reference survives.
    const Node& node = *top.next++;
    if (const auto* text = std::get_if<TextNode>(&node.content)) {  // most nodes: straight out
      out_.write(text->text);
    } else if (const Variant& variant = *top.variant;  // `top` may move when a frame is pushed
               !std::visit([&](const auto& n) { return execute(variant, n); }, node.content)) {
      // With the stack emptied, nothing of this render can be resumed after the failure.
      frames_.clear();
      return std::move(failure_);
    }
    // Asked after the node is complete. If the last node triggers it, the next call just pops the
    // finished frames and returns true.
    if (out_.wantsFlush()) return false;
  }
  return true;
}

// Stores "source:line: message" and returns false, so a caller can record the failure and leave in
// one statement.
bool Renderer::fail(const Template& source, int line, std::string_view message) {
  failure_ = makeError(fmt::format("{}:{}: {}", source.sourceName, line, message));
  return false;
}

const Value* Renderer::failValue(const Template& source, int line, std::string_view message) {
  fail(source, line, message);
  return nullptr;
}

// run() writes text nodes itself, but std::visit needs an overload for each alternative of the
// variant.
bool Renderer::execute(const Variant&, const TextNode& node) {
  out_.write(node.text);
  return true;
}

bool Renderer::execute(const Variant& variant, const OutputNode& node) {
  // Escaping decisions belong to the variant, not the node, so one template body can be escaped
  // differently in different variants.
  const Decision& decision = variant.outputs[node.slot];
  const Template& source = *variant.source;
  Value scratch;
  // These two cases need the Value itself or nothing at all, so they bypass textOf() and its
  // refusal of lists and records.
  if (decision.inner == Inner::drop || decision.inner == Inner::jsValue) {
    const Value* value = evaluate(*node.expr, source, scratch);
    if (!value) return false;
    if (decision.inner == Inner::drop) return true;  // evaluated all the same: a mistake still fails
    // The buffer still holds whatever an earlier output left in it.
    inner_.clear();
    Expected<void> written = writeJsValue(*value, inner_);
    if (!written) return fail(source, node.line, written.error().message);
    write(inner_, decision);
    return true;
  }
  std::string_view text;
  if (!outputText(node, source, scratch, text)) return false;
  write(escapeInner(text, decision.inner), decision);
  return true;
}

bool Renderer::execute(const Variant& variant, const IfNode& node) {
  for (const Branch& branch : node.branches) {
    // Each condition gets a fresh scratch. Conditions after the first true one are not evaluated,
    // so a mistake in them goes unreported.
    Value scratch;
    const Value* condition = evaluate(*branch.condition, *variant.source, scratch);
    if (!condition) return false;
    if (condition->truthy()) {
      enter(branch.body, variant);
      return true;
    }
  }
  enter(node.otherwise, variant);
  return true;
}

bool Renderer::execute(const Variant& variant, const ForNode& node) {
  Value scratch;
  const Value* list = evaluate(*node.list, *variant.source, scratch);
  if (!list) return false;
  // An absent value is let through and treated as an empty list, which leads to the otherwise
  // part.
  if (list->kind() != Value::Kind::list && !list->isAbsent()) {
    return fail(*variant.source, node.line,
                fmt::format("{} is {}, not a list", describe(*node.list), withArticle(list->kind())));
  }
  if (list->list().empty()) {
    enter(node.otherwise, variant);
    return true;
  }
  // The frame holds the list: it may have been computed here (a method's result).
  if (!node.body.empty()) {
    const Node* body = node.body.data();
    frames_.push_back(Frame{body, body, body + node.body.size(), &variant, &node, *list, nullptr, 0});
    // Set after the push so that it refers to the list held by the frame; `scratch` is gone once
    // this method returns. The pointer is kept while the loop runs, even if frames_ grows, so it
    // relies on list() referring to storage that does not move with the Frame.
    frames_.back().items = &frames_.back().list.list();
  }
  return true;
}

bool Renderer::execute(const Variant& variant, const CallNode& node) {
  // The callee's frame goes on top of the caller's, and lookup() does not stop at that boundary:
  // the caller's loop variables and loop state remain visible in the callee.
  const Variant& callee = *variant.calls[node.slot];
  enter(callee.source->body, callee);
  return true;
}

const Value* Renderer::lookup(std::string_view name) const {
  // Searched from the top of the stack down, so an inner loop variable hides an outer one of the
  // same name, and both hide data fields and globals.
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    if (frame->loop && sameName(frame->loop->variable, name)) return &(*frame->items)[frame->index];
  }
  // Data that is not a record offers no names; globals are still searched.
  if (data_.kind() == Value::Kind::record) {
    if (const Value* field = data_.record().field(name)) return field;
  }
  if (auto global = globals_.find(name); global != globals_.end()) return &global->second;
  return nullptr;
}

// Only a name found nowhere fails here. A name whose value is absent is a normal result.
const Value* Renderer::named(const Expr& e, const Template& source) {
  const Value* value = lookup(e.name);
  if (!value) return failValue(source, e.line, "unknown name " + quoted(e.name));
  return value;
}

const Renderer::Frame* Renderer::innermostLoop() const {
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    if (frame->loop) return &*frame;
  }
  return nullptr;
}

// The result may point into `scratch`, so the caller must keep it alive while using the result,
// and code here may overwrite it only after the last read of an operand.
const Value* Renderer::evaluate(const Expr& e, const Template& source, Value& scratch) {
  switch (e.kind) {
    case Expr::Kind::literal: return &e.literal;
    case Expr::Kind::name: return named(e, source);
    case Expr::Kind::field:
    case Expr::Kind::method: {
      // The object may be computed into `scratch`; the field then points into it. A name, the
      // commonest object ("img.Title"), is looked up without another call.
      const Expr& objectExpr = *e.operands[0];
      const Value* object = objectExpr.kind == Expr::Kind::name ? named(objectExpr, source)
                                                                : evaluate(objectExpr, source, scratch);
      if (!object) return nullptr;
      if (object->kind() != Value::Kind::record) {
        return failValue(source, e.line,
                         fmt::format("{} is {}, it has no {} {}", describe(objectExpr), withArticle(object->kind()),
                                     e.kind == Expr::Kind::field ? "field" : "method", quoted(e.name)));
      }
      const Record& record = object->record();
      if (e.kind == Expr::Kind::field) {
        const Value* field = record.field(e.name);
        if (!field)
          return failValue(source, e.line, fmt::format("{} has no field {}", describe(objectExpr), quoted(e.name)));
        return field;
      }
      const Record::Method* method = record.method(e.name);
      if (!method)
        return failValue(source, e.line, fmt::format("{} has no method {}", describe(objectExpr), quoted(e.name)));
      std::vector<Value> arguments;
      // Operand 0 is the object and the arguments follow: a call with two arguments has three
      // operands.
      arguments.reserve(e.operands.size() - 1);
      for (std::size_t k = 1; k < e.operands.size(); ++k) {
        // Arguments cannot share `scratch`, where the object and its method may live. Each is
        // copied into the vector before its own scratch goes away.
        Value argumentScratch;
        const Value* argument = evaluate(*e.operands[k], source, argumentScratch);
        if (!argument) return nullptr;
        arguments.push_back(*argument);
      }
      Expected<Value> result = (*method)(arguments);
      if (!result) {
        return failValue(source, e.line,
                         fmt::format("{}.{}: {}", describe(objectExpr), e.name, result.error().message));
      }
      // Only now: the record that holds the method may live in `scratch`.
      scratch = std::move(*result);
      return &scratch;
    }
    case Expr::Kind::loopIndex:
    case Expr::Kind::loopFirst:
    case Expr::Kind::loopLast: {
      const Frame* loop = innermostLoop();
      if (!loop) return failValue(source, e.line, "loop is only defined inside a for");
      // The stored index counts from 0 and templates see it from 1. In a list of 3, index 2 reads
      // as 3, and loopLast holds because 2 + 1 equals the size.
      if (e.kind == Expr::Kind::loopIndex) {
        scratch = Value(static_cast<std::int64_t>(loop->index) + 1);
      } else if (e.kind == Expr::Kind::loopFirst) {
        scratch = Value(loop->index == 0);
      } else {
        scratch = Value(loop->index + 1 == loop->items->size());
      }
      return &scratch;
    }
    case Expr::Kind::negation: {
      const Value* operand = evaluate(*e.operands[0], source, scratch);
      if (!operand) return nullptr;
      // The new Value is built before the assignment, so the operand may itself sit in `scratch`.
      scratch = Value(!operand->truthy());
      return &scratch;
    }
    case Expr::Kind::conjunction:
    case Expr::Kind::disjunction: {
      const Value* left = evaluate(*e.operands[0], source, scratch);
      if (!left) return nullptr;
      const bool leftTrue = left->truthy();
      // A false left side settles a conjunction and a true one a disjunction; the right side is
      // then not evaluated. The result is a boolean, never the operand itself.
      const bool decided = e.kind == Expr::Kind::conjunction ? !leftTrue : leftTrue;
      if (decided) {
        scratch = Value(leftTrue);
        return &scratch;
      }
      // `scratch` can be reused because the left side has already been reduced to `leftTrue`.
      const Value* right = evaluate(*e.operands[1], source, scratch);
      if (!right) return nullptr;
      scratch = Value(right->truthy());
      return &scratch;
    }
    case Expr::Kind::equal:
    case Expr::Kind::notEqual: {
      const Value* left = evaluate(*e.operands[0], source, scratch);
      if (!left) return nullptr;
      // The left value may still be in `scratch` when the right one is computed, so the right
      // needs its own.
      Value rightScratch;
      const Value* right = evaluate(*e.operands[1], source, rightScratch);
      if (!right) return nullptr;
      Expected<bool> same = sameValue(*left, *right);
      if (!same) return failValue(source, e.line, same.error().message);
      // Flips the answer for notEqual: values that differ give false == false, which is true.
      scratch = Value(*same == (e.kind == Expr::Kind::equal));
      return &scratch;
    }
    case Expr::Kind::length: {
      const Value* operand = evaluate(*e.operands[0], source, scratch);
      if (!operand) return nullptr;
      switch (operand->kind()) {
        case Value::Kind::absent:
        case Value::Kind::list: scratch = Value(operand->list().size()); return &scratch;
        case Value::Kind::string: scratch = Value(codePoints(operand->string())); return &scratch;
        default:
          return failValue(
              source, e.line,
              fmt::format("{} is {}, it has no length", describe(*e.operands[0]), withArticle(operand->kind())));
      }
    }
    case Expr::Kind::date: {
      // A local string rather than text_, since this result becomes a Value that a larger
      // expression goes on using.
      std::string text;
      if (!formatDate(e, source, scratch, text)) return nullptr;
      scratch = Value(std::move(text));
      return &scratch;
    }
  }
  return failValue(source, e.line, "unknown expression");
}

bool Renderer::formatDate(const Expr& e, const Template& source, Value& scratch, std::string& text) {
  const Value* operand = evaluate(*e.operands[0], source, scratch);
  if (!operand) return false;
  // Both operands are evaluated before either kind is checked, so they need separate scratch
  // values, and a failure inside the format expression is reported ahead of a wrong operand kind.
  Value formatScratch;
  const Value* format = evaluate(*e.operands[1], source, formatScratch);
  if (!format) return false;
  if (operand->kind() != Value::Kind::timestamp) {
    return fail(source, e.line,
                fmt::format("date needs a time, {} is {}", describe(*e.operands[0]), withArticle(operand->kind())));
  }
  if (format->kind() != Value::Kind::string) return fail(source, e.line, "the format of date must be a string");
  text = formatStrftime(operand->timestamp(), format->string());
  return true;
}

bool Renderer::outputText(const OutputNode& node, const Template& source, Value& scratch, std::string_view& text) {
  const Expr& e = *node.expr;
  if (e.kind == Expr::Kind::date) {  // the formatted text as it is, not wrapped in a Value
    if (!formatDate(e, source, scratch, text_)) return false;
    text = text_;
    return true;
  }
  // The resulting view may point into the data, `scratch`, text_ or digits_, which is why the
  // caller owns `scratch` and must finish with the text before the next output.
  const Value* value = evaluate(e, source, scratch);
  return value && textOf(*value, source, node.line, text);
}

// A value's text for every context but script code: nothing for absent, true/false, decimal
// digits, the text itself, RFC 3339.
bool Renderer::textOf(const Value& value, const Template& source, int line, std::string_view& text) {
  switch (value.kind()) {
    case Value::Kind::absent: text = {}; return true;
    case Value::Kind::boolean: text = value.boolean() ? "true" : "false"; return true;
    case Value::Kind::integer: {
      // `ec` is not examined: the longest 64-bit value, -9223372036854775808, takes 20 of the 24
      // characters.
      auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, value.integer());
      text = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
      return true;
    }
    case Value::Kind::string: text = value.string(); return true;
    case Value::Kind::timestamp: {
      Expected<std::string> formatted = formatRfc3339(value.timestamp());
      if (!formatted) return fail(source, line, formatted.error().message);
      // Moved into the member because the view must outlive the local result.
      text_ = std::move(*formatted);
      text = text_;
      return true;
    }
    case Value::Kind::list:
    case Value::Kind::record: break;
  }
  return fail(source, line, fmt::format("{} cannot be written as text", withArticle(value.kind())));
}

std::string_view Renderer::escapeInner(std::string_view text, Inner inner) {
  // The input may be a view of text_, so the escapers that need room write to inner_ instead.
  // Plain text passes through unchanged; jsValue and drop are handled earlier, in execute().
  switch (inner) {
    case Inner::url: return filteredUrl(text, inner_);
    case Inner::urlComponent: return escapedUrlComponent(text, inner_);
    case Inner::jsString: return escapedJsString(text, inner_);
    case Inner::jsRegexp: return escapedJsRegexp(text, inner_);
    case Inner::css: return filteredCss(text);
    case Inner::text:
    case Inner::jsValue:
    case Inner::drop: break;
  }
  return text;
}

// One write per value, of the text itself when no escaper changed it.
void Renderer::write(std::string_view inner, const Decision& decision) {
  std::string_view text = inner;
  // The outer escaper runs last because a browser undoes HTML escaping first, before it reads an
  // attribute as a URL or script. `inner` may be a view of inner_, hence the separate outer_.
  switch (decision.outer) {
    case Outer::none: break;
    case Outer::html: text = escapedHtml(inner, outer_); break;
    case Outer::htmlUnquoted:
      text = escapedHtmlUnquoted(inner, outer_);
      // An empty unquoted value would let the next attribute become the value.
      if (text.empty() && decision.startsUnquotedValue) text = "\"\"";
      break;
  }
  if (!text.empty()) out_.write(text);
}

}  // namespace tavo::html::detail
