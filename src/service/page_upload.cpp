#include "service/page_upload.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <boost/assert.hpp>
#include <fmt/format.h>

#include "base/file_descriptor.hpp"
#include "base/log.hpp"
#include "base/system_call.hpp"
#include "core/image_id.hpp"
#include "core/queue.hpp"
#include "http/cross_site.hpp"
#include "http/form.hpp"
#include "http/path.hpp"
#include "http/sniff.hpp"
#include "redis/client.hpp"
#include "service/catalogue.hpp"
#include "service/result_board.hpp"
#include "service/template_data.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace {

namespace asio = boost::asio;

Error fileError(std::string_view operation, const std::string& path, int error) {
  return Error{fmt::format("{} {}: {}", operation, path, systemMessage(error))};
}

Expected<void> writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = retryOnInterrupt([&] { return ::write(fd, data, size); });
    if (n < 0) return fileError("write", path, errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

int createNew(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }

// The first bytes of a file as detectMimeType reads them back: up to kSniffLength, the rest of
// the buffer zero.
using SniffHead = std::array<unsigned char, http::kSniffLength>;

// Streams the reader into the open file in chunks, then closes it; a failed close fails too.
// With `head`, the file's first bytes are kept there on the way, and `headBytes` counts them.
Expected<void> copyInto(FileDescriptor& file, http::FileStream& reader, const std::string& path,
                        SniffHead* head = nullptr, std::size_t* headBytes = nullptr) {
  std::array<char, 64 * 1024> chunk;
  std::size_t kept = 0;
  while (true) {
    auto n = reader.read(chunk);
    if (!n) return n.error();  // the descriptor closes with the caller, its failure ignored
    if (*n == 0) break;
    if (head && kept < head->size()) {
      const std::size_t more = std::min(head->size() - kept, *n);
      std::memcpy(head->data() + kept, chunk.data(), more);
      kept += more;
    }
    if (auto written = writeAll(file.get(), chunk.data(), *n, path); !written) return written;
  }
  if (headBytes) *headBytes = kept;
  if (file.close() != 0) return fileError("close", path, errno);
  return {};
}

std::string unixSeconds() { return std::to_string(std::time(nullptr)); }

// Whether the catalogue holds a row of the id. A failed look-up counts as no: the caller then
// gives up on the insert that made it ask.
asio::awaitable<bool> idTaken(pg::Database& database, std::string id) {
  auto found = co_await selectImage(database, std::move(id));
  co_return found && found->has_value();
}

// Only ever called for a file this upload created itself, exclusively, a moment before.
void removeSourceFile(const Config& config, const std::string& id) {
  ::unlink(http::joinPath(config.SourceFolder, id).c_str());
}

// The answer to every failure of a POST: one result with no id and the failure's text.
asio::awaitable<void> errorReply(http::ResponseWriter& w, const std::string& message) {
  std::vector<Result> reply{Result{"", false, std::vector<std::string>{message}}};
  (co_await returnJson(w, reply)).value();
}

asio::awaitable<void> showPage(const PageContext& context, http::ResponseWriter& w, http::Request& r) {
  UploadData data{parseUser(r, *context.TrustedProxies), {}};
  (co_await formatTemplate(w, context, "upload.html", toValue(data))).value();
}

asio::awaitable<void> serve(std::shared_ptr<const PageContext> context, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") co_return co_await showPage(*context, w, r);

  const UserInfo user = parseUser(r, *context->TrustedProxies);
  if (http::isCrossSite(r)) {
    (co_await returnError(w, 403, "Forbidden")).value();
    co_return;
  }

  // The parsed form owns the one part it keeps and its temporary file until the request ends;
  // every other part was only counted, so a form of many files holds one descriptor at most.
  auto form = co_await http::readMultipartForm(r, {}, http::MultipartKeep::firstFile("file"));
  if (!form) co_return co_await errorReply(w, form.error().message);
  if (auto query = http::parseUrlEncoded(r.query); !query) co_return co_await errorReply(w, query.error().message);

  const http::FileHeader* part = form->file("file");
  if (!part) co_return co_await errorReply(w, "http: no such file");

  int drawsLeft = kIdDraws;
  std::optional<Image> image;
  std::optional<redis::Subscription> subscription;
  for (;;) {
    auto stream = part->open();
    if (!stream) co_return co_await errorReply(w, stream.error().message);
    auto created = createImage(*context->Config, **stream, *part, drawsLeft);
    stream->reset();
    if (!created) co_return co_await errorReply(w, created.error().message);

    // Subscribed before the task exists, so its result cannot be published before we listen.
    if (!context->Results && !subscription)
      subscription.emplace(co_await context->Redis->subscribe(context->Config->ResultChannel));

    auto inserted = co_await insertImage(*context->Database, *created, user.Id);
    if (inserted) {
      image = std::move(*created);
      break;
    }
    // The folder had no file of this id, but the catalogue has its row: an image whose source
    // file is gone. That row is not ours, and the bytes just written under its id would pass for
    // its source: remove them and draw again.
    if (!co_await idTaken(*context->Database, created->Id)) inserted.value();  // aborts: no record to report on
    removeSourceFile(*context->Config, created->Id);
    if (drawsLeft == 0) inserted.value();
  }
  // Written is not yet taken: the server may read our SUBSCRIBE after the push below, and the
  // backend's result would then pass us by while we wait forever. Usually here already.
  if (subscription) co_await subscription->confirm();

  auto task = core::encodeTask(*image);
  if (!task) co_return co_await errorReply(w, task.error().message);
  log::out(fmt::format("Created task {} at {}\n", image->Id, unixSeconds()));

  // On the instance's shared subscription, the id is on the board before the task exists.
  std::optional<ResultBoard::Ticket> ticket;
  if (context->Results) {
    auto entered = co_await context->Results->enter(image->Id);
    if (!entered) co_return co_await errorReply(w, entered.error().message);
    ticket.emplace(std::move(*entered));
  }

  auto pushed = co_await context->Redis->rpush(core::queueKey(*context->Config), std::move(*task));
  if (!pushed) co_return co_await errorReply(w, pushed.error().message);
  log::out(fmt::format("Submitted task {} at {}\n", image->Id, unixSeconds()));

  const metrics::Gauge::Hold waiting(context->Uploads.waiting);
  if (ticket) {
    // The board hands each upload only its own result: read, and matched.
    auto result = co_await ticket->wait();
    if (!result) co_return co_await errorReply(w, result.error().message);
    context->Uploads.received.add();
    context->Uploads.matched.add();
    log::out(fmt::format("Returned task {} at {}\n", log::escape(result->Id), unixSeconds()));
    (co_await returnJson(w, *result)).value();
    co_return;
  }

  // Every upload waiting sees every result; only its own ends the wait. No time limit.
  while (true) {
    auto message = co_await subscription->receive();
    if (!message) co_return co_await errorReply(w, message.error().message);
    context->Uploads.received.add();
    auto result = core::decodeResult(*message);
    if (!result) co_return co_await errorReply(w, result.error().message);
    log::out(fmt::format("Returned task {} at {}\n", log::escape(result->Id), unixSeconds()));
    if (result->Id == image->Id) {
      context->Uploads.matched.add();
      (co_await returnJson(w, *result)).value();
      co_return;
    }
  }
}

}  // namespace

