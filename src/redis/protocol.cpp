#include "redis/protocol.hpp"

#include <climits>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace tavo::redis {

namespace {

struct FreeReply {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};

// hiredis bounds the nesting of arrays, so this recursion is shallow.
Reply toReply(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      return integerReply(reply.integer);
    case REDIS_REPLY_STRING:
      return stringReply(std::string(reply.str, reply.len));
    case REDIS_REPLY_STATUS:
      return statusReply(std::string(reply.str, reply.len));
    case REDIS_REPLY_ERROR:
      return errorReply(std::string(reply.str, reply.len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) elements.push_back(toReply(*reply.element[i]));
      return arrayReply(std::move(elements));
    }
    default:
      return nilReply();
  }
}

Error readerError(const redisReader& reader) {
  return makeError(fmt::format("redis: unreadable reply: {}", reader.errstr));
}

}  // namespace

void EncodedCommand::Free::operator()(char* bytes) const noexcept { redisFreeCommand(bytes); }

Result<EncodedCommand> EncodedCommand::encode(const std::vector<std::string>& args) {
  if (args.empty()) return makeError("redis: empty command");
  if (args.size() > static_cast<std::size_t>(INT_MAX)) return makeError("redis: too many arguments");
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  pointers.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    pointers.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* bytes = nullptr;
  const int size =
      redisFormatCommandArgv(&bytes, static_cast<int>(args.size()), pointers.data(), lengths.data());
  if (size < 0 || bytes == nullptr) throw std::bad_alloc();
  return EncodedCommand(bytes, static_cast<std::size_t>(size));
}

void ReplyReader::Free::operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
}

Result<void> ReplyReader::feed(const char* bytes, std::size_t size) {
  if (redisReaderFeed(reader_.get(), bytes, size) != REDIS_OK) return readerError(*reader_);
  return {};
}

Result<std::optional<Reply>> ReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return readerError(*reader_);
  if (raw == nullptr) return std::optional<Reply>();
  const std::unique_ptr<redisReply, FreeReply> reply(static_cast<redisReply*>(raw));
  return std::optional<Reply>(toReply(*reply));
}

}  // namespace tavo::redis
