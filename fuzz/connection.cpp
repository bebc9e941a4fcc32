// The whole connection loop, as the server runs it for an accepted socket: request bytes cut
// into pieces and written to one end of a socket pair, serveConnection on the other end with the
// router and a few handlers that read bodies, stream, redirect and serve files, and every byte
// that comes back read as a client would. Checked per input:
// - no more answers than requests the handlers saw, plus one error answer that ends the
//   connection; every answer well-formed, with no CR, LF or NUL inside a header line, no header
//   the server never writes, and a Location that stays on this host;
// - what a handler is given obeys the framing rules (a Transfer-Encoding ending in chunked only
//   on HTTP/1.1 and never with a Content-Length, one valid Host, lengths that agree), and reading
//   the body to its end never adds header fields;
// - the exchange holds bounded memory (no allocation, and no total, past a fixed bound beyond
//   a few times the largest request head and what a form reader may keep) and bounded
//   descriptors, and reads no more body than was sent;
// - it ends: within a bounded number of event-loop steps, and never with two seconds in which the
//   loop has nothing to run, as the client always half-closes or closes after its last byte.
//
// Input: byte 0 is the client's manner: 0, 1 and 2 modulo 4 read every answer to the end, with
// 2, 0 and 6 turns of the loop between pieces; 3 closes the client's socket once it has read more
// than (byte / 4) * 61 bytes of answers. Byte 1 modulo 8 is the number of cuts, each two more
// bytes: a piece's length (0-255 bytes of what follows) and its repeat count, 2 to the power of
// the byte modulo 16 (ASCII '0' is once, '1' twice, ...; the whole stream stops at 4 MiB). What
// follows the cuts is the request bytes; what the cuts leave over is the last piece. Once the
// handlers have seen 2,048 requests, the client sends no further piece.

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "http/connection.hpp"
#include "http/file_server.hpp"
#include "http/form.hpp"
#include "http/headers.hpp"
#include "http/multipart.hpp"
#include "http/open_file_cache.hpp"
#include "http/path.hpp"
#include "http/router.hpp"
#include "support/check.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavo;
using fuzz::check;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

constexpr std::size_t kStreamLimit = 4 * 1024 * 1024;
constexpr std::size_t kAnswerStore = 4 * 1024 * 1024;
// The request header limit is 1 MiB and a bit; the input buffer may double past what it holds.
constexpr std::size_t kLargestAllocation = 2 * 1024 * 1024 + 512 * 1024;
constexpr std::int64_t kHeldBytes = 6 * 1024 * 1024;
// Beyond those open once the exchange has its loop and socket pair: a form reader may hold the
// one file part it keeps and the one it is writing.
constexpr std::size_t kSpareDescriptors = 3;
constexpr auto kStallTime = std::chrono::seconds(2);
// Pipelined requests cost time, not coverage: past this many the client sends no further piece.
// Its small send buffer keeps what is already on the way small too.
constexpr std::size_t kRequestsPerExchange = 2048;
constexpr int kClientSendBuffer = 32 * 1024;

// --- what the exchange allocates, from the sanitizer's hooks -------------------------------

std::atomic<bool> gMeasuring{false};
std::atomic<std::int64_t> gHeld{0};
std::atomic<std::int64_t> gHeldPeak{0};
std::atomic<std::size_t> gLargest{0};

void onMalloc(const volatile void*, std::size_t size) {
  if (!gMeasuring.load(std::memory_order_relaxed)) return;
  std::int64_t held = gHeld.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                      static_cast<std::int64_t>(size);
  if (held > gHeldPeak.load(std::memory_order_relaxed)) gHeldPeak.store(held, std::memory_order_relaxed);
  if (size > gLargest.load(std::memory_order_relaxed)) gLargest.store(size, std::memory_order_relaxed);
}

