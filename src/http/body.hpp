#pragma once
// The request body as a stream that a handler reads on demand.

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.hpp"

namespace tavo::http {

class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads up to buffer.size() bytes; 0 means the body has ended. A client that goes away before
  // the end of its body gives the failure "unexpected EOF".
  virtual boost::asio::awaitable<Expected<std::size_t>> read(boost::asio::mutable_buffer buffer) = 0;
};

}  // namespace tavo::http
