#pragma once
// The connection loop's side of a response: the ResponseWriter it hands the handler, and what
// only the loop may do with it once the handler is done (finish it, learn whether the connection
// goes on) or before it starts (ask for the connection to close, settle an unread body).
//
// A handler that could finish its own response, or keep its connection open against the
// client's wish, would break the framing of every request after it; the handler's type does not
// offer these.

#include <functional>
#include <string>

#include "http/response.hpp"

namespace tavo::http {

class ServerResponse final : public ResponseWriter {
 public:
  // See ResponseWriter: the sink, the request, both strings and the header outlive the response.
  ServerResponse(ResponseSink& sink, const Request& request, std::string& buffer, std::string& scratch,
                 Headers* header = nullptr)
      : ResponseWriter(sink, request, buffer, scratch, header) {}

  using ResponseWriter::closeAfter;
  using ResponseWriter::closeAfterResponse;
  using ResponseWriter::finish;
  using ResponseWriter::setUnreadBodyHandler;
};

}  // namespace tavo::http
