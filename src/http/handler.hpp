#pragma once
// A handler answers one request. It may suspend on the network; it aborts the request by
// throwing (see base/failure.hpp). Handlers are copied into the router at start-up and then
// called concurrently from every thread, so they must not change shared state.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tavo::http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace tavo::http
