#pragma once

#include <string_view>

namespace tavo::http {

// The reason phrase of a status code ("Moved Permanently"); empty for codes it does not know.
std::string_view statusText(unsigned status) noexcept;

}  // namespace tavo::http
