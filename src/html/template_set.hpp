#pragma once
// A set of named templates with contextual escaping.
//
//   TemplateSet set;
//   set.add("_base.html", baseText, "templates/_base.html");   // and the other files, in order
//   set.prepare("_base.html");                                 // escaping decided, no output yet
//   co_await set.render("_base.html", data, globals, sink);
//
// Each source added is the template of its name; each {% block name %} in it defines the template
// "name" as well (and renders it where it stands). A later definition under a name already
// defined replaces the earlier one, unless its body is empty or white space only: then it
// replaces nothing. prepare() walks from a root through blocks and includes, follows the HTML
// context over the literal text and fixes how each {{ }} is escaped; a template that cannot be
// escaped safely fails there, before any output. A template is analysed for each context it is
// called from and must end where it started (or in a context that join() accepts for both, as
// after a value in a URL); the root starts and ends in HTML text.
//
// Thread-safety: add() and prepare() need exclusive use. Once prepared, render() and
// renderToString() may run concurrently from any number of threads.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "html/sink.hpp"
#include "html/value.hpp"

namespace tavo::html {

// Names every template can read, looked up after the fields of the page record.
using Globals = std::map<std::string, Value, std::less<>>;

class TemplateSet {
 public:
  TemplateSet();
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  // Parses `text` as the template `name` and its blocks. `sourceName` (default: `name`) is what
  // messages call the source: "templates/x.html:12: unexpected endfor". A parse failure leaves
  // the set as it was. Discards any preparation.
  Expected<void> add(std::string name, std::string_view text, std::string sourceName = {});

  // Decides the escaping of everything reachable from `root`, starting in HTML text. Needed
  // once per root before render(); preparing a root twice does nothing the second time.
  Expected<void> prepare(std::string_view root);

  bool contains(std::string_view name) const;

  // Renders the prepared `root` with `data` (usually a record: its fields are the names the
  // templates use) into `out`, writing each piece as it is produced and awaiting out.flush()
  // whenever out.wantsFlush(). A failure midway is returned after the output so far.
  // The set, `data`, `globals` and `out` are used until the render completes, across its
  // suspensions: the caller keeps them alive until then. `root` is read before this returns.
  boost::asio::awaitable<Expected<void>> render(std::string_view root, const Value& data, const Globals& globals,
                                                Sink& out) const;
  boost::asio::awaitable<Expected<void>> render(std::string_view root, const Value& data, Sink& out) const;

  // The same into memory, without suspending: the whole output, or the failure.
  Expected<std::string> renderToString(std::string_view root, const Value& data, const Globals& globals = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::html
