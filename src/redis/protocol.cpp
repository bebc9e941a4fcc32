#include "redis/protocol.hpp"

#include <climits>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace tavo::redis {

namespace detail {

// hiredis' reply functions with the array length checked first. The reader's privdata points
// here, so the check can reach them and record why it refused.
struct ReplyFunctions {
  redisReplyObjectFunctions table;
  const redisReplyObjectFunctions* hiredis;  // the library's own table, which lives as long as it
  bool arrayTooLong = false;
};

}  // namespace detail

namespace {

// Returning null fails the stream (hiredis reports it as running out of memory).
void* createBoundedArray(const redisReadTask* task, int elements) {
  auto* functions = static_cast<detail::ReplyFunctions*>(task->privdata);
  if (elements > ReplyReader::kMaxArrayElements) {
    functions->arrayTooLong = true;
    return nullptr;
  }
  return functions->hiredis->createArray(task, elements);
}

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

Error readerError(const redisReader& reader, const detail::ReplyFunctions& functions) {
  if (functions.arrayTooLong)
    return makeError(fmt::format("redis: unreadable reply: an array of more than {} elements",
                                 ReplyReader::kMaxArrayElements));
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

void ReplyReader::Free::operator()(detail::ReplyFunctions* functions) const noexcept { delete functions; }

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
  functions_.reset(new detail::ReplyFunctions{*reader_->fn, reader_->fn});
  functions_->table.createArray = createBoundedArray;
  reader_->privdata = functions_.get();
  reader_->fn = &functions_->table;
}

Result<void> ReplyReader::feed(const char* bytes, std::size_t size) {
  if (redisReaderFeed(reader_.get(), bytes, size) != REDIS_OK) return readerError(*reader_, *functions_);
  return {};
}

Result<std::optional<Reply>> ReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return readerError(*reader_, *functions_);
  if (raw == nullptr) return std::optional<Reply>();
  const std::unique_ptr<redisReply, FreeReply> reply(static_cast<redisReply*>(raw));
  return std::optional<Reply>(toReply(*reply));
}

}  // namespace tavo::redis
