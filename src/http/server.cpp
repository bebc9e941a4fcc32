#include "http/server.hpp"
#include "http/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/failure.hpp"
#include "base/log.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"
#include "http/server_response.hpp"
#include "http/socket_sink.hpp"

namespace tavo::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Where a connection stands, for drain(). Lives in the connection's coroutine frame and is touched
// only on that connection's loop, so it needs no lock.
struct TrackedConnection {
  TrackedConnection* previous = nullptr;
  TrackedConnection* next = nullptr;
  tcp::socket* socket = nullptr;
  const beast::flat_buffer* input = nullptr;
  ServerResponse* writer = nullptr;  // while a request is being served
  bool waiting = false;              // for the next request's header
  bool served = false;               // a response has been finished on it
};

// The connections of one server, listed per loop, and their count over all loops.
class ConnectionTracker {
 public:
  explicit ConnectionTracker(std::size_t loops) : lists_(loops, nullptr) {}

  // Counted from the accept on, on the accepting loop: no moment passes between an accept and the
  // connection's first step at which the server could look empty.
  void opened() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }
  // A connection, or the listener, has ended.
  void ended() {
    if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1 && draining() && !finished_.exchange(true)) done_();
  }
  std::size_t open() const noexcept {
    const std::size_t n = open_.load(std::memory_order_relaxed);
    return listening_.load(std::memory_order_relaxed) ? n - 1 : n;
  }
  void listenerClosed() noexcept { listening_.store(false, std::memory_order_relaxed); }

  bool draining() const noexcept { return draining_.load(std::memory_order_acquire); }
  void beginDrain(std::function<void()> done) {
    done_ = std::move(done);
    draining_.store(true, std::memory_order_release);
  }

  // On the connection's own loop.
  void enter(std::size_t loop, TrackedConnection& connection) noexcept {
    connection.next = lists_[loop];
    if (lists_[loop] != nullptr) lists_[loop]->previous = &connection;
    lists_[loop] = &connection;
  }
  void leave(std::size_t loop, TrackedConnection& connection) noexcept {
    if (connection.previous != nullptr)
      connection.previous->next = connection.next;
    else
      lists_[loop] = connection.next;
    if (connection.next != nullptr) connection.next->previous = connection.previous;
  }

  // On loop `loop`, once draining: a connection that waits for another request with nothing of
  // it here is closed; one that is serving a request closes after its response. A connection
  // whose peer has sent something the loop has not read yet is left to read it: the bytes are most
  // likely a request already on its way, which is better answered than lost.
  void closeIdle(std::size_t loop) {
    for (TrackedConnection* connection = lists_[loop]; connection != nullptr; connection = connection->next) {
      if (connection->writer != nullptr) {
        connection->writer->closeAfterResponse();
      } else if (connection->waiting && connection->served && connection->input->size() == 0 &&
                 !inputPending(*connection->socket)) {
        boost::system::error_code ignored;
        connection->socket->close(ignored);  // the waiting read ends with operation_aborted
      }
    }
  }

 private:
  static bool inputPending(tcp::socket& socket) {
    pollfd state{socket.native_handle(), POLLIN, 0};
    return ::poll(&state, 1, 0) == 1;
  }

  std::vector<TrackedConnection*> lists_;  // each list touched only on its own loop
  std::atomic<std::size_t> open_{1};       // the listener counts as one until its accept loop ends
  std::atomic<bool> listening_{true};
  std::atomic<bool> draining_{false};
  std::atomic<bool> finished_{false};
  std::function<void()> done_;  // written before draining_ is set, read after it is seen set
};

namespace {

// Enters a connection into its loop's list for as long as its coroutine runs, and counts it out.
class TrackingScope {
 public:
  TrackingScope(ConnectionTracker* tracker, std::size_t loop, TrackedConnection& connection)
      : tracker_(tracker), loop_(loop), connection_(connection) {
    if (tracker_ != nullptr) tracker_->enter(loop_, connection_);
  }
  TrackingScope(const TrackingScope&) = delete;
  TrackingScope& operator=(const TrackingScope&) = delete;
  ~TrackingScope() {
    if (tracker_ == nullptr) return;
    tracker_->leave(loop_, connection_);
    tracker_->ended();
  }

 private:
  ConnectionTracker* tracker_;
  std::size_t loop_;
  TrackedConnection& connection_;
};

}  // namespace

