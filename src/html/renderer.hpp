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
  Result<bool> run();

 private:
  struct Frame {
    const Body* body;
    std::size_t next;
    const Variant* variant;
    const ForNode* loop;  // for a loop body: the loop, its list and the current item
    Value list;
    std::size_t index;
  };

  Result<void> execute(const Variant& variant, const TextNode& node);
  Result<void> execute(const Variant& variant, const OutputNode& node);
  Result<void> execute(const Variant& variant, const IfNode& node);
  Result<void> execute(const Variant& variant, const ForNode& node);
  Result<void> execute(const Variant& variant, const CallNode& node);

  void enter(const Body& body, const Variant& variant);
  Result<Value> evaluate(const Expr& expr, const Template& source);
  const Value* lookup(std::string_view name) const;
  const Frame* innermostLoop() const;
  Result<void> emit(const Value& value, const Decision& decision, const Template& source, int line);

  const Value& data_;
  const Globals& globals_;
  Sink& out_;
  std::vector<Frame> frames_;
  // Scratch space for one value at a time, reused so a render allocates little.
  std::string text_;
  std::string inner_;
  std::string outer_;
};

}  // namespace tavo::html::detail
