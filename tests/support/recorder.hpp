#pragma once
// Handlers run without a socket: the real response writer over memory, and what came of it. A
// handler test asserts status, header fields and body bytes, or the abort, as a client would
// see them, in a fraction of the time a server takes. Free of GoogleTest, so the fuzz targets
// share it.
//
//   MemoryRequest request("GET", "/hello.txt");
//   request.header("Range", "bytes=0-4");
//   Recording answer = record(fileServer(root, FileServerMode::Assets), request);
//   EXPECT_EQ(answer.status, 206);
//   EXPECT_EQ(answer.body, "hello");

#include <exception>
#include <string>

#include "http/handler.hpp"
#include "support/http_response.hpp"
#include "support/memory_request.hpp"

namespace tavo::test {

// What a handler made of a request: the response as a client reads it (status, header fields in
// the order sent, the body de-chunked), the bytes themselves, and the abort if there was one.
struct Recording : HttpResponse {
  std::string raw;            // every byte the writer sent, as the socket would have carried them
  std::exception_ptr thrown;  // what the handler, or completing its response, threw
  bool reusable = false;      // the connection could carry another request after this one
  // Why `raw` is not one well-formed response to the request, as strict as a careful client;
  // empty when it is. An abort leaves the bytes sent before it, so they rarely are.
  std::string fault;

  bool aborted() const noexcept { return thrown != nullptr; }
  // The message of what was thrown; empty when nothing was.
  std::string abortMessage() const;
};

// Runs the handler on the request as the connection loop does, up to the socket: the same
// ResponseWriter (buffering, headers until the first body byte, sniffed Content-Type, length or
// chunks, HEAD) writing into memory, finished once the handler returns; an exception is caught
// as the loop catches an abort. Keep-alive follows the request's version and Connection field
// as in the loop. Unlike the loop it leaves an unread body as it is, and never logs. A request
// without a body gets an empty one. Runs on a loop of its own and returns when all is done.
Recording record(const http::Handler& handler, http::Request& request);

}  // namespace tavo::test
