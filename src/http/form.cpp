/*
 * Turns a request's body into named values. readForm picks the route from the media type:
 * multipart bodies go to readMultipartForm, while URL-encoded ones are gathered whole by
 * readBodyUpTo and then split by parseUrlEncoded, which decodes each name and value and stores
 * them through FormValues::add. The first error on either route ends the work and is returned in
 * place of the values gathered so far.
 */
#include "http/form.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/ascii.hpp"
#include "http/field_syntax.hpp"
#include "http/headers.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"

namespace tavo::http {
namespace {

// Without a ";" find gives npos and substr keeps the whole text, so a type with or without
// parameters comes out the same.
std::string_view mediaType(std::string_view contentType) noexcept {
  return trimOws(contentType.substr(0, contentType.find(';')));
}

// The escapes are checked before anything is decoded, and "+" is replaced without touching an
// escaped one: "a+b%2Bc" becomes "a b+c".
Expected<std::string> decodeComponent(std::string_view text) {
  auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return makeError("form: invalid percent escape in URL-encoded text");
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return encoded->decode(options);
}

// Reads the whole body, failing once it passes `limit` bytes. `body` belongs to the request, which
// outlives the handler awaiting this.
boost::asio::awaitable<Expected<std::string>> readBodyUpTo(BodyReader& body, std::uint64_t limit) {
  constexpr std::size_t kReadSize = 65536;
  std::string text;
  // Left uninitialised, since only the *got bytes just read are ever copied out of it.
  auto chunk = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (;;) {
    auto got = co_await body.read(boost::asio::buffer(chunk.get(), kReadSize));
    if (!got) co_return got.error();
    // A read of zero bytes marks the end of the body.
    if (*got == 0) co_return text;
    // Tested before the append, so text never holds more than limit bytes; a body of exactly limit
    // bytes passes.
    if (text.size() + *got > limit) co_return makeError("http: POST too large");
    text.append(chunk.get(), *got);
  }
}

}  // namespace

std::string_view FormValues::get(std::string_view name) const noexcept {
  const std::vector<std::string>* values = all(name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

const std::vector<std::string>* FormValues::all(std::string_view name) const noexcept {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void FormValues::add(std::string name, std::string value) {
  auto it = entries_.find(name);
  // The name is moved only when it is new; a repeated name appends to the list it already has,
  // which keeps the values in sending order.
  if (it == entries_.end()) it = entries_.emplace(std::move(name), std::vector<std::string>()).first;
  it->second.push_back(std::move(value));
}

Expected<FormValues> parseUrlEncoded(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    std::size_t end = text.find('&');
    std::string_view pair = text.substr(0, end);
    // The last pair has no "&" after it. There npos + 1 would wrap to 0, nothing would be removed
    // and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c".
    std::size_t equals = pair.find('=');
    auto name = decodeComponent(pair.substr(0, equals));
    if (!name) return name.error();
    auto value = decodeComponent(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!value) return value.error();
    values.add(std::move(*name), std::move(*value));
  }
  return values;
}

boost::asio::awaitable<Expected<FormValues>> readForm(Request& request, FormLimits limits) {
  std::string_view type = mediaType(request.headers.get("Content-Type"));
  if (ascii::iequals(type, "multipart/form-data")) {
    // Without a cap on parts: only fields are kept, within the memory budget, and whatever the
    // body holds after them, the first fields still decide.
    MultipartLimits unlimitedParts;
    unlimitedParts.maxParts = std::numeric_limits<std::size_t>::max();
    auto form = co_await readMultipartForm(request, unlimitedParts, MultipartKeep::fieldsOnly());
    if (!form) co_return form.error();
    co_return std::move(form->values);
  }
  const bool bodyMethod = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (!bodyMethod || !ascii::iequals(type, "application/x-www-form-urlencoded")) co_return FormValues();

  // A declared length says early what reading would find out.
  if (request.contentLength && *request.contentLength > limits.maxUrlEncodedBytes)
    co_return makeError("http: POST too large");
  // The limit is applied again while reading, because a request may carry no declared length.
  auto text = co_await readBodyUpTo(*request.body, limits.maxUrlEncodedBytes);
  if (!text) co_return text.error();
  co_return parseUrlEncoded(*text);
}

}  // namespace tavo::http
