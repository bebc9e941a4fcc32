#include "support/recorder.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include <boost/asio/error.hpp>

#include "base/system_call.hpp"
#include "http/response_sink.hpp"
#include "http/server_response.hpp"
#include "support/run_task.hpp"

namespace tavo::test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Appends everything to one string. The string outlives the sink.
class MemorySink final : public http::ResponseSink {
 public:
  explicit MemorySink(std::string& bytes) : bytes_(bytes) {}

  asio::awaitable<error_code> write(std::array<std::string_view, 3> pieces, bool) override {
    for (std::string_view piece : pieces) bytes_.append(piece);
    co_return error_code{};
  }

  asio::awaitable<error_code> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = retryOnInterrupt([&] {
        return ::pread(fd, bytes_.data() + start + done, static_cast<std::size_t>(length) - done,
                       static_cast<off_t>(offset + done));
      });
      if (n <= 0) {
        bytes_.resize(start + done);
        co_return n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
      }
      done += static_cast<std::size_t>(n);
    }
    co_return error_code{};
  }

 private:
  std::string& bytes_;
};

bool hasToken(const http::Request& request, std::string_view token) {
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "Connection")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      std::string_view item = list.substr(0, list.find(','));
      list.remove_prefix(std::min(list.size(), item.size() + 1));
      while (item.starts_with(' ') || item.starts_with('\t')) item.remove_prefix(1);
      while (item.ends_with(' ') || item.ends_with('\t')) item.remove_suffix(1);
      if (iequals(item, token)) return true;
    }
  }
  return false;
}

// Everything it refers to lives in record()'s frame, which runs the loop to its end first.
asio::awaitable<void> serve(const http::Handler& handler, http::Request& request, http::ResponseSink& sink,
                            Recording& recording) {
  std::string buffer;
  std::string scratch;
  http::ServerResponse response(sink, request, buffer, scratch);
  const bool keepAlive = request.version >= 11 ? !hasToken(request, "close") : hasToken(request, "keep-alive");
  if (!keepAlive) response.closeAfterResponse();
  try {
    co_await handler(response, request);
    auto reusable = co_await response.finish();
    recording.reusable = reusable && *reusable;
  } catch (...) {
    recording.thrown = std::current_exception();
  }
}

}  // namespace

std::string Recording::abortMessage() const {
  if (!thrown) return {};
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

Recording record(const http::Handler& handler, http::Request& request) {
  MemoryBody empty;
  const bool lent = request.body == nullptr;
  if (lent) request.body = &empty;
  Recording recording;
  MemorySink sink(recording.raw);
  runTask(serve(handler, request, sink, recording));
  if (lent) request.body = nullptr;

  ResponseRead read = readResponse(recording.raw, request.method == "HEAD", true);
  static_cast<HttpResponse&>(recording) = std::move(read.response);
  recording.fault = std::move(read.fault);
  if (!recording.fault.empty()) {
  } else if (recording.raw.empty()) {
    recording.fault = "no answer";
  } else if (read.state != ResponseRead::State::Complete) {
    recording.fault = "the response breaks off";
  } else if (read.size != recording.raw.size()) {
    recording.fault = "bytes after the response";
  } else if (read.delimitedByClose && request.version >= 11) {
    recording.fault = "an HTTP/1.1 body without a length";
  }
  return recording;
}

}  // namespace tavo::test
