#include "html/renderer.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/time.hpp"
#include "html/escape.hpp"

namespace tavo::html::detail {
namespace {

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

Error failure(const Template& source, int line, std::string_view message) {
  return makeError(fmt::format("{}:{}: {}", source.sourceName, line, message));
}

// How an expression reads in a message: "User.Name", "img", or "the value".
std::string describe(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::name:
      return e.name;
    case Expr::Kind::field:
      return describe(*e.operands[0]) + "." + e.name;
    case Expr::Kind::method:
      return describe(*e.operands[0]) + "." + e.name + "(...)";
    default:
      return "the value";
  }
}

std::string_view withArticle(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::absent:
      return "absent";
    case Value::Kind::boolean:
      return "a boolean";
    case Value::Kind::integer:
      return "an integer";
    case Value::Kind::string:
      return "a string";
    case Value::Kind::timestamp:
      return "a time";
    case Value::Kind::list:
      return "a list";
    case Value::Kind::record:
      return "a record";
  }
  return "a value";
}

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A value's text for every context but script code: nothing for absent, true/false, decimal
// digits, the text itself, RFC 3339.
Result<std::string_view> textOf(const Value& value, std::string& scratch) {
  switch (value.kind()) {
    case Value::Kind::absent:
      return std::string_view();
    case Value::Kind::boolean:
      return std::string_view(value.boolean() ? "true" : "false");
    case Value::Kind::integer: {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.integer());
      scratch.assign(digits, end);
      return std::string_view(scratch);
    }
    case Value::Kind::string:
      return value.string();
    case Value::Kind::timestamp: {
      Result<std::string> text = formatRfc3339(value.timestamp());
      if (!text) return text.error();
      scratch = std::move(*text);
      return std::string_view(scratch);
    }
    case Value::Kind::list:
    case Value::Kind::record:
      break;
  }
  return makeError(fmt::format("{} cannot be written as text", withArticle(value.kind())));
}

Result<bool> sameValue(const Value& a, const Value& b) {
  for (const Value* v : {&a, &b}) {
    if (v->kind() == Value::Kind::list || v->kind() == Value::Kind::record) {
      return makeError(fmt::format("{} cannot be compared", withArticle(v->kind())));
    }
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::absent:
      return true;
    case Value::Kind::boolean:
      return a.boolean() == b.boolean();
    case Value::Kind::integer:
      return a.integer() == b.integer();
    case Value::Kind::string:
      return a.string() == b.string();
    case Value::Kind::timestamp:
      // The same instant, whatever offset it was seen in.
      return a.timestamp().seconds == b.timestamp().seconds &&
             a.timestamp().nanoseconds == b.timestamp().nanoseconds;
    default:
      return false;
  }
}

}  // namespace

Renderer::Renderer(const Variant& root, const Value& data, const Globals& globals, Sink& out)
    : data_(data), globals_(globals), out_(out) {
  frames_.reserve(16);
  enter(root.source->body, root);
}

void Renderer::enter(const Body& body, const Variant& variant) {
  if (!body.empty()) frames_.push_back(Frame{&body, 0, &variant, nullptr, Value(), 0});
}

Result<bool> Renderer::run() {
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.next == top.body->size()) {
      if (top.loop && ++top.index < top.list.list().size()) {
        top.next = 0;
      } else {
        frames_.pop_back();
      }
      continue;
    }
    const Node& node = (*top.body)[top.next++];
    const Variant& variant = *top.variant;  // `top` may move when a frame is pushed
    Result<void> done = std::visit([&](const auto& n) { return execute(variant, n); }, node.content);
    if (!done) {
      frames_.clear();
      return done.error();
    }
    if (out_.wantsFlush()) return false;
  }
  return true;
}

Result<void> Renderer::execute(const Variant&, const TextNode& node) {
  out_.write(node.text);
  return {};
}

Result<void> Renderer::execute(const Variant& variant, const OutputNode& node) {
  Result<Value> value = evaluate(*node.expr, *variant.source);
  if (!value) return value.error();
  return emit(*value, variant.outputs[node.slot], *variant.source, node.line);
}