void onFree(const volatile void* pointer) {
  if (pointer == nullptr || !gMeasuring.load(std::memory_order_relaxed)) return;
  const void* p = const_cast<const void*>(pointer);
  if (!__sanitizer_get_ownership(p)) return;
  gHeld.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

// The fuzzer's own bookkeeping while it runs inside the exchange, not counted.
struct Uncounted {
  bool was = gMeasuring.exchange(false);
  Uncounted() = default;
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;
  ~Uncounted() { gMeasuring = was; }
};

std::size_t openDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  check(folder != nullptr, "opendir /proc/self/fd");
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count - 1;  // the listing's own
}

// The exchange's descriptors: the file server's cache keeps files open between requests on
// purpose, and what it holds is not the exchange's.
std::size_t exchangeDescriptors() { return openDescriptors() - http::openFilesKept(); }

// --- what the handlers saw --------------------------------------------------------------------

struct Seen {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<http::Headers::Field> fields;  // as the handler was given them
  bool expectsContinue = false;
  bool keepAliveAsked = false;
  bool threw = false;
  bool bodyEnded = false;
  std::uint64_t bodyBytes = 0;
  std::optional<std::uint64_t> contentLength;
};

struct Exchange {
  std::vector<Seen> seen;
  std::uint64_t formBytes = 0;    // body bytes read by the routes that keep a form in memory
  std::uint64_t largestHead = 0;  // bytes of the largest target and fields a handler was given, entries included
  std::size_t descriptorLimit = 0;
  std::size_t descriptorPeak = 0;
  // Client side.
  std::uint64_t sent = 0;
  std::size_t stored = 0;
  std::uint64_t received = 0;
  bool overflowed = false;
  bool clientClosed = false;
  std::uint64_t closeAfter = 0;
  bool closesEarly = false;
  int turnsBetweenPieces = 2;
  // Coroutines still running: server, writer, reader.
  int running = 3;
  std::exception_ptr loopThrew;
};

Exchange* gExchange = nullptr;  // the exchange in progress; handlers record into it
std::vector<char> gAnswer(kAnswerStore);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every member of the comma lists of every field of that name.
std::vector<std::string_view> members(const http::Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : headers) {
    if (!ascii::iequals(field, name)) continue;
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view member = trim(rest.substr(0, comma));
      if (!member.empty()) out.push_back(member);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::size_t fieldCount(const http::Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [name](const auto& f) { return ascii::iequals(f.first, name); }));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUnreservedOrSubDelim(char c) { return isAlpha(c) || isDigit(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr; }

// RFC 9112 Host: uri-host [ ":" port ], the host an IP literal, an IPv4 address or a reg-name.
bool isAuthority(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
  } else {
    if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
        i += 2;
      } else if (!isUnreservedOrSubDelim(c)) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(), isDigit);
}

// What the connection loop may hand to a handler (RFC 9112 §3.2, §6).
void checkFraming(const http::Request& r) {
  check(r.version == 10 || r.version == 11, "a handler sees HTTP/1.0 or HTTP/1.1");
  for (const auto& [name, value] : r.headers)
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
          "no CR, LF or NUL in a request field");

  const auto codings = members(r.headers, "Transfer-Encoding");
  if (fieldCount(r.headers, "Transfer-Encoding") > 0) {
    check(r.version == 11, "Transfer-Encoding reaches a handler only on HTTP/1.1");
    check(!r.headers.has("Content-Length"), "never both Transfer-Encoding and Content-Length");
    check(!codings.empty() && ascii::iequals(codings.back(), "chunked"), "the final transfer coding is chunked");
    check(std::count_if(codings.begin(), codings.end(),
                        [](std::string_view c) { return ascii::iequals(c, "chunked"); }) == 1,
          "chunked is applied once");
    check(!r.contentLength, "a chunked body has no length");
  }
  const auto lengths = members(r.headers, "Content-Length");
  for (std::string_view length : lengths) {
    check(std::all_of(length.begin(), length.end(), isDigit), "a Content-Length is digits");
    check(length == lengths.front(), "Content-Length values agree");
  }
  if (!lengths.empty()) check(r.contentLength.has_value(), "a declared length is announced to the handler");

  const std::size_t hosts = fieldCount(r.headers, "Host");
  check(hosts <= 1, "at most one Host");
  if (r.version == 11) check(hosts == 1, "an HTTP/1.1 request has its Host");
  if (hosts == 1) check(isAuthority(r.headers.get("Host")), "the Host is an authority");

  // absolute-form: scheme ":" hier-part, with an authority only when the hier-part starts "//".
  std::string_view target = r.target;
  if (!target.starts_with('/') && target != "*" && r.method != "CONNECT") {
    std::size_t colon = target.find(':');
    check(colon != std::string_view::npos && colon > 0, "an absolute-form target names its scheme");
    std::string_view rest = target.substr(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
      if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      check(isAuthority(authority), "an absolute-form target's authority is an authority");
    }
  }
}

