#pragma once
// The HTTP/1.x request parser: Beast's tokenizer, with header fields stored straight into our
// Request (Beast's own field container cannot hold a value over 64 KiB) and body bytes copied
// into whatever buffer the handler is reading into.
//
// On top of Beast it applies the framing rules of RFC 9112 that Beast leaves to its user: a
// Transfer-Encoding Beast does not frame as chunked would leave the body's bytes to be read as
// the next request, so such a header is refused (see framingFault()). Trailer fields are dropped:
// a handler reading headers after the body must never see fields that no proxy in front of us
// checked.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "http/field_syntax.hpp"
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
  bool hasHost() const noexcept { return hostFields_ > 0; }
  // How many Host fields the header carried.
  unsigned hostFields() const noexcept { return hostFields_; }

  // Once the header is parsed: the status the request must be refused with, and the connection
  // closed, because its body cannot be framed as the client meant it; 0 when it can.
  //  - 400: Transfer-Encoding on HTTP/1.0, beside Content-Length, empty, not ending in chunked
  //    (RFC 9112 §6.3: the length cannot be determined), or chunked applied twice; Content-Length
  //    members that are not the same digits ("5, 05"): a peer may read them as two lengths.
  //  - 501: chunked after a coding we do not decode ("gzip, chunked"): framed, but not a body
  //    we could hand to anyone (RFC 9112 §6.1).
  unsigned framingFault() const noexcept { return framingFault_; }

  // Whether the parser waits for a chunk-size line (or the last chunk's trailer section): the
  // unconsumed input then starts with that line, after the CRLF that ends the previous chunk
  // when there was one.
  bool awaitingChunkLine() const noexcept { return chunked() && is_header_done() && !is_done() && chunkLeft_ == 0; }
  bool afterChunkData() const noexcept { return sawChunk_; }

  // Bounds the trailer section, its fields and the empty line that ends it. Beast buffers the
  // whole section before it reports a field, so this only decides; the reader bounds what is
  // buffered meanwhile. Over the limit, parsing fails with header_limit and this says why.
  void trailerLimit(std::size_t bytes) noexcept { trailerLimit_ = bytes; }
  bool trailerTooLarge() const noexcept { return trailerTooLarge_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // never called for a request parser
  }

  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override {
    // Beast reports the last chunk's trailer fields through here too, once the header is done:
    // they are counted and dropped.
    if (is_header_done()) {
      trailerBytes_ += nameText.size() + value.size() + 4;  // ": " and CRLF
      if (trailerBytes_ + 2 > trailerLimit_) {
        trailerTooLarge_ = true;
        ec = boost::beast::http::error::header_limit;
      }
      return;
    }
    // Each field costs its list entry besides its bytes: within the header limit, tiny fields
    // would cost a connection tens of MiB. Real clients send a few dozen.
    if (++fields_ > kFieldLimit) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (name == field::host) ++hostFields_;
    if (name == field::content_length) {
      sawContentLength_ = true;
      noteLength(std::string_view(value.data(), value.size()));
    }
    if (name == field::transfer_encoding) {
      if (sawTransferEncoding_) transferCodings_.push_back(',');
      transferCodings_.append(value.data(), value.size());
      sawTransferEncoding_ = true;
    }
    request_.headers.add(std::string_view(nameText.data(), nameText.size()),
                         std::string_view(value.data(), value.size()));
  }

  // Beast announces the body's length only once the first body bytes are parsed; the handler
  // needs it before it reads any.
  void on_header_impl(error_code&) override {
    if (auto length = content_length()) request_.contentLength = *length;
    if (sawTransferEncoding_)
      framingFault_ = judgeTransferEncoding();
    else if (lengthsDiffer_)
      framingFault_ = 400;
  }

  // Beast accepts a list of lengths that are equal as numbers; only the very same text is
  // accepted here, since another reader of the same bytes may not take "05" for "5".
  void noteLength(std::string_view value) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view element = trimOws(value.substr(0, comma));
      if (!element.empty()) {
        if (firstLength_.empty())
          firstLength_.assign(element);
        else if (element != firstLength_)
          lengthsDiffer_ = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }

  unsigned judgeTransferEncoding() const {
    if (request_.version < 11 || sawContentLength_) return 400;
    // transfer-coding = token *( OWS ";" OWS transfer-parameter ), in a list that may hold empty
    // elements. Only a bare "chunked" frames a body.
    std::string_view rest = transferCodings_;
    std::string_view last;
    unsigned codings = 0;
    bool unknown = false;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view element = trimOws(rest.substr(0, comma));
      if (!element.empty()) {
        if (codings > 0 && isChunked(last)) return 400;  // chunked, and then something more
        if (codings > 0) unknown = true;
        last = element;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (codings == 0 || !isChunked(last)) return 400;
    if (unknown) return 501;
    // What we read as chunked, Beast must frame as chunked; anything else is not a body we know.
    return chunked() ? 0 : 400;
  }

  static bool isChunked(std::string_view coding) noexcept { return ascii::iequals(coding, "chunked"); }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code& ec) override { return copy(body, ec); }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    chunkLeft_ = size;
    if (size > 0) sawChunk_ = true;
  }

  std::size_t on_chunk_body_impl(std::uint64_t remaining, string_view body, error_code& ec) override {
    std::size_t n = copy(body, ec);
    chunkLeft_ = remaining - n;
    return n;
  }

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
  unsigned hostFields_ = 0;
  static constexpr std::size_t kFieldLimit = 32 * 1024;
  std::size_t fields_ = 0;
  bool sawContentLength_ = false;
  std::string firstLength_;  // the first Content-Length member, as written
  bool lengthsDiffer_ = false;
  bool sawTransferEncoding_ = false;
  std::string transferCodings_;  // every Transfer-Encoding field's value, joined with ","
  unsigned framingFault_ = 0;
  std::uint64_t chunkLeft_ = 0;  // data bytes of the current chunk not yet parsed
  std::size_t trailerLimit_ = static_cast<std::size_t>(-1);
  std::size_t trailerBytes_ = 0;
  bool trailerTooLarge_ = false;
  bool sawChunk_ = false;  // a chunk with data was announced, so its CRLF precedes the next line
};

}  // namespace tavo::http
