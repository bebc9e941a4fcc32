#include "service/util.hpp"

#include <array>
#include <cstring>

#include "html/cache.hpp"
#include "html/sink.hpp"

namespace tavo::service {
namespace {

std::vector<std::string> splitRoles(std::string_view header) {
  std::vector<std::string> roles;
  while (true) {
    std::size_t comma = header.find(',');
    roles.emplace_back(header.substr(0, comma));
    if (comma == std::string_view::npos) return roles;
    header.remove_prefix(comma + 1);
  }
}

}  // namespace

boost::asio::awaitable<Expected<void>> writeJson(http::ResponseWriter& w, Expected<std::string> text) {
  if (!text) co_return text.error();
  w.header().add("Content-Type", "application/json");
  co_return co_await w.send(*text);
}

boost::asio::awaitable<Expected<void>> returnError(http::ResponseWriter& w, unsigned status, std::string_view message) {
  w.writeHeader(status);
  return w.send(message);
}

std::string lastPathElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// The page goes out through the response's own buffer: the engine holds nothing back. A page
// is held until it passes kPageHoldBack rather than the writer's few KiB, so an ordinary page
// leaves in one write with its length: each write on a socket costs a wake-up of the reader,
// and a list page of 100 images in 4 KiB chunks spent more time in those than in rendering.
class ResponseSink final : public html::Sink {
 public:
  static constexpr std::size_t kPageHoldBack = 64 * 1024;

  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  void write(std::string_view bytes) override {
    w_.write(bytes);
    held_ += bytes.size();
  }
  bool wantsFlush() const override { return held_ >= kPageHoldBack; }
  boost::asio::awaitable<Expected<void>> flush() override {
    held_ = 0;
    return w_.flush();
  }

 private:
  http::ResponseWriter& w_;
  std::size_t held_ = 0;
};

}  // namespace

boost::asio::awaitable<Expected<void>> formatTemplate(http::ResponseWriter& w, const PageContext& context,
                                                      std::string_view templateFile, html::Value data) {
  const std::string& folder = context.TemplateFolder;
  const std::array<std::string, 5> paths = {folder + "/_base.html", folder + "/_header.html",
                                            folder + "/_navigation.html", folder + "/_footer.html",
                                            folder + "/" + std::string(templateFile)};
  auto set = context.Templates->load(paths, "_base.html");
  if (!set) co_return set.error();
  ResponseSink sink(w);
  co_return co_await (*set)->render("_base.html", data, *context.TemplateGlobals, sink);
}

http::Handler makePage(PageContext context, PageFunction serve) {
  auto shared = std::make_shared<const PageContext>(std::move(context));
  return [shared, serve](http::ResponseWriter& w, http::Request& r) { return serve(shared, w, r); };
}

UserInfo parseUser(const http::Request& request, const http::AddressSet& trusted) {
  UserInfo user;
  if (!trusted.contains(request.remote.address())) {
    user.Roles.emplace_back();
    return user;
  }
  user.Id = request.headers.get("X-Auth-Subject");
  user.Name = request.headers.get("X-Auth-Username");
  user.Email = request.headers.get("X-Auth-Email");
  user.Roles = splitRoles(request.headers.get("X-Auth-Roles"));
  return user;
}

}  // namespace tavo::service