// The body as the loop gives it, with what the handler takes counted and the request's fields
// compared, once the body has ended, with those the handler was first given.
class WatchedBody final : public http::BodyReader {
 public:
  WatchedBody(http::BodyReader& inner, const http::Request& request, std::size_t index, bool formRoute,
              bool watchDescriptors)
      : inner_(inner), request_(request), index_(index), formRoute_(formRoute), watchDescriptors_(watchDescriptors) {}

  asio::awaitable<Expected<std::size_t>> read(asio::mutable_buffer into) override {
    auto n = co_await inner_.read(into);
    Exchange& x = *gExchange;
    Seen& seen = x.seen[index_];
    if (n) {
      seen.bodyBytes += *n;
      if (formRoute_) x.formBytes += *n;
      if (*n == 0 && into.size() > 0 && !seen.bodyEnded) {
        seen.bodyEnded = true;
        check(std::equal(request_.headers.begin(), request_.headers.end(), seen.fields.begin(), seen.fields.end()),
              "the body's end adds no header fields (trailers are not merged)");
        if (seen.contentLength) check(seen.bodyBytes == *seen.contentLength, "a whole body is as long as declared");
      }
      if (seen.contentLength) check(seen.bodyBytes <= *seen.contentLength, "no more body than declared");
    }
    if (watchDescriptors_) {
      Uncounted listing;
      std::size_t open = exchangeDescriptors();
      x.descriptorPeak = std::max(x.descriptorPeak, open);
      check(open <= x.descriptorLimit, "a form holds at most a few descriptors");
    }
    co_return n;
  }

 private:
  http::BodyReader& inner_;
  const http::Request& request_;
  std::size_t index_;
  bool formRoute_;
  bool watchDescriptors_;
};

// --- the handlers ---------------------------------------------------------------------------

// The body read to its end in the reads a form reader makes; answers its length.
asio::awaitable<void> echoLength(http::ResponseWriter& w, http::Request& r) {
  auto chunk = std::make_unique<char[]>(16384);
  std::uint64_t total = 0;
  std::size_t step = 1000;
  for (;;) {
    auto n = co_await r.body->read(asio::buffer(chunk.get(), step));
    if (!n) {
      (void)co_await http::plainError(w, "broken body", 400);
      co_return;
    }
    if (*n == 0) break;
    total += *n;
    step = step == 1000 ? 16384 : 1000;
  }
  w.write(std::to_string(total) + " bytes\n");
}

// More than the writer buffers, so it goes out chunked (HTTP/1.1) or until the close (HTTP/1.0).
asio::awaitable<void> streamed(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  const std::string line(3000, 'x');
  for (int i = 0; i < 3; ++i) {
    if (!co_await w.send(line)) co_return;
    if (!co_await w.flush()) co_return;
  }
  w.write(std::to_string(r.path.size()));
}

asio::awaitable<void> formFields(http::ResponseWriter& w, http::Request& r) {
  auto form = co_await http::readForm(r);
  w.write(std::to_string(form ? form->size() : 0) + " fields\n");
}

// The upload's form: of its files only the first part named "file" is kept, as the service keeps it.
asio::awaitable<void> upload(http::ResponseWriter& w, http::Request& r) {
  auto form = co_await http::readMultipartForm(r, {}, http::MultipartKeep::firstFile("file"));
  if (!form) {
    (void)co_await http::plainError(w, "bad form", 400);
    co_return;
  }
  w.write(std::to_string(form->files.size()) + " files\n");
}

