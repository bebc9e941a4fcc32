#pragma once
// The handler's side of a response: a header map, a status, and a body that is buffered until
// it passes a few KiB and streamed after that.
//
// If the handler returns with the whole body still buffered, the response carries a
// Content-Length; otherwise it goes out chunked (HTTP/1.1) or delimited by closing the connection
// (HTTP/1.0), unless the handler set Content-Length itself. Without a Content-Type, and where the
// status allows a body, the type is sniffed from the first 512 bytes. A Date header is added.
// HEAD answers get the headers without the body; 1xx, 204 and 304 never carry one.
//
// Handlers see only this class. What completes a response and decides the connection's fate
// belongs to the connection loop (ServerResponse, server_response.hpp); the bytes go to a
// ResponseSink, the socket in the server.
//
// Not thread-safe: used by the one coroutine that serves the request.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "http/headers.hpp"

namespace tavo::http {

struct Request;
class ResponseSink;

class ResponseWriter {
 public:
  // How many body bytes are held back before the status line goes out.
  static constexpr std::size_t kBufferLimit = 4096;

  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Header fields of the response; changes after the headers were sent have no effect.
  Headers& header() noexcept { return header_; }

  // Fixes the status. Only the first call counts; a body write without one means 200.
  void writeHeader(unsigned status);
  unsigned status() const noexcept { return status_ == 0 ? 200 : status_; }

  // Appends to the body. Never waits: call send() or flush() at points where output may go out.
  void write(std::string_view bytes);
  // write() and, once the buffer has passed its limit, flush().
  boost::asio::awaitable<Expected<void>> send(std::string_view bytes);
  // Sends the status line, the headers and everything buffered so far.
  boost::asio::awaitable<Expected<void>> flush();
  // True once the buffer has passed its limit.
  bool wantsFlush() const noexcept { return buffer_.size() >= kBufferLimit; }

  // Sends `length` bytes of the open file `fd` from `offset` after the headers; on a socket they
  // go straight from the kernel. The caller owns the descriptor.
  boost::asio::awaitable<Expected<void>> sendFile(int fd, std::uint64_t offset, std::uint64_t length);

  bool headersSent() const noexcept { return headersSent_; }

  // Called once with the final status, just before the status line and the header fields are put
  // together: for fields that depend on how the answer turned out when code the caller does not
  // own chooses the status (the file server, say). Fields it sets go out like any other. The
  // last one given counts; set it before the first send.
  void beforeHeaders(std::function<void(unsigned status, Headers& header)> decide) {
    beforeHeaders_ = std::move(decide);
  }

  // How a response ended, for instrumentation: the status it went out with, the bytes handed to
  // the sink (status line, header fields, body and chunk framing; a write that failed part-way
  // counts whole, a file that failed counts nothing), and whether the request was aborted
  // instead of completed.
  struct Outcome {
    unsigned status = 0;
    std::uint64_t bytes = 0;
    bool aborted = false;
  };
  // Called once: when the connection loop has completed the response (whether or not the
  // client stayed to read it), or, for a request aborted before that, when the writer goes
  // away. It must not throw. The last one given counts.
  void whenDone(std::function<void(const Outcome&)> report) { whenDone_ = std::move(report); }

 protected:
  // `buffer` and `scratch` are the connection's, reused from one response to the next so a
  // keep-alive connection stops allocating once they have grown; so is `header` when given (it
  // is cleared here), else the writer has its own. The sink, the request, both strings and the
  // header outlive the writer.
  ResponseWriter(ResponseSink& sink, const Request& request, std::string& buffer, std::string& scratch,
                 Headers* header = nullptr);
  ~ResponseWriter();

  // Completes the response (length, final chunk). Returns whether the connection may carry
  // another request.
  boost::asio::awaitable<Expected<bool>> finish();
  // Whether the response asks for the connection to be closed.
  bool closeAfter() const noexcept { return close_; }
  // Forces "Connection: close" before the headers go out.
  void closeAfterResponse() noexcept { close_ = true; }
  // Awaited just before the headers go out. It reads and drops what the handler left of the
  // request body, as far as that is cheap, so clients that send their whole request before
  // reading cannot deadlock; true means the rest is too large (or was never asked for with
  // 100 Continue) and the connection closes after this response.
  // `pending` tells whether there is anything left to settle: most requests have no body, or none
  // left by then, and are spared starting a coroutine for it.
  void setUnreadBodyHandler(std::function<bool()> pending, std::function<boost::asio::awaitable<bool>()> settle) {
    bodyPending_ = std::move(pending);
    settleBody_ = std::move(settle);
  }

 private:
  // Composes the status line and header block into scratch_. `complete` means the handler is
  // done, so a buffered body can be sent with its length. A header name or value holding CR, LF
  // or NUL aborts the request (throws tavo::Failure) before anything is sent.
  void composeHeaders(bool complete);
  boost::asio::awaitable<void> settleBody();
  // Whether settleBody() has anything to do; checked first, so that no coroutine starts for it.
  bool bodyUnsettled() const { return settleBody_ && (!bodyPending_ || bodyPending_()); }
  // The sink's write, to be awaited at once; its failure goes to fail(). Not a coroutine of its
  // own: the sink's frame takes the place this one had, so a write nests no deeper than before
  // and Asio's few recycled frames per thread still serve it without an allocation.
  boost::asio::awaitable<boost::system::error_code> writeOut(std::string_view head, std::string_view body,
                                                             std::string_view tail = {});
  // Breaks the writer for good: every later send gives the same failure.
  Error fail(std::string message);
  Error fail(const boost::system::error_code& ec);
  bool bodyAllowed() const noexcept;
  void report(bool aborted) noexcept;

  ResponseSink& sink_;
  const Request& request_;
  Headers ownHeader_;
  Headers& header_;
  std::string& buffer_;
  std::string& scratch_;
  unsigned status_ = 0;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  std::function<bool()> bodyPending_;
  std::function<boost::asio::awaitable<bool>()> settleBody_;
  std::function<void(unsigned, Headers&)> beforeHeaders_;
  std::function<void(const Outcome&)> whenDone_;
  std::uint64_t bytesOut_ = 0;  // everything the sink took
  bool isHead_ = false;
  bool hasDeclaredLength_ = false;
  std::uint64_t declaredLength_ = 0;
  std::uint64_t bodySent_ = 0;
  bool broken_ = false;
  bool moreFollows_ = false;  // sendFile's bytes come next: hold small writes for them
  Error failure_{};
};

}  // namespace tavo::http
