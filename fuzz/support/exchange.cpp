/*
 * Runs one handler on one request over a socket pair and reads the answer back as a client would.
 * Two coroutines share one loop: the first drives the handler through the response writer and then
 * shuts down its sending side, the second collects bytes until the stream ends. Once the loop has
 * run out, the bytes are split into status, headers and body, and a framing error is noted in the
 * answer instead of aborting. checkWellFormed turns such a note, or an exception from the handler,
 * into an abort, so it belongs before other checks on the answer.
 */
#include "support/exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/headers.hpp"
#include "http/server_response.hpp"
#include "http/socket_sink.hpp"

namespace tavo::fuzz {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The handler's side. Everything referred to lives in exchange()'s frame, which runs the loop to
// its end before returning.
asio::awaitable<void> serveOne(const http::Handler& handler, http::Request& request, tcp::socket& socket,
                               std::exception_ptr& thrown) {
  // Declared outside the inner block so that both strings outlive the writer that uses them. The
  // block ends the writer and the sink before the socket is shut down.
  std::string buffer;
  std::string scratch;
  {
    http::SocketSink sink(socket);
    http::ServerResponse writer(sink, request, buffer, scratch);
    try {
      co_await handler(writer, request);
      (void)co_await writer.finish();
    } catch (...) {
      // Kept for checkWellFormed. Letting it escape would skip the shutdown below.
      thrown = std::current_exception();
    }
  }
  boost::system::error_code ignored;
  // Gives the reader its end of stream. The socket stays open in exchange's frame, so without this
  // readAll would wait forever and the loop would never return.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The client's side: every byte up to the end of the stream.
asio::awaitable<void> readAll(asio::local::stream_protocol::socket& socket, std::string& out) {
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrive together with one are kept. The
    // end of the stream is an error here too and is the normal way out.
    out.append(chunk, n);
    if (ec) co_return;
  }
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminating zero, so a NUL needs its own test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The whole text must be digits of the base: empty text, a sign, an "0x" prefix or an overflow
// gives nullopt.
std::optional<std::uint64_t> number(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits `answer.raw`; sets `malformed` at the first thing a client could not read.
void split(Answer& answer, const http::Request& request) {
  std::string_view raw = answer.raw;
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    answer.malformed = raw.empty() ? "no answer" : "no end of the header block";
    return;
  }
  // Keeps the CRLF of the last header line, so each search for a line end below finds one and the
  // loop ends on an empty head.
  std::string_view head = raw.substr(0, headEnd + 2);
  std::string_view rest = raw.substr(headEnd + 4);

  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  head.remove_prefix(lineEnd + 2);
  // Answers are HTTP/1.1 whatever the request's version.
  if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 13 || statusLine[12] != ' ') {
    answer.malformed = "bad status line";
    return;
  }
  // The code sits at 9 to 11, after "HTTP/1.1 ", and the space at 12 was checked above. The reason
  // after it may be empty.
  auto status = number(statusLine.substr(9, 3));
  if (!status || *status < 100) {
    answer.malformed = "bad status code";
    return;
  }
  answer.status = static_cast<unsigned>(*status);

  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + colon, isTokenChar)) {
      answer.malformed = "bad header line";
      return;
    }
    std::string_view value = line.substr(colon + 2);
    // A CR, LF or NUL in a value would let request data start a header or a body of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      answer.malformed = "control byte in a header value";
      return;
    }
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  // These answers end with their header block whatever length they declare, so any byte left over
  // is an error.
  const bool noBody = request.method == "HEAD" || answer.status < 200 || answer.status == 204 || answer.status == 304;
  auto encoding = answer.header("Transfer-Encoding");
  auto length = answer.header("Content-Length");
  if (noBody) {
    if (!rest.empty()) answer.malformed = "a body where none may be";
    return;
  }
  if (encoding) {
    if (*encoding != "chunked" || length) {
      answer.malformed = "unexpected framing";
      return;
    }
    for (;;) {
      std::size_t sizeEnd = rest.find("\r\n");
      auto size = sizeEnd == std::string_view::npos ? std::nullopt : number(rest.substr(0, sizeEnd), 16);
      // For "5", CRLF, "hello", CRLF the size ends at 1, which leaves 7 bytes: the 5 of data and
      // the closing CRLF. The length is tested first, so the second substr starts inside the text.
      if (!size || rest.size() - sizeEnd - 2 < *size + 2 || rest.substr(sizeEnd + 2 + *size, 2) != "\r\n") {
        answer.malformed = "bad chunk";
        return;
      }
      answer.body.append(rest.substr(sizeEnd + 2, *size));
      rest.remove_prefix(sizeEnd + 2 + *size + 2);
      // The last chunk has passed the same test, so its empty data was followed by CRLF; trailer
      // lines in that place count as a bad chunk.
      if (*size == 0) break;
    }
    if (!rest.empty()) answer.malformed = "bytes after the last chunk";
    return;
  }
  if (length) {
    auto declared = number(*length);
    if (!declared || *declared != rest.size()) {
      answer.malformed = "Content-Length does not match the body";
      return;
    }
  } else if (request.version != 10) {
    answer.malformed = "an HTTP/1.1 body without a length";
    return;
  }
  // Reached when the declared length matches, or for an HTTP/1.0 request without one, where the
  // end of the connection ends the body.
  answer.body.assign(rest);
}

}  // namespace

asio::awaitable<Result<std::size_t>> MemoryBody::read(asio::mutable_buffer buffer) {
  std::size_t count = std::min(buffer.size(), bytes_.size());
  // A step of 0 sets no limit; otherwise the body arrives in pieces of at most that size. Once the
  // bytes are used up the count is 0.
  if (step_ != 0) count = std::min(count, step_);
  std::memcpy(buffer.data(), bytes_.data(), count);
  bytes_.remove_prefix(count);
  co_return count;
}

// Returns the first field of that name, so a repeated one is seen only in `headers`.
std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (http::equalsIgnoreCase(field, name)) return value;
  return std::nullopt;
}

Answer exchange(const http::Handler& handler, http::Request& request) {
  MemoryBody empty;
  // Stands in for a missing body during the run. It lives in this frame, so the pointer is cleared
  // again before returning.
  if (!request.body) request.body = &empty;

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  asio::io_context loop;
  // The writer wants a TCP socket; it never asks for anything a Unix stream socket lacks.
  tcp::socket server(loop);
  server.assign(tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(loop);
  client.assign(asio::local::stream_protocol(), fds[1]);

  Answer answer;
  asio::co_spawn(loop, serveOne(handler, request, server, answer.thrown), asio::detached);
  // Both sides must run together: an answer larger than the socket's buffer can only be written
  // while the client is reading.
  asio::co_spawn(loop, readAll(client, answer.raw), asio::detached);
  loop.run();
  if (request.body == &empty) request.body = nullptr;
  split(answer, request);
  return answer;
}

void checkWellFormed(const Answer& answer) {
  if (answer.thrown) {
    try {
      std::rethrow_exception(answer.thrown);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the handler threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "the handler threw\n");
    }
    check(false, "a handler that does not throw");
  }
  if (answer.malformed.empty()) return;
  // Printed before the abort, and cut to 2000 bytes, because the message passed to check holds
  // only the reason.
  std::fprintf(stderr, "answer (%zu bytes): %.*s\n", answer.raw.size(), static_cast<int>(std::min<std::size_t>(answer.raw.size(), 2000)),
               answer.raw.data());
  check(false, "a well-formed answer: " + answer.malformed);
}

}  // namespace tavo::fuzz
