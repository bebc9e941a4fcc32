#pragma once
// Failures as values: every operation that can fail returns an Expected, whose error carries the
// message text a handler logs or shows. Exceptions are kept for aborting a request (failure.hpp).
// The name is the standard one for a value or its failure (std::expected, which the compilers we
// build with do not all have); Result is the processing backend's record.

#include <initializer_list>
#include <string>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace tavo {

struct Error {
  std::string message;

  Error() = default;
  // Built with braces only ("Error{text}"): a plain constructor from a string would make an
  // Expected<std::string> ambiguous to build from its value.
  Error(std::initializer_list<std::string> text) : message(text.size() == 0 ? std::string() : *text.begin()) {}
};

template <class T = void>
using Expected = boost::system::result<T, Error>;

inline Error makeError(std::string message) { return Error{std::move(message)}; }

// Called by Expected::value() on a failed result: the failure becomes an abort of the request.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& where);

}  // namespace tavo
