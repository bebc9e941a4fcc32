#pragma once
// Start-up: configuration, the shared clients, the routes, the server on port 8080.

#include <functional>

#include "http/router.hpp"

namespace tavo::service {

// Extra routes registered after the service's own; empty for the shipped binary. Test binaries
// use it to add routes that must never exist in production.
using ExtraRoutes = std::function<void(http::Router&)>;

// Builds everything in order and serves until the process is stopped. Returns the exit status
// of a failed start (2) after writing the fatal message to standard error.
int runService(const ExtraRoutes& extraRoutes = {});

}  // namespace tavo::service