Result<void> Renderer::execute(const Variant& variant, const IfNode& node) {
  for (const Branch& branch : node.branches) {
    Result<Value> condition = evaluate(*branch.condition, *variant.source);
    if (!condition) return condition.error();
    if (condition->truthy()) {
      enter(branch.body, variant);
      return {};
    }
  }
  enter(node.otherwise, variant);
  return {};
}

Result<void> Renderer::execute(const Variant& variant, const ForNode& node) {
  Result<Value> list = evaluate(*node.list, *variant.source);
  if (!list) return list.error();
  if (list->kind() != Value::Kind::list && !list->isAbsent()) {
    return failure(*variant.source, node.line,
                   fmt::format("{} is {}, not a list", describe(*node.list), withArticle(list->kind())));
  }
  if (list->list().empty()) {
    enter(node.otherwise, variant);
    return {};
  }
  if (!node.body.empty()) frames_.push_back(Frame{&node.body, 0, &variant, &node, std::move(*list), 0});
  return {};
}

Result<void> Renderer::execute(const Variant& variant, const CallNode& node) {
  const Variant& callee = *variant.calls[node.slot];
  enter(callee.source->body, callee);
  return {};
}

const Value* Renderer::lookup(std::string_view name) const {
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    if (frame->loop && frame->loop->variable == name) return &frame->list.list()[frame->index];
  }
  if (data_.kind() == Value::Kind::record) {
    if (const Value* field = data_.record().field(name)) return field;
  }
  if (auto global = globals_.find(name); global != globals_.end()) return &global->second;
  return nullptr;
}

const Renderer::Frame* Renderer::innermostLoop() const {
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    if (frame->loop) return &*frame;
  }
  return nullptr;
}

