// The multipart parser fed the same body whole, in chunks and a byte at a time, which must all
// give the same events; then readMultipartForm over it with small limits, so parts move to
// temporary files, and every field and file it keeps must be the body of a part.
//
// Input: a Content-Type value on the first line (or, when it names no boundary, the boundary
// itself), then the body.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "support/check.hpp"
#include "support/memory_request.hpp"
#include "support/run_task.hpp"

namespace {

using namespace tavo;
using fuzz::check;
using Event = http::MultipartParser::Event;

constexpr std::size_t kMaxHeaderBytes = 256;

struct Part {
  std::string headers;  // "name: value\n" for each field
  std::string body;
  bool ended = false;

  bool operator==(const Part&) const = default;
};

// Everything the parser reports, independent of how the input was cut.
struct Trace {
  std::vector<Part> parts;
  bool done = false;
  std::string failure;
  std::string finish;

  bool operator==(const Trace&) const = default;
};

// Takes events until the chunk is used up; false once the parser will take no more.
bool take(http::MultipartParser& parser, std::string_view chunk, Trace& trace) {
  // An event either takes bytes or moves the parser on; this many cannot happen without either.
  std::size_t budget = 4 * chunk.size() + 16;
  for (;;) {
    check(budget-- > 0, "the parser makes progress");
    std::string_view before = chunk;
    auto event = parser.next(chunk);
    check(chunk.size() <= before.size() &&
              (chunk.empty() || chunk.data() == before.data() + (before.size() - chunk.size())),
          "the parser takes bytes from the front");
    if (!event) {
      trace.failure = event.error().message;
      auto again = parser.next(chunk);
      check(!again && again.error().message == trace.failure, "a failure sticks");
      return false;
    }
    switch (*event) {
      case Event::NeedMore: check(chunk.empty(), "NeedMore only once all of the input was taken"); return true;
      case Event::PartBegin: {
        check(parser.headerBytes() <= kMaxHeaderBytes, "a header block within its limit");
        check(trace.parts.empty() || trace.parts.back().ended, "a part begins after the last one ended");
        Part& part = trace.parts.emplace_back();
        for (const auto& [name, value] : parser.headers())
          part.headers.append(name).append(": ").append(value).append("\n");
        break;
      }
      case Event::PartData:
        check(!trace.parts.empty() && !trace.parts.back().ended, "data inside a part");
        check(!parser.data().empty(), "PartData carries bytes");
        trace.parts.back().body.append(parser.data());
        break;
      case Event::PartEnd:
        check(!trace.parts.empty() && !trace.parts.back().ended, "a part ends once");
        trace.parts.back().ended = true;
        break;
      case Event::Done: {
        check(trace.parts.empty() || trace.parts.back().ended, "the closing boundary ends the last part");
        trace.done = true;
        std::string_view rest = "more";
        auto again = parser.next(rest);
        check(again && *again == Event::Done && rest.empty(), "after Done input is ignored");
        return false;
      }
    }
  }
}

Trace parse(std::string_view boundary, std::string_view body, std::size_t step) {
  http::MultipartParser parser(boundary, kMaxHeaderBytes);
  Trace trace;
  bool more = true;
  while (more && !body.empty()) {
    std::size_t n = std::min(step, body.size());
    more = take(parser, body.substr(0, n), trace);
    body.remove_prefix(n);
  }
  auto finished = parser.finish();
  trace.finish = finished ? "ok" : finished.error().message;
  check(bool(finished) == trace.done, "finish() succeeds exactly after the closing boundary");
  return trace;
}

// Reads a file part's content back through its stream.
std::string contentOf(const http::FileHeader& file) {
  auto stream = file.open();
  check(bool(stream), "a file part opens");
  std::string out;
  char buffer[97];
  for (;;) {
    auto got = (*stream)->read(buffer);
    check(bool(got), "a file part reads");
    if (*got == 0) break;
    out.append(buffer, *got);
  }
  check(out.size() == file.size(), "a file part's size is its content's");
  return out;
}

void checkForm(std::string_view contentType, std::string_view body, const Trace& trace, std::size_t step) {
  http::Request request;
  request.method = "POST";
  request.headers.add("Content-Type", contentType);
  test::MemoryBody reader(std::string(body), step);
  request.body = &reader;
  http::MultipartLimits limits;
  limits.maxFileMemory = step * 3;  // some files in memory, others in temporary files
  limits.maxFieldMemory = 2048;
  limits.maxPartHeaderBytes = kMaxHeaderBytes;
  limits.readSize = step + 5;
  auto form = test::runTask(http::readMultipartForm(request, limits));
  if (!form) return;
  check(trace.done, "a form is read only up to its closing boundary");

  auto isPartBody = [&trace](std::string_view bytes) {
    return std::any_of(trace.parts.begin(), trace.parts.end(), [bytes](const Part& p) { return p.body == bytes; });
  };
  std::size_t kept = 0;
  for (const auto& [name, values] : form->values) {
    check(!name.empty(), "fields have names");
    for (const std::string& value : values) check(isPartBody(value), "a field's value is a part's body");
    kept += values.size();
  }
  for (const auto& [name, files] : form->files) {
    check(!name.empty(), "files have names");
    for (const http::FileHeader& file : files) {
      check(!file.filename().empty(), "a file part has a filename");
      check(isPartBody(contentOf(file)), "a file's content is a part's body");
    }
    kept += files.size();
  }
  check(kept <= trace.parts.size(), "no more fields and files than parts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos) return 0;
  std::string_view contentType = text.substr(0, lineEnd);
  std::string_view body = text.substr(lineEnd + 1);

  std::string boundary;
  if (auto named = http::multipartBoundary(contentType)) {
    boundary = *named;
    check(!boundary.empty() && boundary.size() <= 70, "a boundary of 1 to 70 bytes");
  } else {
    if (contentType.empty() || contentType.size() > 70) return 0;
    boundary.assign(contentType);
  }

  std::size_t step = 1;
  for (const unsigned char c : ascii::bytesOf(body)) step += c;
  step = step % 61 + 1;

  const Trace whole = parse(boundary, body, body.size() + 1);
  check(parse(boundary, body, step) == whole, "chunks give the events of the whole body");
  check(parse(boundary, body, 1) == whole, "single bytes give the events of the whole body");

  const std::string header = "multipart/form-data; boundary=\"" + boundary + "\"";
  if (boundary.find_first_of("\"\\\r\n") == std::string::npos)
    checkForm(contentType == boundary ? std::string_view(header) : contentType, body, whole, step);
  return 0;
}
