#pragma once
// HTTP-dates (RFC 7231 section 7.1.1.1): always written as IMF-fixdate, read in all three forms.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::http {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t seconds);

// IMF-fixdate, the obsolete RFC 850 form and asctime(); nullopt for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace tavo::http
