#pragma once
// How handlers learn the caller and answer: JSON, a status with plain text, or a rendered page.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/address_set.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/encoder.hpp"
#include "service/types.hpp"

namespace tavo::service {

// Encodes the value completely, then writes it as the body with "Content-Type: application/json"
// added; status 200. When encoding fails nothing is written, not even the header.
template <class T>
boost::asio::awaitable<tavo::Result<void>> returnJson(http::ResponseWriter& w, const T& value);

// The status and the message as the whole body; the type is left to sniffing.
boost::asio::awaitable<tavo::Result<void>> returnError(http::ResponseWriter& w, unsigned status,
                                                       std::string_view message);

// Writes an encoded JSON text (returnJson's second half).
boost::asio::awaitable<tavo::Result<void>> writeJson(http::ResponseWriter& w, tavo::Result<std::string> text);

template <class T>
boost::asio::awaitable<tavo::Result<void>> returnJson(http::ResponseWriter& w, const T& value) {
  return writeJson(w, json::toJson(value));
}

// The caller from the proxy's four identity headers. A request from a peer outside `trusted` is
// a caller without headers, whatever it sent: only the proxy may name users.
UserInfo parseUser(const http::Request& request, const http::AddressSet& trusted);

}  // namespace tavo::service