// The image page's update: the form read, then back to the page's own path (stripped), named the
// way the page names it.
asio::awaitable<void> updateAndBack(http::ResponseWriter& w, http::Request& r) {
  (void)co_await http::readForm(r);
  (void)co_await http::redirect(w, r, http::relativeReference(r.path), 302);
}

asio::awaitable<void> healthy(http::ResponseWriter& w, http::Request&) {
  w.write("ok\n");
  co_return;
}

// A folder with a small file, one larger than a socket buffer's first write, a folder with an
// index and one without; removed when the fuzzer exits normally.
struct Files {
  std::string path;

  Files() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavo-fuzz-connection-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path = pattern;
    check(::mkdir((path + "/d").c_str(), 0755) == 0 && ::mkdir((path + "/e").c_str(), 0755) == 0, "mkdir");
    write("/a.txt", "hello\n");
    write("/big.bin", std::string(300 * 1024, 'b'));
    write("/d/index.html", "<p>index</p>\n");
    write("/e/x.txt", "x\n");
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  void write(const std::string& name, const std::string& bytes) const {
    int fd = ::open((path + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
    ::close(fd);
  }
};

struct Route {
  const char* pattern;
  http::Handler (*make)(const std::string& root);
  bool keepsForm;
};

const Route kRoutes[] = {
    {"/echo", [](const std::string&) -> http::Handler { return echoLength; }, false},
    {"/stream", [](const std::string&) -> http::Handler { return streamed; }, false},
    {"/form", [](const std::string&) -> http::Handler { return formFields; }, true},
    {"/upload", [](const std::string&) -> http::Handler { return upload; }, true},
    {"/i/", [](const std::string&) { return http::stripPrefix("/i/", updateAndBack); }, true},
    {"/assets/",
     [](const std::string& root) {
       return http::stripPrefix("/assets/", http::fileServer(root, {.serveFolders = true}));
     },
     false},
    {"/img/",
     [](const std::string& root) {
       return http::stripPrefix("/img/", http::fileServer(root, {.serveFolders = false}));
     },
     false},
    {"/healthz", [](const std::string&) -> http::Handler { return healthy; }, false},
};

struct Service {
  Files files;
  http::Router router;

  Service() {
    for (const Route& route : kRoutes) check(bool(router.handle(route.pattern, route.make(files.path))), "route");
  }
};

Service* gService = nullptr;
bool gShow = false;  // TAVO_FUZZ_SHOW set: every exchange's figures and answers on stderr

// Which route the router will choose is known only once it has; a form route is told by prefix.
const Route* routeFor(std::string_view path) {
  for (const Route& route : kRoutes)
    if (path == route.pattern || (std::string_view(route.pattern).ends_with('/') && path.starts_with(route.pattern)))
      return &route;
  return nullptr;
}

asio::awaitable<void> observe(http::ResponseWriter& w, http::Request& r) {
  Exchange& x = *gExchange;
  const std::size_t index = x.seen.size();
  {
    Uncounted bookkeeping;
    Seen& seen = x.seen.emplace_back();
    seen.method = r.method;
    seen.target = r.target;
    seen.version = r.version;
    seen.fields.assign(r.headers.begin(), r.headers.end());
    seen.expectsContinue = r.version >= 11 && ascii::iequals(r.headers.get("Expect"), "100-continue");
    for (std::string_view token : members(r.headers, "Connection"))
      if (ascii::iequals(token, "keep-alive")) seen.keepAliveAsked = true;
    seen.contentLength = r.contentLength;
    std::uint64_t head = r.target.size();
    // Each field also costs its list entry, in the request and in this record of it: with tiny
    // fields that outweighs their bytes many times over.
    for (const auto& [name, value] : r.headers)
      head += name.size() + value.size() + 4 + 2 * sizeof(std::pair<std::string, std::string>);
    x.largestHead = std::max(x.largestHead, head);
    checkFraming(r);
  }

  const Route* route = routeFor(r.path);
  const bool keepsForm = route && route->keepsForm;
  WatchedBody body(*r.body, r, index, keepsForm, keepsForm);
  http::BodyReader* given = r.body;
  r.body = &body;
  bool threw = false;
  try {
    co_await gService->router.serve(w, r);
  } catch (...) {
    threw = true;
  }
  r.body = given;
  if (threw) {
    x.seen[index].threw = true;
    throw;
  }
}

// --- the client -------------------------------------------------------------------------------

// The pieces in order, a loop turn or a few between them, then the half-close. The exchange's
// frame outlives the loop, so the references do too.
asio::awaitable<void> writeRequests(Exchange& x, local::socket& client, const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    if (x.seen.size() >= kRequestsPerExchange) break;
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    x.sent += n;
    if (ec) break;  // the server closed, or the reader did
    for (int i = 0; i < x.turnsBetweenPieces; ++i) co_await asio::post(client.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  if (!x.clientClosed) client.shutdown(local::socket::shutdown_send, ignored);
  --x.running;
}

asio::awaitable<void> readAnswers(Exchange& x, local::socket& client) {
  static char overflow[16384];
  for (;;) {
    asio::mutable_buffer into = x.stored < gAnswer.size()
                                    ? asio::buffer(gAnswer.data() + x.stored, gAnswer.size() - x.stored)
                                    : asio::buffer(overflow);
    auto [ec, n] = co_await client.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    if (x.stored < gAnswer.size())
      x.stored += n;
    else if (n > 0)
      x.overflowed = true;
    x.received += n;
    if (ec) break;
    if (x.closesEarly && x.received > x.closeAfter) {
      x.clientClosed = true;
      boost::system::error_code ignored;
      client.close(ignored);
      break;
    }
  }
  --x.running;
}

// --- the answers --------------------------------------------------------------------------------

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// What the server writes; anything else in an answer came from the request.
constexpr std::string_view kAnswerFields[] = {
    "Content-Type", "Content-Length", "Transfer-Encoding", "Connection",    "Date",
    "Location",     "Last-Modified",  "Accept-Ranges",     "Content-Range", "X-Content-Type-Options",
};

void dump(std::string_view raw, std::size_t at) {
  std::size_t from = at > 300 ? at - 300 : 0;
  std::string_view shown = raw.substr(from, 1500);
  std::fprintf(stderr, "answers, %zu bytes; from byte %zu:\n", raw.size(), from);
  for (char c : shown) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n')
      std::fputs("\\n\n", stderr);
    else if (c == '\r')
      std::fputs("\\r", stderr);
    else if (u < 0x20 || u >= 0x7f)
      std::fprintf(stderr, "\\x%02x", u);
    else
      std::fputc(c, stderr);
  }
  std::fputc('\n', stderr);
}

struct AnswerReader {
  const Exchange& x;
  std::string_view raw;
  bool whole;  // the client read every byte up to the server's close
  std::size_t pos = 0;
  std::size_t finals = 0;
  std::size_t continues = 0;  // 100 Continue answers to the current request

  void fail(std::string_view what, std::size_t at) {
    dump(raw, at);
    check(false, what);
  }

  // Returns false when the rest is cut short (only acceptable when the client left early).
  bool next() {
    const std::size_t start = pos;
    std::size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string_view::npos) {
      if (whole) fail("a complete answer head", start);
      return false;
    }
    std::string_view head = raw.substr(pos, end + 2 - pos);
    pos = end + 4;

    std::size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    if (!status.starts_with("HTTP/1.1 ") || status.size() < 13 || status[12] != ' ' || !decimal(status.substr(9, 3)))
      fail("an HTTP/1.1 status line", start);
    for (char c : status)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("no control byte in the status line", start);
    const unsigned code = static_cast<unsigned>(*decimal(status.substr(9, 3)));

    std::vector<std::pair<std::string_view, std::string_view>> fields;
    while (!head.empty()) {
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      head.remove_prefix(lineEnd + 2);
      // A CR, LF or NUL from the request would end up here, splitting a value in two.
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        fail("no CR, LF or NUL inside a header line", start);
      std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0 ||
          !std::all_of(line.begin(), line.begin() + colon, isTokenChar))
        fail("a header line is \"name: value\"", start);
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 2);
      for (char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
          fail("no control byte in a header value", start);
      if (std::none_of(std::begin(kAnswerFields), std::end(kAnswerFields),
                       [name](std::string_view known) { return ascii::iequals(known, name); }))
        fail("only fields the server writes (a new one is added to kAnswerFields)", start);
      for (const auto& [other, ignored] : fields)
        if (ascii::iequals(other, name)) fail("each field once", start);
      fields.emplace_back(name, value);
    }
    auto field = [&fields](std::string_view name) -> std::optional<std::string_view> {
      for (const auto& [n, v] : fields)
        if (ascii::iequals(n, name)) return v;
      return std::nullopt;
    };
    if (auto location = field("Location")) checkLocation(*location, start);

    if (code < 200) {
      if (code != 100 || !fields.empty()) fail("the one interim answer is a bare 100 Continue", start);
      if (finals >= x.seen.size() || !x.seen[finals].expectsContinue) fail("100 Continue only when asked for", start);
      if (++continues > 1) fail("one 100 Continue per request", start);
      return true;
    }
    continues = 0;
    const bool fromHandler = finals < x.seen.size();
    const Seen* request = fromHandler ? &x.seen[finals] : nullptr;
    ++finals;
    const bool closes = field("Connection") && ascii::iequals(*field("Connection"), "close");
    if (!fromHandler) {
      if (code != 400 && code != 431 && code != 501)
        fail("the connection loop's own answers are 400, 431 and 501", start);
      if (!closes) fail("the connection loop's error answer ends the connection", start);
    }

    const bool noBody = (request && request->method == "HEAD") || code == 204 || code == 304;
    auto encoding = field("Transfer-Encoding");
    auto length = field("Content-Length");
    if (noBody) {
      // Nothing to read.
    } else if (encoding) {
      if (*encoding != "chunked" || length) fail("chunked alone", start);
      if (request && request->version < 11) fail("no chunked answer to HTTP/1.0", start);
      for (;;) {
        std::size_t sizeEnd = raw.find("\r\n", pos);
        if (sizeEnd == std::string_view::npos) return cutShort(start);
        std::string_view sizeText = raw.substr(pos, sizeEnd - pos);
        std::uint64_t size = 0;
        if (sizeText.empty() || sizeText.size() > 15 || !std::all_of(sizeText.begin(), sizeText.end(), isHex))
          fail("a chunk size", pos);
        for (char c : sizeText)
          size = size * 16 + static_cast<std::uint64_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        pos = sizeEnd + 2;
        if (raw.size() - pos < size + 2) return cutShort(start);
        if (raw.substr(pos + size, 2) != "\r\n") fail("a chunk ends in CRLF", pos);
        pos += size + 2;
        if (size == 0) break;
      }
    } else if (length) {
      auto declared = decimal(*length);
      if (!declared) fail("a Content-Length is digits", start);
      if (raw.size() - pos < *declared) return cutShort(start);
      pos += *declared;
    } else {
      if (!closes) fail("an answer without a length says it ends the connection", start);
      if (whole)
        pos = raw.size();
      else
        return false;
    }

    const bool last = closes || (request && request->version < 11 && !request->keepAliveAsked);
    if (last && pos != raw.size()) fail("nothing after an answer that ends the connection", pos);
    return true;
  }

