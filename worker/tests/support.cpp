/*
 * Gives the worker's tests a Redis server reached over a Unix socket, a subscriber on a result
 * channel, generated images and the exact JSON texts of tasks and results. Setup failures throw,
 * whereas a missing or unexpected message is recorded as a test failure and returned as an empty
 * string. A Subscriber has to exist before the result it waits for is published.
 */
#include "support.hpp"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavo::worker::test {

using namespace std::chrono_literals;

RedisServer::RedisServer(const ScratchFolder& folder, const std::string& password)
    : server_(tavo::test::RedisServer::Options{
          .password = password, .unixSocket = folder.file("redis.sock"), .folder = folder.path()}),
      password_(password) {}

RedisConnection RedisServer::connect() const {
  auto connection = RedisConnection::open(RedisEndpoint{{}, 0, socketPath()}, password_, 30s);
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

Subscriber::Subscriber(const RedisServer& server, const std::string& channel) : connection_(server.connect()) {
  // Waits for the confirmation, since Redis does not keep published messages for later
  // subscribers.
  auto confirmed = connection_.command({"SUBSCRIBE", channel});
  if (!confirmed) throw std::runtime_error(confirmed.error().message);
}

std::string Subscriber::nextMessage() {
  auto reply = connection_.nextReply();
  if (!reply) {
    ADD_FAILURE() << "no message on the channel: " << reply.error().message;
    return {};
  }
  const redisReply& r = **reply;
  // A published message arrives as three elements: the kind, the channel and the payload.
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 3 || std::string(r.element[0]->str) != "message") {
    ADD_FAILURE() << "not a published message";
    return {};
  }
  // Built with the length, so a zero byte in the payload does not cut it short.
  return std::string(r.element[2]->str, r.element[2]->len);
}

vips::VImage gradient(int width, int height, int bands) {
  using vips::VImage;
  VImage xy = VImage::xyz(width, height);
  // Scaling by the width keeps values below 255: at width 160 the last column gives 159 * 255 /
  // 160, about 253.4.
  VImage red = xy[0] * (255.0 / width);
  VImage green = xy[1] * (255.0 / height);
  VImage blue = (xy[0] + xy[1]) * (255.0 / (width + height));
  std::vector<VImage> planes{red, green, blue};
  if (bands == 4) planes.push_back(xy[0] < width / 2);  // left half opaque, right half transparent
  return VImage::bandjoin(planes)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string task(const std::string& id) {
  return R"({"id":")" + id +
         R"(","Title":"","Description":"","CreatedAt":"2021-03-28T12:05:09.481250367Z","OriginalName":"a.png","mime_type":"image/png"})";
}

std::string success(const std::string& id) { return R"({"id":")" + id + R"(","success":true,"errors":[]})"; }

}  // namespace tavo::worker::test
