/*
 * Aborting directly and reading a failed Expected both throw a Failure, whose trace_ captures the
 * stack during construction.
 */
#include "base/failure.hpp"

#include "base/error.hpp"

namespace tavo {

Failure::Failure(const std::string& message) : std::runtime_error(message), trace_() {}

void abortRequest(const std::string& message) { throw Failure(message); }

void throw_exception_from_error(const Error& error, const boost::source_location&) { throw Failure(error.message); }

}  // namespace tavo
