#pragma once
// How handlers learn the caller and answer: JSON, a status with plain text, or a rendered page.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "html/value.hpp"
#include "http/address_set.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/encoder.hpp"
#include "service/page_context.hpp"
#include "service/types.hpp"

namespace tavo::service {

// Encodes the value completely, then writes it as the body with "Content-Type: application/json"
// added; status 200. When encoding fails nothing is written, not even the header.
template <class T>
boost::asio::awaitable<Expected<void>> returnJson(http::ResponseWriter& w, const T& value);

// The status and the message as the whole body; the type is left to sniffing.
boost::asio::awaitable<Expected<void>> returnError(http::ResponseWriter& w, unsigned status, std::string_view message);

// Writes an encoded JSON text (returnJson's second half).
boost::asio::awaitable<Expected<void>> writeJson(http::ResponseWriter& w, Expected<std::string> text);

template <class T>
boost::asio::awaitable<Expected<void>> returnJson(http::ResponseWriter& w, const T& value) {
  return writeJson(w, json::toJson(value));
}

// Renders the page `templateFile` ("image_list.html", ...) with the record through the template
// set: "_base.html", "_header.html", "_navigation.html", "_footer.html" and the page, read from
// the context's TemplateFolder, "templates/" by default (changes on disk are seen by the next
// render). Fails before any output when a file cannot be read, parsed or escaped safely; a
// failure midway leaves what was already sent.
boost::asio::awaitable<Expected<void>> formatTemplate(http::ResponseWriter& w, const PageContext& context,
                                                      std::string_view templateFile, html::Value data);

// A page handler from a coroutine over the shared, immutable context: the context lives as long
// as the handler, and the coroutine holds it by value across its suspensions.
using PageFunction = boost::asio::awaitable<void> (*)(std::shared_ptr<const PageContext>, http::ResponseWriter&,
                                                      http::Request&);
http::Handler makePage(PageContext context, PageFunction serve);

// The text after the last "/" of a path: the whole path without one, "" when it ends in "/".
std::string lastPathElement(std::string_view path);

// The caller from the proxy's four identity headers. A request from a peer outside `trusted` is
// a caller without headers, whatever it sent: only the proxy may name users.
UserInfo parseUser(const http::Request& request, const http::AddressSet& trusted);

}  // namespace tavo::service