http::Handler pageUpload(PageContext context) { return makePage(std::move(context), serve); }

Expected<void> writeBody(http::FileStream& reader, const std::string& path) {
  FileDescriptor file(createNew(path));
  if (file.get() < 0) return fileError("open", path, errno);
  return copyInto(file, reader, path);
}

Expected<std::string> detectMimeType(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fileError("open", path, errno);
  std::array<unsigned char, http::kSniffLength> buffer{};
  const ssize_t n = retryOnInterrupt([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
  if (n < 0) return fileError("read", path, errno);
  if (n == 0) return Error{"EOF"};
  return std::string(http::sniffContentType(std::span<const unsigned char>(buffer)));
}

std::string baseName(std::string_view fileName) {
  while (fileName.size() > 1 && fileName.back() == '/') fileName.remove_suffix(1);
  if (fileName == "/") return "/";
  std::size_t slash = fileName.rfind('/');
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

Expected<Image> createImage(const Config& config, http::FileStream& body, const http::FileHeader& fileHeader) {
  int drawsLeft = kIdDraws;
  return createImage(config, body, fileHeader, drawsLeft);
}

Expected<Image> createImage(const Config& config, http::FileStream& body, const http::FileHeader& fileHeader,
                            int& drawsLeft) {
  BOOST_ASSERT(drawsLeft > 0);
  Image image;
  std::string path;
  // The type comes from the bytes on their way to the file: what reading the new file back would
  // find, without opening it again.
  SniffHead head{};
  std::size_t headBytes = 0;
  for (;;) {
    image.Id = core::generateId();
    --drawsLeft;
    path = http::joinPath(config.SourceFolder, image.Id);
    FileDescriptor file(createNew(path));
    if (file.get() >= 0) {
      if (auto written = copyInto(file, body, path, &head, &headBytes); !written) return written.error();
      break;
    }
    // A taken name is a colliding id, never a file to reuse: draw again, a few times.
    int error = errno;
    if (error != EEXIST || drawsLeft == 0) return fileError("open", path, error);
  }
  if (headBytes == 0) return Error{"EOF"};
  image.MimeType = std::string(http::sniffContentType(std::span<const unsigned char>(head)));
  image.OriginalName = baseName(fileHeader.filename());
  image.CreatedAt = nowLocal();
  return image;
}

}  // namespace tavo::service