Result<Value> Renderer::evaluate(const Expr& e, const Template& source) {
  switch (e.kind) {
    case Expr::Kind::literal:
      return e.literal;
    case Expr::Kind::name: {
      const Value* value = lookup(e.name);
      if (!value) return failure(source, e.line, "unknown name " + quoted(e.name));
      return *value;
    }
    case Expr::Kind::field:
    case Expr::Kind::method: {
      Result<Value> object = evaluate(*e.operands[0], source);
      if (!object) return object;
      const Expr& objectExpr = *e.operands[0];
      if (object->kind() != Value::Kind::record) {
        return failure(source, e.line,
                       fmt::format("{} is {}, it has no {} {}", describe(objectExpr), withArticle(object->kind()),
                                   e.kind == Expr::Kind::field ? "field" : "method", quoted(e.name)));
      }
      const Record& record = object->record();
      if (e.kind == Expr::Kind::field) {
        const Value* field = record.field(e.name);
        if (!field)
          return failure(source, e.line, fmt::format("{} has no field {}", describe(objectExpr), quoted(e.name)));
        return *field;
      }
      const Record::Method* method = record.method(e.name);
      if (!method)
        return failure(source, e.line, fmt::format("{} has no method {}", describe(objectExpr), quoted(e.name)));
      std::vector<Value> arguments;
      arguments.reserve(e.operands.size() - 1);
      for (std::size_t k = 1; k < e.operands.size(); ++k) {
        Result<Value> argument = evaluate(*e.operands[k], source);
        if (!argument) return argument;
        arguments.push_back(std::move(*argument));
      }
      Result<Value> result = (*method)(arguments);
      if (!result)
        return failure(source, e.line, fmt::format("{}.{}: {}", describe(objectExpr), e.name, result.error().message));
      return result;
    }
    case Expr::Kind::loopIndex:
    case Expr::Kind::loopFirst:
    case Expr::Kind::loopLast: {
      const Frame* loop = innermostLoop();
      if (!loop) return failure(source, e.line, "loop is only defined inside a for");
      if (e.kind == Expr::Kind::loopIndex) return Value(static_cast<std::int64_t>(loop->index) + 1);
      if (e.kind == Expr::Kind::loopFirst) return Value(loop->index == 0);
      return Value(loop->index + 1 == loop->list.list().size());
    }
    case Expr::Kind::negation: {
      Result<Value> operand = evaluate(*e.operands[0], source);
      if (!operand) return operand;
      return Value(!operand->truthy());
    }
    case Expr::Kind::conjunction:
    case Expr::Kind::disjunction: {
      Result<Value> left = evaluate(*e.operands[0], source);
      if (!left) return left;
      bool decided = e.kind == Expr::Kind::conjunction ? !left->truthy() : left->truthy();
      if (decided) return Value(left->truthy());
      Result<Value> right = evaluate(*e.operands[1], source);
      if (!right) return right;
      return Value(right->truthy());
    }
    case Expr::Kind::equal:
    case Expr::Kind::notEqual: {
      Result<Value> left = evaluate(*e.operands[0], source);
      if (!left) return left;
      Result<Value> right = evaluate(*e.operands[1], source);
      if (!right) return right;
      Result<bool> same = sameValue(*left, *right);
      if (!same) return failure(source, e.line, same.error().message);
      return Value(*same == (e.kind == Expr::Kind::equal));
    }
    case Expr::Kind::length: {
      Result<Value> operand = evaluate(*e.operands[0], source);
      if (!operand) return operand;
      switch (operand->kind()) {
        case Value::Kind::absent:
        case Value::Kind::list:
          return Value(operand->list().size());
        case Value::Kind::string:
          return Value(codePoints(operand->string()));
        default:
          return failure(
              source, e.line,
              fmt::format("{} is {}, it has no length", describe(*e.operands[0]), withArticle(operand->kind())));
      }
    }
    case Expr::Kind::date: {
      Result<Value> operand = evaluate(*e.operands[0], source);
      if (!operand) return operand;
      Result<Value> format = evaluate(*e.operands[1], source);
      if (!format) return format;
      if (operand->kind() != Value::Kind::timestamp) {
        return failure(
            source, e.line,
            fmt::format("date needs a time, {} is {}", describe(*e.operands[0]), withArticle(operand->kind())));
      }
      if (format->kind() != Value::Kind::string) return failure(source, e.line, "the format of date must be a string");
      return Value(formatStrftime(operand->timestamp(), format->string()));
    }
  }
  return failure(source, e.line, "unknown expression");
}

Result<void> Renderer::emit(const Value& value, const Decision& decision, const Template& source, int line) {
  if (decision.inner == Inner::drop) return {};
  std::string_view inner;
  if (decision.inner == Inner::jsValue) {
    inner_.clear();
    Result<void> written = writeJsValue(value, inner_);
    if (!written) return failure(source, line, written.error().message);
    inner = inner_;
  } else {
    Result<std::string_view> text = textOf(value, text_);
    if (!text) return failure(source, line, text.error().message);
    inner = *text;
    if (decision.inner != Inner::text) {
      inner_.clear();
      switch (decision.inner) {
        case Inner::url:
          filterUrl(*text, inner_);
          break;
        case Inner::urlComponent:
          escapeUrlComponent(*text, inner_);
          break;
        case Inner::jsString:
          escapeJsString(*text, inner_);
          break;
        case Inner::jsRegexp:
          escapeJsRegexp(*text, inner_);
          break;
        case Inner::css:
          filterCss(*text, inner_);
          break;
        default:
          break;
      }
      inner = inner_;
    }
  }
  switch (decision.outer) {
    case Outer::none:
      if (!inner.empty()) out_.write(inner);
      return {};
    case Outer::html:
      outer_.clear();
      escapeHtml(inner, outer_);
      break;
    case Outer::htmlUnquoted:
      outer_.clear();
      escapeHtmlUnquoted(inner, outer_);
      // An empty unquoted value would let the next attribute become the value.
      if (outer_.empty() && decision.startsUnquotedValue) outer_ = "\"\"";
      break;
  }
  if (!outer_.empty()) out_.write(outer_);
  return {};
}

}  // namespace tavo::html::detail
