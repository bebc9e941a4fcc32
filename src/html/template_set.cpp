/*
 * Keeps parsed templates by name and renders prepared roots into a sink or a string. add() fills
 * the map and drops earlier analysis, prepare() records the variants reachable from a root, and
 * both ways of rendering look the root up there, then run a Renderer until it reports completion.
 * After each successful add(), a root has to be prepared again before it renders.
 */
#include "html/template_set.hpp"

#include <fmt/format.h>

#include "html/ast.hpp"
#include "html/renderer.hpp"

namespace tavo::html {

struct TemplateSet::Impl {
  detail::TemplateMap templates;
  detail::Preparation preparation;

  // Null means the root was not prepared, even if a template of that name exists; callers turn it
  // into an error.
  const detail::Variant* root(std::string_view name) const {
    auto found = preparation.roots.find(name);
    return found == preparation.roots.end() ? nullptr : found->second;
  }
};

namespace {

Error notPrepared(std::string_view root) { return makeError(fmt::format("template \"{}\" was not prepared", root)); }

// `root` is taken by value: the caller's text may be gone by the time this first runs.
boost::asio::awaitable<Expected<void>> renderPrepared(const detail::Variant* variant, std::string root,
                                                      const Value& data, const Globals& globals, Sink& out) {
  if (!variant) co_return notPrepared(root);
  detail::Renderer renderer(*variant, data, globals, out);
  // run() giving false means unfinished: the sink is flushed and the same renderer is run again,
  // so its state has to live across the suspension.
  for (;;) {
    Expected<bool> complete = renderer.run();
    if (!complete) co_return complete.error();
    if (*complete) co_return Expected<void>();
    Expected<void> flushed = co_await out.flush();
    if (!flushed) co_return flushed;
  }
}

}  // namespace

TemplateSet::TemplateSet() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, not in the header, because unique_ptr can destroy Impl only where its type is
// complete.
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

Expected<void> TemplateSet::add(std::string name, std::string_view text, std::string sourceName) {
  // Copied before `name` is moved from below.
  if (sourceName.empty()) sourceName = name;
  Expected<detail::ParsedSource> parsed = detail::parseSource(std::move(name), std::move(sourceName), text);
  if (!parsed) return parsed.error();
  // The variants point at templates that may be replaced now.
  impl_->preparation = detail::Preparation();
  auto define = [&](std::shared_ptr<const detail::Template> definition) {
    // `definition` is passed as an lvalue, so it is still intact for the replacement below. A
    // blank definition is stored when its name is new.
    auto [existing, fresh] = impl_->templates.try_emplace(definition->name, definition);
    if (!fresh && !definition->blank()) existing->second = std::move(definition);
  };
  // The source's own template goes first, so a block of the same name that is not blank replaces
  // it.
  define(std::move(parsed->main));
  for (auto& block : parsed->blocks) define(std::move(block));
  return {};
}

Expected<void> TemplateSet::prepare(std::string_view root) {
  return detail::analyse(impl_->templates, root, impl_->preparation);
}

bool TemplateSet::contains(std::string_view name) const { return impl_->templates.contains(name); }

// Not a coroutine itself: the lookup and the copy of `root` happen at the call, not at the first
// await.
boost::asio::awaitable<Expected<void>> TemplateSet::render(std::string_view root, const Value& data,
                                                           const Globals& globals, Sink& out) const {
  return renderPrepared(impl_->root(root), std::string(root), data, globals, out);
}

boost::asio::awaitable<Expected<void>> TemplateSet::render(std::string_view root, const Value& data, Sink& out) const {
  // Static because the coroutine keeps a reference to it after this function has returned.
  static const Globals kNone;
  return renderPrepared(impl_->root(root), std::string(root), data, kNone, out);
}

Expected<std::string> TemplateSet::renderToString(std::string_view root, const Value& data,
                                                  const Globals& globals) const {
  const detail::Variant* variant = impl_->root(root);
  if (!variant) return notPrepared(root);
  StringSink sink;
  detail::Renderer renderer(*variant, data, globals, sink);
  // The string sink never asks for a flush, so an unfinished run is simply continued.
  for (;;) {
    Expected<bool> complete = renderer.run();
    if (!complete) return complete.error();
    if (*complete) return std::move(sink.text);
  }
}

}  // namespace tavo::html