namespace {

constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;
// An unread body up to this size is read and dropped so the connection can carry on.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
constexpr std::size_t kTraceLimit = 64 * 1024;
// Body bytes taken from the socket per read; Beast never reads more than this at once either.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// A connection between requests keeps no larger input buffer than this.
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// A chunk-size line with its extensions, CRLF not counted. Extensions carry nothing we use; the
// bound keeps a line that never ends from growing the input buffer.
constexpr std::size_t kChunkLineLimit = 4096;
// The last chunk's trailer section: Beast holds all of it in the input buffer before it parses
// any field, so it gets the header's bound.
constexpr std::size_t kTrailerLimit = kHeaderLimit;
// No connection's input buffer grows past this, whatever the peer sends: room for the largest
// header, chunk line or trailer section allowed, and one read beyond it, so that each limit above
// is found and answered before the buffer itself runs out.
constexpr std::size_t kInputBufferLimit = kHeaderLimit + kChunkLineLimit + 2 * kBodyReadBytes;

// The request body, read from the connection on demand.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expectsContinue)
      : socket_(socket), buffer_(buffer), parser_(parser), continuePending_(expectsContinue) {}

  asio::awaitable<Expected<std::size_t>> read(asio::mutable_buffer into) override {
    // A broken body stays broken. The socket must not be read again once it has reported its
    // end: the reactor waits for a readiness edge that has already passed, and the read would
    // never finish, holding the connection and everything its request holds.
    if (failure_) co_return *failure_;
    if (parser_.is_done() || into.size() == 0) co_return 0;
    if (continuePending_) {
      continuePending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return fail(ec);
    }
    // Read as much as the caller asked, as far as the body still has that much to bring: a read
    // sized by the buffer's free room alone would be 512 bytes after a small header, a system
    // call per 512 bytes of a large body.
    std::uint64_t wanted = std::min(into.size(), kBodyReadBytes);
    if (auto left = parser_.content_length_remaining()) wanted = std::min(wanted, *left);
    parser_.setBodyBuffer(into.data(), into.size());
    auto got = co_await fill(into.size(), static_cast<std::size_t>(wanted));
    parser_.setBodyBuffer(nullptr, 0);
    co_return got;
  }

  bool done() const { return parser_.is_done(); }
  bool broken() const { return broken_; }

  // Reads and drops what is left of the body when that is cheap; true when the connection has
  // to close instead: the client was never told to send it, it is larger than the drain limit,
  // or it broke.
  asio::awaitable<bool> settle() {
    if (parser_.is_done()) co_return false;
    if (broken_) co_return true;
    if (continuePending_) co_return true;
    if (auto length = parser_.content_length_remaining(); length && *length > kDrainLimit) co_return true;
    // On the heap, and only here: a buffer in the frame would make every response's call of
    // this allocate 16 KiB, though most requests have no body left to drop.
    constexpr std::size_t kSinkBytes = 16 * 1024;
    auto sink = std::make_unique_for_overwrite<char[]>(kSinkBytes);
    std::uint64_t dropped = 0;
    while (!parser_.is_done()) {
      if (dropped > kDrainLimit) co_return true;
      auto n = co_await read(asio::buffer(sink.get(), kSinkBytes));
      if (!n) co_return true;
      dropped += *n;
    }
    co_return false;
  }

