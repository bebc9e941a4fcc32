#include "redis/protocol.hpp"

#include <charconv>
#include <climits>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace tavo::redis {

namespace detail {

// hiredis' reply functions with the array length and the string length checked first. The
// reader's privdata points here, so the checks can reach them and record why they refused.
struct ReplyFunctions {
  redisReplyObjectFunctions table;
  const redisReplyObjectFunctions* hiredis;  // the library's own table, which lives as long as it
  std::size_t maxStringBytes = ReplyReader::kUnbounded;
  bool arrayTooLong = false;
  bool stringTooLong = false;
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

// The exact bound, for a string that arrived whole before the early check below could see it.
void* createBoundedString(const redisReadTask* task, char* text, std::size_t length) {
  auto* functions = static_cast<detail::ReplyFunctions*>(task->privdata);
  if (length > functions->maxStringBytes) {
    functions->stringTooLong = true;
    return nullptr;
  }
  return functions->hiredis->createString(task, text, length);
}

// Whether the reply in progress already breaks the string bound, judged from the bytes hiredis
// holds but has not parsed yet. hiredis leaves its cursor at the start of the item it waits for,
// with the item's type byte already taken, and keeps a bulk string whole in its buffer until the
// last byte arrives: without this, a 16 MiB message would be buffered whole before the bound on
// the finished string could refuse it. (The read task stack is hiredis 0.14's; a reader laid out
// otherwise does not compile here.)
bool pendingTooLong(const redisReader& reader, std::size_t limit) {
  if (reader.ridx < 0 || reader.buf == nullptr) return false;
  const std::string_view pending(reader.buf + reader.pos, reader.len - reader.pos);
  if (reader.rstack[reader.ridx].type == REDIS_REPLY_STRING) {
    const std::size_t lineEnd = pending.find("\r\n");
    if (lineEnd != std::string_view::npos) {
      // A whole line that is no length ("-1" is nil) never gets here: hiredis judges it first.
      unsigned long long announced = 0;
      const auto [end, ec] = std::from_chars(pending.data(), pending.data() + lineEnd, announced);
      return ec == std::errc() && end == pending.data() + lineEnd && announced > limit;
    }
  }
  // A line still without its end: its text and the line end.
  return pending.size() > limit + 2;
}

struct FreeReply {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};

// hiredis bounds the nesting of arrays, so this recursion is shallow.
Reply toReply(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_INTEGER: return integerReply(reply.integer);
    case REDIS_REPLY_STRING: return stringReply(std::string(reply.str, reply.len));
    case REDIS_REPLY_STATUS: return statusReply(std::string(reply.str, reply.len));
    case REDIS_REPLY_ERROR: return errorReply(std::string(reply.str, reply.len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) elements.push_back(toReply(*reply.element[i]));
      return arrayReply(std::move(elements));
    }
    default: return nilReply();
  }
}

Error stringTooLongError(std::size_t limit) {
  return makeError(fmt::format("redis: unreadable reply: a string of more than {} bytes", limit));
}

Error readerError(const redisReader& reader, const detail::ReplyFunctions& functions) {
  if (functions.arrayTooLong)
    return makeError(
        fmt::format("redis: unreadable reply: an array of more than {} elements", ReplyReader::kMaxArrayElements));
  if (functions.stringTooLong) return stringTooLongError(functions.maxStringBytes);
  return makeError(fmt::format("redis: unreadable reply: {}", reader.errstr));
}

}  // namespace

void EncodedCommand::Free::operator()(char* bytes) const noexcept { redisFreeCommand(bytes); }

Expected<EncodedCommand> EncodedCommand::encode(const std::vector<std::string>& args) {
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
  const int size = redisFormatCommandArgv(&bytes, static_cast<int>(args.size()), pointers.data(), lengths.data());
  if (size < 0 || bytes == nullptr) throw std::bad_alloc();
  return EncodedCommand(bytes, static_cast<std::size_t>(size));
}

void ReplyReader::Free::operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }

void ReplyReader::Free::operator()(detail::ReplyFunctions* functions) const noexcept { delete functions; }

ReplyReader::ReplyReader(std::size_t maxStringBytes) : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
  functions_.reset(new detail::ReplyFunctions{*reader_->fn, reader_->fn});
  functions_->table.createArray = createBoundedArray;
  functions_->maxStringBytes = maxStringBytes;
  if (maxStringBytes != kUnbounded) functions_->table.createString = createBoundedString;
  reader_->privdata = functions_.get();
  reader_->fn = &functions_->table;
}

Error ReplyReader::fail(Error error) {
  reader_.reset();
  failure_ = error;
  return error;
}

Expected<void> ReplyReader::feed(const char* bytes, std::size_t size) {
  if (!reader_) return *failure_;
  if (redisReaderFeed(reader_.get(), bytes, size) != REDIS_OK) return fail(readerError(*reader_, *functions_));
  return {};
}

Expected<std::optional<Reply>> ReplyReader::next() {
  if (!reader_) return *failure_;
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return fail(readerError(*reader_, *functions_));
  if (raw == nullptr) {
    const std::size_t limit = functions_->maxStringBytes;
    if (limit != kUnbounded && pendingTooLong(*reader_, limit)) return fail(stringTooLongError(limit));
    return std::optional<Reply>();
  }
  const std::unique_ptr<redisReply, FreeReply> reply(static_cast<redisReply*>(raw));
  return std::optional<Reply>(toReply(*reply));
}

}  // namespace tavo::redis
