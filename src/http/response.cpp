#include "http/response.hpp"

#include <cerrno>
#include <algorithm>
#include <array>
#include <tuple>
#include <charconv>
#include <cstring>
#include <ctime>

#include <sys/sendfile.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/failure.hpp"
#include "base/system_call.hpp"
#include "http/http_date.hpp"
#include "http/path.hpp"
#include "http/request.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"

namespace tavo::http {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCrlf = "\r\n";

// The Date value changes once a second; every thread keeps its own copy.
std::string_view currentDate() {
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
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

void appendChunkSize(std::string& out, std::size_t size) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  (void)ec;
  out.append(digits, end).append(kCrlf);
}

bool breaksHeader(std::string_view text) noexcept {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

ResponseWriter::ResponseWriter(asio::ip::tcp::socket& socket, const Request& request, std::string& buffer,
                               std::string& scratch)
    : socket_(socket), request_(request), buffer_(buffer), scratch_(scratch), isHead_(request.method == "HEAD") {
  buffer_.clear();
  scratch_.clear();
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
  if (status_ == 0) status_ = 200;
  if (broken_ || bytes.empty() || !bodyAllowed()) return;
  buffer_.append(bytes);
}

asio::awaitable<Result<void>> ResponseWriter::send(std::string_view bytes) {
  write(bytes);
  if (wantsFlush()) co_return co_await flush();
  if (broken_) co_return failure_;
  co_return Result<void>{};
}

void ResponseWriter::composeHeaders(bool complete) {
  if (status_ == 0) status_ = 200;
  const bool allowed = bodyAllowed();

  if (!allowed) {
    header_.erase("Transfer-Encoding");
    if (status_ < 200 || status_ == 204) header_.erase("Content-Length");
  } else if (!header_.has("Content-Type") && !buffer_.empty()) {
    header_.set("Content-Type", sniffContentType(std::string_view(buffer_).substr(0, 512)));
  }

  if (const std::string* length = header_.find("Content-Length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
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
      abortRequest(fmt::format("http: the response header \"{}\" holds CR, LF or NUL; nothing was sent",
                               escapeLocation(name)));
    if (!haveDate && ascii::iequals(name, "Date")) haveDate = true;
    scratch_.append(name).append(": ").append(value).append(kCrlf);
  }
  if (!haveDate) scratch_.append("Date: ").append(currentDate()).append(kCrlf);
  scratch_.append(kCrlf);
  headersSent_ = true;
}

asio::awaitable<Result<void>> ResponseWriter::writeOut(std::string_view head, std::string_view body,
                                                       std::string_view tail) {
  if (broken_) co_return failure_;
  std::array<std::string_view, 3> pieces{head, body, tail};
  boost::system::error_code ec;
  if (!moreFollows_) {
    std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
  } else {
    // The file's bytes follow from sendfile: MSG_MORE lets the kernel put the headers into the
    // same segment instead of sending a short one of their own. MSG_NOSIGNAL: a client that left
    // is a failed send, never a signal (Asio adds it on Linux too; this send does not rely on it).
    std::size_t first = 0;
    while (first < pieces.size() && !ec) {
      if (pieces[first].empty()) {
        ++first;
        continue;
      }
      std::array<asio::const_buffer, 3> buffers{};
      for (std::size_t i = first; i < pieces.size(); ++i) buffers[i - first] = asio::buffer(pieces[i]);
      std::size_t sent = 0;
      std::tie(ec, sent) =
          co_await socket_.async_send(buffers, MSG_MORE | MSG_NOSIGNAL, asio::as_tuple(asio::use_awaitable));
      for (std::size_t i = first; i < pieces.size() && sent > 0; ++i) {
        std::size_t step = std::min(sent, pieces[i].size());
        pieces[i].remove_prefix(step);
        sent -= step;
      }
    }
  }
  if (ec) {
    broken_ = true;
    failure_ = Error{fmt::format("write {}: {}", request_.remoteAddress(), ec.message())};
    co_return failure_;
  }
  co_return Result<void>{};
}

asio::awaitable<void> ResponseWriter::settleBody() {
  if (!settleBody_) co_return;
  auto settle = std::move(settleBody_);
  if (co_await settle()) close_ = true;
}

asio::awaitable<Result<void>> ResponseWriter::flush() {
  if (broken_) co_return failure_;
  if (!headersSent_) co_await settleBody();
  if (headersSent_)
    scratch_.clear();
  else
    composeHeaders(false);
  const bool sendBody = !isHead_ && bodyAllowed() && !buffer_.empty();
  if (!sendBody) {
    buffer_.clear();
    if (scratch_.empty()) co_return Result<void>{};
    co_return co_await writeOut(scratch_, {});
  }
  if (chunked_) appendChunkSize(scratch_, buffer_.size());
  bodySent_ += buffer_.size();
  // The buffer is written in place; nothing else touches it until the write completes.
  Result<void> written = co_await writeOut(scratch_, buffer_, chunked_ ? kCrlf : std::string_view());
  buffer_.clear();
  co_return written;
}

asio::awaitable<Result<void>> ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  const bool sendsBytes = !isHead_ && length > 0;
  moreFollows_ = sendsBytes;
  auto flushed = co_await flush();
  if (flushed && sendsBytes && bodyAllowed() && chunked_) {
    std::string chunkHead;
    appendChunkSize(chunkHead, length);
    flushed = co_await writeOut(chunkHead, {});
  }
  moreFollows_ = false;
  if (!flushed) co_return flushed;
  if (!sendsBytes || !bodyAllowed()) co_return Result<void>{};
  if (!socket_.native_non_blocking()) {
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
  }
  off_t position = static_cast<off_t>(offset);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    std::size_t step = remaining > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(remaining);
    ssize_t n = retryOnInterrupt([&] { return ::sendfile(socket_.native_handle(), fd, &position, step); });
    if (n > 0) {
      remaining -= static_cast<std::uint64_t>(n);
      bodySent_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
      errno = ec.value();
    }
    broken_ = true;
    failure_ = Error{n == 0 ? std::string("sendfile: file ended before its length")
                            : fmt::format("write {}: {}", request_.remoteAddress(), std::strerror(errno))};
    co_return failure_;
  }
  if (chunked_) co_return co_await writeOut(kCrlf, {});
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> ResponseWriter::finish() {
  if (broken_) co_return failure_;
  if (!headersSent_) {
    co_await settleBody();
    composeHeaders(true);
    const bool sendBody = !isHead_ && bodyAllowed();
    if (sendBody) bodySent_ += buffer_.size();
    auto written = co_await writeOut(scratch_, sendBody ? std::string_view(buffer_) : std::string_view());
    buffer_.clear();
    if (!written) co_return written.error();
  } else {
    if (auto r = co_await flush(); !r) co_return r.error();
    if (chunked_) {
      if (auto r = co_await writeOut("0\r\n\r\n", {}); !r) co_return r.error();
    }
  }
  // A body shorter than its declared length leaves the client waiting for bytes that never come.
  if (hasDeclaredLength_ && !isHead_ && bodyAllowed() && bodySent_ != declaredLength_) close_ = true;
  co_return !close_;
}

}  // namespace tavo::http