  bool cutShort(std::size_t start) {
    if (whole) fail("a complete answer body", start);
    return false;
  }

  // The redirect targets the server writes stay on this host and are escaped.
  void checkLocation(std::string_view location, std::size_t start) {
    for (char c : location) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || c == '\\') fail("a Location is printable ASCII without space or \\", start);
    }
    if (location.starts_with("//") || location.starts_with("/\\") || location.starts_with("\\"))
      fail("a Location names no other host", start);
    std::size_t colon = location.find(':');
    std::size_t slash = location.find_first_of("/?#");
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      fail("a Location has no scheme (its first segment holds no ':')", start);
  }
};

void checkAnswers(const Exchange& x) {
  std::string_view raw(gAnswer.data(), x.stored);
  const bool whole = !x.clientClosed && !x.overflowed;
  AnswerReader reader{x, raw, whole};
  while (reader.pos < raw.size())
    if (!reader.next()) break;

  std::size_t answered = 0;
  for (std::size_t i = 0; i < x.seen.size(); ++i) {
    if (x.seen[i].threw) {
      check(i + 1 == x.seen.size(), "a request whose handler threw is the connection's last");
    } else {
      ++answered;
    }
  }
  check(reader.finals <= x.seen.size() + 1, "never more than one answer per request read");
  if (!whole) return;
  if (reader.finals != answered && reader.finals != answered + 1) {
    std::fprintf(stderr, "%zu answers, %zu requests seen, %zu answered by their handlers\n", reader.finals,
                 x.seen.size(), answered);
    dump(raw, 0);
    check(false, "one answer per request a handler finished, and at most one error answer");
  }
}

