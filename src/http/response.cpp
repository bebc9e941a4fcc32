/*
 * Buffers a response body, settles its framing once, and passes header block, body and chunk
 * framing to the sink. write() only fills buffer_; flush() and finish() send it, and whichever
 * comes first composes the headers into scratch_. That step fixes chunked_ and the declared
 * length, which shape later writes. A failed write marks the writer broken, and later sends return
 * the stored failure. close_ gathers the reasons to end the connection, and finish() returns its
 * opposite.
 */
#include "http/response.hpp"

#include <charconv>
#include <ctime>
#include <exception>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/failure.hpp"
#include "base/system_call.hpp"
#include "http/http_date.hpp"
#include "http/path.hpp"
#include "http/request.hpp"
#include "http/response_sink.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"

namespace tavo::http {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCrlf = "\r\n";

// The Date value changes once a second; every thread keeps its own copy.
std::string_view currentDate() {
  // The returned view points into this thread's string, so it must be copied before a later call
  // on the same thread reformats it; composeHeaders() appends it at once.
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = formatHttpDate(now);
  }
  return cached;
}

void appendDecimal(std::string& out, std::uint64_t value) {
  // A 64-bit value has at most 20 decimal digits, so the conversion cannot run out of room and its
  // error is ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

// Chunk sizes are hexadecimal: 4096 becomes "1000" and CRLF. A size of 0 would read as the last
// chunk, so callers pass only sizes above zero.
void appendChunkSize(std::string& out, std::size_t size) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  (void)ec;
  out.append(digits, end).append(kCrlf);
}