 private:
  // Parses what the buffer holds, reading from the socket as the parser needs more, until some
  // body bytes went into the caller's buffer (`size` bytes of room) or the body ended. The socket
  // is read here and not by Beast's read loop, which would keep reading for as long as a chunk
  // line or a trailer section goes on.
  asio::awaitable<Expected<std::size_t>> fill(std::size_t size, std::size_t wanted) {
    while (true) {
      if (chunkLineTooLong()) co_return fail(Error{"chunk line too long"});
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        const std::size_t got = size - parser_.room();
        if (ec == beast::http::error::need_buffer) ec = {};
        if (parser_.trailerTooLarge()) co_return fail(Error{"trailer section too large"});
        if (ec && ec != beast::http::error::need_more) co_return fail(ec);
        if (got > 0 || parser_.is_done()) co_return got;
        if (!ec && used > 0) continue;
        if (trailerTooLarge()) co_return fail(Error{"trailer section too large"});
      }
      const std::size_t room = buffer_.max_size() - buffer_.size();
      const std::size_t readSize = std::min(
          {std::max({wanted, buffer_.capacity() - buffer_.size(), std::size_t{512}}), kBodyReadBytes, room});
      if (readSize == 0) co_return fail(beast::http::error::buffer_overflow);
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(readSize), asio::as_tuple(asio::use_awaitable));
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        beast::error_code end;
        parser_.put_eof(end);  // a request body has a length or chunks: its end here is early
        if (end) co_return fail(end);
        co_return 0;
      }
      if (ec) co_return fail(ec);
    }
  }

  // While the parser waits for a chunk-size line, the unconsumed input: it starts with that line,
  // once the CRLF that ends the chunk before, if any, is left out.
  std::string_view pendingChunkLine() const {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    pending.remove_prefix(std::min<std::size_t>(parser_.afterChunkData() ? 2 : 0, pending.size()));
    return pending;
  }

  // Checked before each parse, so a line over the limit is refused however it arrives.
  bool chunkLineTooLong() const {
    if (!parser_.awaitingChunkLine()) return false;
    const std::string_view pending = pendingChunkLine();
    if (pending.size() < kChunkLineLimit + 2) return false;
    return pending.substr(0, kChunkLineLimit + 2).find("\r\n") == std::string_view::npos;
  }

  // When the parser asks for more after a whole chunk line, that line was the last chunk's and
  // everything after it is the trailer section so far. Checked before each read, so the buffer
  // never holds more of it than the limit and one read; the parser bounds a section that arrives
  // whole.
  bool trailerTooLarge() const {
    if (!parser_.awaitingChunkLine()) return false;
    const std::string_view pending = pendingChunkLine();
    const std::size_t end = pending.substr(0, kChunkLineLimit + 2).find("\r\n");
    return end != std::string_view::npos && pending.size() - (end + 2) > kTrailerLimit;
  }

  Error fail(Error error) {
    broken_ = true;
    failure_ = std::move(error);
    return *failure_;
  }

  Error fail(boost::system::error_code ec) {
    if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset)
      return fail(Error{"unexpected EOF"});
    return fail(Error{ec.message()});
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool continuePending_;
  bool broken_ = false;
  std::optional<Error> failure_;  // the first failure, given again to every later read
};

std::string describeTrace(const boost::stacktrace::stacktrace& trace) {
  std::string text = boost::stacktrace::to_string(trace);
  if (text.size() > kTraceLimit) text.resize(kTraceLimit);
  return text;
}

// Reads and drops what the client still sends, up to a bound. The socket outlives the call: the
// caller awaits it.
asio::awaitable<void> discardInput(tcp::socket& socket) {
  char sink[4096];
  std::size_t total = 0;
  while (total < kDrainLimit) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
  }
}

// Half-closes, then reads what the client still sends for a moment, so the kernel does not answer
// unread bytes with a reset that could destroy the response before the client has read it.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(500));
  co_await (discardInput(socket) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket.close(ignored);
}

asio::awaitable<void> answerAndClose(tcp::socket& socket, std::string_view response) {
  co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  co_await lingeringClose(socket);
}

std::string plainAnswer(unsigned status, std::string_view text) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
                     status, text, status, text);
}

bool isDisconnect(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted;
}

