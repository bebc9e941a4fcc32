#pragma once
// The HTTP/1.x request parser: Beast's tokenizer, with header fields stored straight into our
// Request (Beast's own field container cannot hold a value over 64 KiB) and body bytes copied
// into whatever buffer the handler is reading into.

#include <cstring>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request.hpp"

namespace tavo::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // The buffer that body bytes go into during the next read; `room()` tells how much is left.
  void setBodyBuffer(void* data, std::size_t size) noexcept {
    body_ = static_cast<char*>(data);
    room_ = size;
  }
  std::size_t room() const noexcept { return room_; }
  bool hasHost() const noexcept { return hasHost_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // never called for a request parser
  }

  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value, error_code&) override {
    if (name == boost::beast::http::field::host) hasHost_ = true;
    request_.headers.add(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
  }

  // Beast announces the body's length only once the first body bytes are parsed; the handler
  // needs it before it reads any.
  void on_header_impl(error_code&) override {
    if (auto length = content_length()) request_.contentLength = *length;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code& ec) override { return copy(body, ec); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return copy(body, ec); }

  void on_finish_impl(error_code&) override {}

  std::size_t copy(string_view body, error_code& ec) {
    std::size_t n = body.size() < room_ ? body.size() : room_;
    if (n > 0) std::memcpy(body_, body.data(), n);
    body_ += n;
    room_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  Request& request_;
  char* body_ = nullptr;
  std::size_t room_ = 0;
  bool hasHost_ = false;
};

}  // namespace tavo::http
