/*
 * Builds a request in memory and plays its body back in bounded reads. MemoryRequest points its
 * request at its own body_, so body() can replace the contents and that pointer still holds.
 */
#include "support/memory_request.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "support/http_response.hpp"

namespace tavo::test {

boost::asio::awaitable<Expected<std::size_t>> MemoryBody::read(boost::asio::mutable_buffer buffer) {
  if (offset_ == bytes_.size()) {
    // Reached once the bytes are used up, and again on a later read, so the end or the failure
    // repeats.
    if (failure_) co_return makeError(*failure_);
    co_return std::size_t{0};
  }
  // With 10 bytes left, a buffer of 8 and a step of 3, the read gives 3.
  std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
  if (step_ != 0) count = std::min(count, step_);
  std::memcpy(buffer.data(), bytes_.data() + offset_, count);
  offset_ += count;
  co_return count;
}

MemoryRequest::MemoryRequest(std::string method, std::string target) {
  request_.method = std::move(method);
  request_.target = std::move(target);
  if (!http::splitTarget(request_)) throw std::invalid_argument("not a request target: " + request_.target);
  // No field has been added yet, so a Host present now came from the target; header() then drops
  // one given later.
  hostFromTarget_ = request_.headers.has("Host");
  request_.remote = {boost::asio::ip::make_address("192.0.2.1"), 1234};
  request_.body = &body_;
}

MemoryRequest& MemoryRequest::header(std::string_view name, std::string_view value) {
  if (hostFromTarget_ && iequals(name, "Host")) return *this;
  request_.headers.add(name, value);
  return *this;
}

MemoryRequest& MemoryRequest::body(std::string bytes, std::size_t step) {
  request_.contentLength = bytes.size();
  request_.headers.set("Content-Length", std::to_string(bytes.size()));
  body_ = MemoryBody(std::move(bytes), step);
  return *this;
}

MemoryRequest& MemoryRequest::version(unsigned version) {
  request_.version = version;
  return *this;
}

MemoryRequest& MemoryRequest::peer(std::string_view address, unsigned short port) {
  request_.remote = {boost::asio::ip::make_address(address), port};
  return *this;
}

}  // namespace tavo::test