// --- the input -----------------------------------------------------------------------------------

struct Plan {
  std::string stream;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and size of each piece
  std::vector<std::string_view> pieces;
};

Plan plan(std::string_view input, Exchange& x) {
  Plan p;
  const unsigned char manner = static_cast<unsigned char>(input[0]);
  const std::size_t cuts = static_cast<unsigned char>(input[1]) % 8;
  input.remove_prefix(2);
  if (manner % 4 == 3) {
    x.closesEarly = true;
    x.closeAfter = static_cast<std::uint64_t>(manner / 4) * 61;
  } else {
    constexpr int kTurns[] = {2, 0, 6};
    x.turnsBetweenPieces = kTurns[manner % 4];
  }
  std::vector<std::pair<std::size_t, std::size_t>> lengths;  // piece bytes, repeats
  for (std::size_t i = 0; i < cuts && input.size() >= 2; ++i) {
    lengths.emplace_back(static_cast<unsigned char>(input[0]),
                         std::size_t{1} << (static_cast<unsigned char>(input[1]) % 16));
    input.remove_prefix(2);
  }
  // Each cut's copies lie back to back in the stream; many small copies go out a few KiB at a
  // time, since a write per copy would only cost time.
  auto add = [&p](std::string_view bytes, std::size_t repeats) {
    if (bytes.empty()) return;
    const std::size_t copiesPerPiece = repeats == 1 ? 1 : std::max<std::size_t>(1, 16384 / bytes.size());
    for (std::size_t done = 0; done < repeats && p.stream.size() < kStreamLimit;) {
      const std::size_t copies = std::min(copiesPerPiece, repeats - done);
      const std::size_t offset = p.stream.size();
      for (std::size_t i = 0; i < copies; ++i) p.stream.append(bytes);
      if (p.stream.size() > kStreamLimit) p.stream.resize(kStreamLimit);
      p.spans.emplace_back(offset, p.stream.size() - offset);
      done += copies;
    }
  };
  for (const auto& [size, repeats] : lengths) {
    add(input.substr(0, size), repeats);
    input.remove_prefix(std::min(size, input.size()));
  }
  add(input, 1);
  // Views only once the stream has stopped growing.
  for (const auto& [offset, size] : p.spans) p.pieces.emplace_back(p.stream.data() + offset, size);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the service's start-up does: a peer that left is an error on the write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  static Service service;
  gService = &service;
  gShow = std::getenv("TAVO_FUZZ_SHOW") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Exchange x;
  Plan p = plan(std::string_view(reinterpret_cast<const char*>(data), size), x);
  if (p.stream.empty()) return 0;
  x.seen.reserve(64);

  const std::size_t descriptorsBefore = exchangeDescriptors();
  {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    asio::io_context loop;
    // The connection loop wants a TCP socket; a Unix stream socket does all it asks of one.
    tcp::socket server(loop);
    server.assign(tcp::v4(), fds[0]);
    local::socket client(loop);
    client.assign(local(), fds[1]);
    boost::system::error_code ignored;
    client.set_option(asio::socket_base::send_buffer_size(kClientSendBuffer), ignored);
    x.descriptorLimit = exchangeDescriptors() + kSpareDescriptors;

    gExchange = &x;
    gHeld = 0;
    gHeldPeak = 0;
    gLargest = 0;
    gMeasuring = true;
    auto handler = std::make_shared<const http::Handler>(observe);
    asio::co_spawn(loop, http::serveConnection(std::move(server), handler), [&x](std::exception_ptr e) {
      x.loopThrew = e;
      --x.running;
    });
    asio::co_spawn(loop, writeRequests(x, client, p.pieces), asio::detached);
    asio::co_spawn(loop, readAnswers(x, client), asio::detached);

    // Everything the exchange waits for is in this thread: a loop with nothing to run for two
    // seconds while a side still runs is stuck for good, however busy the machine is. The step
    // bound is generous: it catches a loop that spins without moving bytes, not a slow one.
    const std::uint64_t stepLimit = 100000 + 8 * p.stream.size();
    std::uint64_t steps = 0;
    while (x.running > 0) {
      if (loop.run_one_for(kStallTime) == 0) {
        std::fprintf(stderr,
                     "stalled: %d of server, writer and reader still running; %llu bytes sent, %llu received, "
                     "%zu requests seen\n",
                     x.running, static_cast<unsigned long long>(x.sent), static_cast<unsigned long long>(x.received),
                     x.seen.size());
        check(false, "the exchange ends once the client has sent everything");
      }
      if (++steps > stepLimit) {
        std::fprintf(stderr, "%llu loop steps, %d coroutines still running\n", static_cast<unsigned long long>(steps),
                     x.running);
        check(false, "an exchange ends within a bounded number of loop steps");
      }
    }
    loop.poll();
    gMeasuring = false;
    gExchange = nullptr;
  }

  if (x.loopThrew) {
    try {
      std::rethrow_exception(x.loopThrew);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "serveConnection threw: %s\n", e.what());
    } catch (...) {
    }
    check(false, "the connection loop catches what its handlers throw");
  }
  check(x.running == 0, "the server, the writer and the reader all ended");

  std::uint64_t bodyBytes = 0;
  for (const Seen& s : x.seen) bodyBytes += s.bodyBytes;
  check(bodyBytes <= x.sent, "handlers read no more body than the client sent");

  const std::size_t largest = gLargest.load();
  const std::int64_t held = gHeldPeak.load();
  // A request's own copies of its target and fields (decoded, cleaned, escaped into a redirect)
  // grow with them, within the header limit; a form reader keeps what it reads.
  const std::uint64_t largestAllowed = kLargestAllocation + 4 * x.largestHead + 2 * x.formBytes;
  const std::uint64_t heldAllowed = kHeldBytes + 16 * x.largestHead + 2 * x.formBytes;
  if (largest > largestAllowed || held > static_cast<std::int64_t>(heldAllowed)) {
    std::fprintf(stderr,
                 "largest allocation %zu (allowed %llu), most held %lld (allowed %llu); largest request head %llu, "
                 "form bytes %llu, %zu bytes sent\n",
                 largest, static_cast<unsigned long long>(largestAllowed), static_cast<long long>(held),
                 static_cast<unsigned long long>(heldAllowed), static_cast<unsigned long long>(x.largestHead),
                 static_cast<unsigned long long>(x.formBytes), p.stream.size());
    check(false, "an exchange holds bounded memory");
  }
  check(exchangeDescriptors() == descriptorsBefore, "every descriptor of the exchange is closed");

  if (gShow) {
    std::fprintf(stderr,
                 "%zu requests seen, %llu bytes sent, %llu received; largest allocation %zu, most held %lld, "
                 "most descriptors while a form was read %zu (limit %zu)\n",
                 x.seen.size(), static_cast<unsigned long long>(x.sent), static_cast<unsigned long long>(x.received),
                 largest, static_cast<long long>(held), x.descriptorPeak, x.descriptorLimit);
    dump(std::string_view(gAnswer.data(), x.stored), 0);
  }
  checkAnswers(x);
  return 0;
}