bool breaksHeader(std::string_view text) noexcept {
  // The explicit length of 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

ResponseWriter::ResponseWriter(ResponseSink& sink, const Request& request, std::string& buffer, std::string& scratch,
                               Headers* header)
    : sink_(sink),
      request_(request),
      header_(header ? *header : ownHeader_),
      buffer_(buffer),
      scratch_(scratch),
      isHead_(request.method == "HEAD") {
  // The strings, and a header list passed in, may still hold the previous response.
  header_.clear();
  buffer_.clear();
  scratch_.clear();
}

ResponseWriter::~ResponseWriter() { report(true); }

void ResponseWriter::report(bool aborted) noexcept {
  if (!whenDone_) return;
  // Moved out and cleared before the call, so the destructor finds nothing to report once finish()
  // has.
  auto done = std::move(whenDone_);
  whenDone_ = nullptr;
  done(Outcome{status(), bytesOut_, aborted});
}

void ResponseWriter::writeHeader(unsigned status) {
  if (headersSent_ || status_ != 0) return;
  status_ = status;
}

bool ResponseWriter::bodyAllowed() const noexcept {
  unsigned s = status();
  return !(s < 200 || s == 204 || s == 304);
}

void ResponseWriter::write(std::string_view bytes) {
  // Fixed even when the bytes are empty or dropped: after write(""), writeHeader(404) has no
  // effect.
  if (status_ == 0) status_ = 200;
  if (broken_ || bytes.empty() || !bodyAllowed()) return;
  buffer_.append(bytes);
}

asio::awaitable<Expected<void>> ResponseWriter::send(std::string_view bytes) {
  write(bytes);
  if (wantsFlush()) co_return co_await flush();
  if (broken_) co_return failure_;
  co_return Expected<void>{};
}

void ResponseWriter::composeHeaders(bool complete) {
  if (status_ == 0) status_ = 200;
  // Runs before any field is examined, so a Content-Length or Connection it sets is treated like
  // the handler's own.
  if (beforeHeaders_) beforeHeaders_(status_, header_);
  const bool allowed = bodyAllowed();

  if (!allowed) {
    header_.erase("Transfer-Encoding");
    // A 304 keeps its Content-Length, which may describe the body a GET would have received.
    if (status_ < 200 || status_ == 204) header_.erase("Content-Length");
  } else if (!header_.has("Content-Type") && !buffer_.empty()) {
    header_.set("Content-Type", sniffContentType(std::string_view(buffer_).substr(0, 512)));
  }

  if (const std::string* length = header_.find("Content-Length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The number must use up the whole value: "12" is taken, while "12x" stops at the x and the
    // field is dropped.
    if (ec == std::errc() && end == length->data() + length->size()) {
      hasDeclaredLength_ = true;
      declaredLength_ = value;
    } else {
      header_.erase("Content-Length");  // a handler's malformed length would corrupt framing
    }
  }

  if (allowed && !hasDeclaredLength_) {
    if (complete) {
      // HEAD handlers often write nothing; then the length is unknown rather than zero.
      if (!isHead_ || !buffer_.empty()) {
        // Reached by HEAD only with a buffered body: 120 bytes written give Content-Length: 120,
        // though none of them are sent.
        std::string length;
        appendDecimal(length, buffer_.size());
        header_.set("Content-Length", length);
        hasDeclaredLength_ = true;
        declaredLength_ = buffer_.size();
      }
    } else if (request_.version >= 11) {
      chunked_ = !isHead_;
      if (chunked_) header_.set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // HTTP/1.0: the end of the body is the end of the connection
    }
  }

  // Decided after the framing, since an HTTP/1.0 body without a length has just set close_.
  if (ascii::iequals(header_.get("Connection"), "close")) close_ = true;
  if (close_) {
    header_.set("Connection", "close");
  } else if (request_.version < 11) {
    header_.set("Connection", "keep-alive");
  }

  scratch_.clear();
  scratch_.append("HTTP/1.1 ");
  appendDecimal(scratch_, status_);
  scratch_.push_back(' ');
  std::string_view text = statusText(status_);
  scratch_.append(text.empty() ? std::string_view("status code") : text).append(kCrlf);
  bool haveDate = false;
  for (const auto& [name, value] : header_) {
    // A line break would let the field's text write headers, or a whole second response, of its
    // own; a NUL cuts it short in some peers. Nothing of this response goes out. The name is
    // shown percent-encoded, which reads the same in every log entry that quotes the message.
    if (breaksHeader(name) || breaksHeader(value))
      abortRequest(
          fmt::format("http: the response header \"{}\" holds CR, LF or NUL; nothing was sent", escapeLocation(name)));
    if (!haveDate && ascii::iequals(name, "Date")) haveDate = true;
    scratch_.append(name).append(": ").append(value).append(kCrlf);
  }
  if (!haveDate) scratch_.append("Date: ").append(currentDate()).append(kCrlf);
  scratch_.append(kCrlf);
  // Set only after every field has passed, so a refused header leaves the response unsent.
  headersSent_ = true;
}

asio::awaitable<boost::system::error_code> ResponseWriter::writeOut(std::string_view head, std::string_view body,
                                                                    std::string_view tail) {
  bytesOut_ += head.size() + body.size() + tail.size();
  return sink_.write({head, body, tail}, moreFollows_);
}

Error ResponseWriter::fail(std::string message) {
  broken_ = true;
  failure_ = Error{std::move(message)};
  return failure_;
}

Error ResponseWriter::fail(const boost::system::error_code& ec) {
  return fail(fmt::format("write {}: {}", request_.remoteAddress(), ec.message()));
}

asio::awaitable<void> ResponseWriter::settleBody() {
  if (!settleBody_) co_return;
  // The local keeps the callable and its captures alive while its coroutine runs. The result must
  // be known before composeHeaders(), which writes close_ into the Connection field.
  auto settle = std::move(settleBody_);
  if (co_await settle()) close_ = true;
}

asio::awaitable<Expected<void>> ResponseWriter::flush() {
  if (broken_) co_return failure_;
  if (!headersSent_ && bodyUnsettled()) co_await settleBody();
  if (headersSent_)
    scratch_.clear();
  else
    composeHeaders(false);
  // Evaluated after composeHeaders(), which may have just fixed the status.
  const bool sendBody = !isHead_ && bodyAllowed() && !buffer_.empty();
  if (!sendBody) {
    buffer_.clear();
    // With the headers already out and nothing buffered there is nothing to send; an empty chunk
    // here would end a chunked body early.
    if (scratch_.empty()) co_return Expected<void>{};
    if (auto ec = co_await writeOut(scratch_, {})) co_return fail(ec);
    co_return Expected<void>{};
  }
  // scratch_ holds the header block on the first flush and is empty on later ones, so the chunk
  // size follows either way. 5000 buffered bytes go out as "1388", CRLF, the data and CRLF in one
  // write.
  if (chunked_) appendChunkSize(scratch_, buffer_.size());
  bodySent_ += buffer_.size();
  // The buffer is written in place; nothing else touches it until the write completes.
  auto ec = co_await writeOut(scratch_, buffer_, chunked_ ? kCrlf : std::string_view());
  buffer_.clear();
  if (ec) co_return fail(ec);
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  const bool sendsBytes = !isHead_ && length > 0;
  // Set before flush(), so the header write already tells the sink that more is coming.
  moreFollows_ = sendsBytes;
  auto flushed = co_await flush();
  if (flushed && sendsBytes && bodyAllowed() && chunked_) {
    std::string chunkHead;
    // The whole file range becomes one chunk: its size line goes out here and its closing CRLF
    // after the file.
    appendChunkSize(chunkHead, length);
    if (auto ec = co_await writeOut(chunkHead, {})) flushed = fail(ec);
  }
  // Cleared before any return, so a later write is not held back for file bytes.
  moreFollows_ = false;
  if (!flushed) co_return flushed;
  if (!sendsBytes || !bodyAllowed()) co_return Expected<void>{};
  if (auto ec = co_await sink_.writeFile(fd, offset, length)) {
    if (ec == asio::error::eof) co_return fail("sendfile: file ended before its length");
    co_return fail(ec);
  }
  // Counted only once the file has gone out; finish() compares this total, which excludes chunk
  // framing, with the declared length.
  bodySent_ += length;
  bytesOut_ += length;
  if (chunked_) {
    if (auto ec = co_await writeOut(kCrlf, {})) co_return fail(ec);
  }
  co_return Expected<void>{};
}

asio::awaitable<Expected<bool>> ResponseWriter::finish() {
  // Reported on every way out but a throw (a header that may not go out), which the destructor
  // reports as an abort.
  struct Reported {
    ResponseWriter& writer;
    // Comparing counts, rather than testing for any exception, still works if finish() starts
    // while another one is unwinding.
    const int unwinding = std::uncaught_exceptions();
    ~Reported() {
      if (std::uncaught_exceptions() == unwinding) writer.report(false);
    }
  } reported{*this};
  if (broken_) co_return failure_;
  if (!headersSent_) {
    if (bodyUnsettled()) co_await settleBody();
    // The whole body is still in buffer_, so its size can serve as Content-Length and one write
    // carries headers and body.
    composeHeaders(true);
    const bool sendBody = !isHead_ && bodyAllowed();
    if (sendBody) bodySent_ += buffer_.size();
    auto ec = co_await writeOut(scratch_, sendBody ? std::string_view(buffer_) : std::string_view());
    buffer_.clear();
    if (ec) co_return fail(ec);
  } else {
    if (auto r = co_await flush(); !r) co_return r.error();
    if (chunked_) {
      // The zero-size chunk and an empty trailer section end the body; without them the client
      // would keep waiting.
      if (auto ec = co_await writeOut("0\r\n\r\n", {})) co_return fail(ec);
    }
  }
  // A body shorter than its declared length leaves the client waiting for bytes that never come.
  if (hasDeclaredLength_ && !isHead_ && bodyAllowed() && bodySent_ != declaredLength_) close_ = true;
  // False when close_ was set at any stage, even after the headers went out: 10 bytes declared and
  // 7 sent ends the connection.
  co_return !close_;
}

}  // namespace tavo::http