// Whether the client has gone: its reset, or its close answered by our reset once we wrote on,
// leaves the socket hung up or in error. A client that only stopped sending can still read, and
// has not gone.
bool clientLeft(tcp::socket& socket) {
  pollfd state{socket.native_handle(), POLLOUT, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

// The answer to a request whose header cannot be served as it stands, or nothing. Each comes with
// closing the connection: what follows such a header cannot be trusted to be the next request.
std::optional<std::string> refusal(const RequestParser& parser, const Request& request) {
  switch (parser.framingFault()) {
    case 0: break;
    case 501: return plainAnswer(501, "Not Implemented");
    default: return plainAnswer(400, "Bad Request");
  }
  if (parser.hostFields() > 1) return plainAnswer(400, "Bad Request: too many Host headers");
  // Empty is what a client sends for a target without an authority; anything else must be one.
  if (const std::string* host = request.headers.find("Host"); host && !host->empty() && !isValidAuthority(*host))
    return plainAnswer(400, "Bad Request: malformed Host header");
  return std::nullopt;
}

}  // namespace

namespace {

// The connection loop. `tracker` (null for a connection of its own) is shared by the server and
// every connection; `loop` names the loop this coroutine runs on; `observer` may be null.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Handler> handler,
                            std::shared_ptr<ConnectionTracker> tracker, std::size_t loop, ConnectionObserver* observer) {
  struct Observed {
    ConnectionObserver* observer;
    explicit Observed(ConnectionObserver* o) noexcept : observer(o) {
      if (observer) observer->opened();
    }
    ~Observed() {
      if (observer) observer->closed();
    }
  } observed(observer);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  tcp::endpoint remote = socket.remote_endpoint(ignored);
  beast::flat_buffer buffer(kInputBufferLimit);
  SocketSink sink(socket);
  std::string responseBody;
  std::string responseHead;
  Headers responseHeader;
  Request request;
  TrackedConnection tracked{.socket = &socket, .input = &buffer};
  TrackingScope scope(tracker.get(), loop, tracked);
  const auto draining = [&tracker] { return tracker != nullptr && tracker->draining(); };

  while (true) {
    // Draining: a connection that has had its answer and has nothing more under way ends here.
    if (tracked.served && buffer.size() == 0 && draining()) {
      socket.close(ignored);
      co_return;
    }
    request.reset();
    RequestParser parser(request);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    parser.trailerLimit(kTrailerLimit);
    tracked.waiting = true;
    auto [ec, n] = co_await beast::http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    tracked.waiting = false;
    (void)n;
    if (ec) {
      if (isDisconnect(ec)) co_return;
      if (ec == beast::http::error::header_limit)
        co_await answerAndClose(socket, plainAnswer(431, "Request Header Fields Too Large"));
      else
        co_await answerAndClose(socket, plainAnswer(400, "Bad Request"));
      co_return;
    }
    if (auto refused = refusal(parser, request)) {
      co_await answerAndClose(socket, *refused);
      co_return;
    }
    request.remote = remote;
    if (!splitTarget(request)) {
      co_await answerAndClose(socket, plainAnswer(400, "Bad Request"));
      co_return;
    }
    if (request.version >= 11 && !parser.hasHost()) {
      co_await answerAndClose(socket, plainAnswer(400, "Bad Request: missing required Host header"));
      co_return;
    }

    const bool expectsContinue = request.version >= 11 && ascii::iequals(request.headers.get("Expect"), "100-continue");
    ConnectionBody body(socket, buffer, parser, expectsContinue);
    request.body = &body;
    ServerResponse writer(sink, request, responseBody, responseHead, &responseHeader);
    if (!parser.keep_alive() || draining()) writer.closeAfterResponse();
    writer.setUnreadBodyHandler([&body] { return !body.done(); }, [&body] { return body.settle(); });
    tracked.writer = &writer;

    std::optional<std::string> failure;
    std::optional<boost::stacktrace::stacktrace> trace;
    Expected<bool> reusable = false;
    try {
      co_await (*handler)(writer, request);
      // Completing the response can refuse too (a header the handler set that may not go out).
      reusable = co_await writer.finish();
    } catch (const Failure& abort) {
      // The message may quote the request; the trace's own line breaks stay.
      failure = log::escape(abort.what());
      trace = abort.trace();
    } catch (const std::exception& e) {
      failure = log::escape(e.what());
      trace.emplace();
    } catch (...) {
      failure = "unknown failure";
      trace.emplace();
    }
    tracked.writer = nullptr;
    tracked.served = true;
    if (failure) {
      // A client that left is no fault to trace: the abort it caused gets one line (the message
      // is escaped, so it holds no line break of its own).
      if (clientLeft(socket))
        log::error(fmt::format("http: abort serving {}: {} (the client went away)", request.remoteAddress(), *failure));
      else
        log::error(
            fmt::format("http: abort serving {}: {}\n{}", request.remoteAddress(), *failure, describeTrace(*trace)));
      socket.close(ignored);
      co_return;
    }

    if (!reusable || body.broken()) co_return;
    if (!*reusable) {
      co_await lingeringClose(socket);
      co_return;
    }
    if (!body.done()) {
      co_await lingeringClose(socket);
      co_return;
    }
    // What a large body made room for is not kept while the connection idles.
    if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                      ConnectionObserver* observer) {
  return serve(std::move(socket), std::move(handler), nullptr, 0, observer);
}

namespace {

// The listener's share of the count, given back however the accept loop ends.
class ListenerScope {
 public:
  explicit ListenerScope(ConnectionTracker& tracker) : tracker_(tracker) {}
  ListenerScope(const ListenerScope&) = delete;
  ListenerScope& operator=(const ListenerScope&) = delete;
  ~ListenerScope() {
    tracker_.listenerClosed();
    tracker_.ended();
  }

 private:
  ConnectionTracker& tracker_;
};

// Counts the connection in and serves it on the loop its socket belongs to.
void spawnConnection(tcp::socket socket, std::size_t loop, const std::shared_ptr<const Handler>& handler,
                     const std::shared_ptr<ConnectionTracker>& tracker, ConnectionObserver* observer) {
  auto executor = socket.get_executor();
  tracker->opened();
  asio::co_spawn(executor, serve(std::move(socket), handler, tracker, loop, observer), [](std::exception_ptr failure) {
    // Handlers' failures are caught inside; this is the net under the connection loop itself.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error(fmt::format("http: connection failed: {}", e.what()));
    } catch (...) {
      log::error("http: connection failed");
    }
  });
}

// Connections taken from the listen queue per wake-up of the accept loop, at most.
constexpr int kAcceptBatch = 256;

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, IoPool& loops, std::shared_ptr<const Handler> handler,
                                 std::shared_ptr<ConnectionTracker> tracker, ConnectionObserver* observer) {
  ListenerScope listener(*tracker);
  using Clock = std::chrono::steady_clock;
  // Out of descriptors, most often: the listener stays readable while connections wait in its
  // queue, so an accept retried at once would fail again at once. Each failure in a row waits
  // twice as long as the one before, up to a second, and the log gets one entry a second at most.
  constexpr std::chrono::milliseconds kFirstPause{5};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  constexpr std::chrono::seconds kLogInterval{1};
  std::chrono::milliseconds pause{0};
  std::optional<Clock::time_point> lastLogged;
  unsigned unlogged = 0;
  asio::steady_timer timer(acceptor.get_executor());
  // The accept loop shares its thread with the connections of the first loop. An accept awaited
  // one at a time waits behind every one of them each time, and a burst of a thousand new
  // connections then waits seconds for their first answer: each wake-up takes what the queue
  // holds, without waiting. The loops take turns by connection accepted, not by attempt.
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  std::size_t turn = 0;
  while (true) {
    const std::size_t loop = turn % loops.size();
    auto [ec, socket] = co_await acceptor.async_accept(loops.context(loop), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || tracker->draining()) co_return;
      pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
      const auto now = Clock::now();
      if (!lastLogged || now - *lastLogged >= kLogInterval) {
        std::string more = unlogged == 0 ? std::string() : fmt::format(" ({} more since the last entry)", unlogged);
        log::error(fmt::format("http: accept error: {}; retrying in {} ms{}", ec.message(), pause.count(), more));
        lastLogged = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (tracker->draining()) co_return;
      continue;
    }
    pause = std::chrono::milliseconds(0);
    ++turn;
    spawnConnection(std::move(socket), loop, handler, tracker, observer);
    // Would-block ends the batch; a failure is left for the next awaited accept to meet and
    // report.
    for (int taken = 1; taken < kAcceptBatch; ++taken) {
      const std::size_t next = turn % loops.size();
      tcp::socket accepted(loops.context(next));
      boost::system::error_code again;
      acceptor.accept(accepted, again);
      if (again) break;
      ++turn;
      spawnConnection(std::move(accepted), next, handler, tracker, observer);
    }
  }
}

Expected<tcp::acceptor> bindAcceptor(asio::io_context& io, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{fmt::format("listen tcp :{}: {}", endpoint.port(), ec.message())};
  return acceptor;
}

}  // namespace

