#pragma once
// Where a render writes its output. The engine keeps no buffer of its own: each piece goes to
// the sink as soon as it is produced, and the render awaits flush() whenever the sink asks.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tavo::html {

class Sink {
 public:
  virtual ~Sink() = default;

  // Takes the bytes; never blocks.
  virtual void write(std::string_view bytes) = 0;
  // True once what the sink holds has passed its limit; the render then awaits flush().
  virtual bool wantsFlush() const = 0;
  virtual boost::asio::awaitable<Expected<void>> flush() = 0;
};

// Collects everything in memory and never asks for a flush.
class StringSink final : public Sink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  bool wantsFlush() const override { return false; }
  boost::asio::awaitable<Expected<void>> flush() override { co_return Expected<void>(); }

  std::string text;
};

}  // namespace tavo::html
