#pragma once
// Private to the html module: the interpreter that walks a prepared template and writes to a
// sink. It keeps its place on an explicit stack rather than the C++ one, so it can stop whenever
// the sink wants a flush and go on afterwards: one coroutine per render, not one per node.

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "html/ast.hpp"
#include "html/sink.hpp"
#include "html/template_set.hpp"

namespace tavo::html::detail {

class Renderer {
 public:
  // Everything passed in must outlive the renderer.
  Renderer(const Variant& root, const Value& data, const Globals& globals, Sink& out);

  // Runs until the output is complete (true) or the sink wants a flush (false; call again after
  // flushing). A failure ends the render; what was written before it stays written.
  Expected<bool> run();

 private:
  struct Frame {
    const Node* begin;  // the body: the nodes from begin to end, `next` the one to run now
    const Node* next;
    const Node* end;
    const Variant* variant;
    const ForNode* loop;  // for a loop body: the loop, its list and the current item
    Value list;
    const List* items;  // list.list(), looked up once
    std::size_t index;
  };

  // The steps of a render return false (or nullptr) on a failure and leave it in failure_ for
  // run() to return: an Expected for every node and every expression cost more than most of them.
  bool execute(const Variant& variant, const TextNode& node);
  bool execute(const Variant& variant, const OutputNode& node);
  bool execute(const Variant& variant, const IfNode& node);
  bool execute(const Variant& variant, const ForNode& node);
  bool execute(const Variant& variant, const CallNode& node);

  void enter(const Body& body, const Variant& variant);
  // Evaluates without copying: the result points into the data, at a literal of the template or
  // at `scratch`, which holds what was computed here. Copying a Value costs atomic reference
  // counts, and a page reads hundreds of them.
  const Value* evaluate(const Expr& expr, const Template& source, Value& scratch);
  bool formatDate(const Expr& expr, const Template& source, Value& scratch, std::string& text);
  const Value* named(const Expr& name, const Template& source);
  const Value* lookup(std::string_view name) const;
  const Frame* innermostLoop() const;
  // The text of an output written as text (every context but script code), before escaping.
  bool outputText(const OutputNode& node, const Template& source, Value& scratch, std::string_view& text);
  bool textOf(const Value& value, const Template& source, int line, std::string_view& text);
  std::string_view escapeInner(std::string_view text, Inner inner);
  void write(std::string_view inner, const Decision& decision);
  bool fail(const Template& source, int line, std::string_view message);
  const Value* failValue(const Template& source, int line, std::string_view message);

  const Value& data_;
  const Globals& globals_;
  Sink& out_;
  std::vector<Frame> frames_;
  // Scratch space for one value at a time, reused so a render allocates little: the value's text,
  // then what each of the two escapers wrote when it changed anything.
  std::string text_;
  std::string inner_;
  std::string outer_;
  char digits_[24];
  Error failure_;
};

}  // namespace tavo::html::detail