Server::Server(IoPool& loops, tcp::acceptor acceptor, Handler handler)
    : loops_(loops),
      acceptor_(std::move(acceptor)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      tracker_(std::make_shared<ConnectionTracker>(loops.size())) {}

Expected<std::unique_ptr<Server>> Server::listen(IoPool& loops, unsigned short port, Handler handler) {
  asio::io_context& io = loops.context(0);
  auto acceptor = bindAcceptor(io, tcp::endpoint(tcp::v6(), port));
  if (!acceptor) {
    // Only a host without IPv6 falls back; a taken port is a failure either way.
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) return acceptor.error();
    acceptor = bindAcceptor(io, tcp::endpoint(tcp::v4(), port));
    if (!acceptor) return acceptor.error();
  }
  return std::unique_ptr<Server>(new Server(loops, std::move(*acceptor), std::move(handler)));
}

void Server::start() {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(acceptor_, loops_, handler_, tracker_, observer_), asio::detached);
}

void Server::drain(std::function<void()> done) {
  tracker_->beginDrain(std::move(done));
  // The acceptor belongs to its loop; closing it there ends the pending accept, and with it the
  // accept loop, whose end counts the listener out.
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  for (std::size_t loop = 0; loop < loops_.size(); ++loop)
    asio::post(loops_.context(loop), [tracker = tracker_, loop] { tracker->closeIdle(loop); });
}

std::size_t Server::connections() const noexcept { return tracker_->open(); }

unsigned short Server::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

}  // namespace tavo::http
