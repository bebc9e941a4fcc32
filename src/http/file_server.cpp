#include "http/file_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_descriptor.hpp"
#include "base/log.hpp"
#include "base/markup.hpp"
#include "base/random.hpp"
#include "base/system_call.hpp"
#include "http/http_date.hpp"
#include "http/mime_types.hpp"
#include "http/open_file_cache.hpp"
#include "http/path.hpp"
#include "http/ranges.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/sniff.hpp"

namespace tavo::http {
namespace asio = boost::asio;

namespace {

// O_NONBLOCK: a FIFO in the root would otherwise hold the thread in open(2); it changes nothing
// for regular files. Symbolic links are followed.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

struct FolderCloser {
  void operator()(DIR* folder) const noexcept { ::closedir(folder); }
};

struct ServerState {
  std::string root;
  FileServerOptions options;
};

struct FolderEntry {
  std::string name;
  bool isFolder = false;
};

// The last element of a path, trailing "/" ignored: "/a/b/" gives "b", "/" gives "".
std::string_view lastElement(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a file's own name: its last "." and what follows, or empty.
std::string_view extensionOf(std::string_view fileName) noexcept {
  std::size_t dot = fileName.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : fileName.substr(dot);
}

// Seconds since the epoch, nullopt when unset or the epoch itself: such files carry no
// Last-Modified and no date condition applies to them.
std::optional<std::time_t> modificationTime(const struct stat& info) noexcept {
  if (info.st_mtim.tv_sec == 0) return std::nullopt;
  return info.st_mtim.tv_sec;
}

// Every field line of a list-valued header, joined as one list.
std::string joinedField(const Headers& headers, std::string_view name) {
  std::string joined;
  for (const auto& [key, value] : headers) {
    if (!ascii::iequals(key, name)) continue;
    if (!joined.empty()) joined.append(", ");
    joined.append(value);
  }
  return joined;
}

// The file server's own redirects go out as written: relative to the URL the client asked for,
// which the client resolves; resolving them here against a path with its prefix removed would be
// wrong. No body, as the target is all a client needs.
asio::awaitable<void> localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.query.empty()) target.append("?").append(r.query);
  w.header().set("Location", escapeLocation(target));
  w.writeHeader(301);
  co_return;
}

asio::awaitable<void> internalError(ResponseWriter& w, std::string_view what, std::string_view path, int error) {
  log::error(fmt::format("http: file server: {} {}: {}", what, log::escape(path), systemMessage(error)));
  (void)co_await plainError(w, "500 Internal Server Error", 500);
}

// The answer to a failed open(2) or fstat(2).
asio::awaitable<void> openFailure(ResponseWriter& w, std::string_view path, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: (void)co_await notFound(w); break;
    case EACCES:
    case EPERM: (void)co_await plainError(w, "403 Forbidden", 403); break;
    default: co_await internalError(w, "open", path, error);
  }
}

void notModified(ResponseWriter& w) {
  w.header().erase("Content-Type");
  w.header().erase("Content-Length");
  w.header().erase("Content-Encoding");
  w.writeHeader(304);
}

// Sets Last-Modified and evaluates the preconditions; false when the answer (304 or 412) is
// already given.
// `lastModified` is the modification time's HTTP-date when the caller has it already.
bool checkPreconditions(ResponseWriter& w, const Request& r, const struct stat& info, bool& rangeAllowed,
                        std::string_view lastModified = {}) {
  const auto modified = modificationTime(info);
  if (modified) {
    if (lastModified.empty())
      w.header().set("Last-Modified", formatHttpDate(*modified));
    else
      w.header().set("Last-Modified", lastModified);
  }
  const std::string ifMatch = joinedField(r.headers, "If-Match");
  const std::string ifNoneMatch = joinedField(r.headers, "If-None-Match");
  const Preconditions headers{
      .ifMatch = ifMatch,
      .ifUnmodifiedSince = r.headers.get("If-Unmodified-Since"),
      .ifNoneMatch = ifNoneMatch,
      .ifModifiedSince = r.headers.get("If-Modified-Since"),
      .ifRange = r.headers.get("If-Range"),
  };
  const ConditionalOutcome outcome = evaluatePreconditions(r.method, headers, modified);
  rangeAllowed = outcome.rangeAllowed;
  switch (outcome.action) {
    case ConditionalOutcome::Action::Proceed: return true;
    case ConditionalOutcome::Action::NotModified: notModified(w); return false;
    case ConditionalOutcome::Action::PreconditionFailed: w.writeHeader(412); return false;
  }
  return false;
}

Expected<std::string> randomBoundary() {
  std::byte bytes[16];
  if (auto filled = fillRandom(bytes); !filled) return filled.error();
  std::string boundary;
  for (std::byte b : bytes) boundary.append(fmt::format("{:02x}", std::to_integer<unsigned>(b)));
  return boundary;
}

// The file's bytes: whole, one range, or several ranges as multipart/byteranges. `fileName` names
// the file for its extension; the caller's frame owns it and outlives this coroutine, as do the
// writer and the request, and `kept` when given: the open file cache's entry of `fd`, which
// keeps its sniffed type and its Last-Modified text.
asio::awaitable<void> serveContent(ResponseWriter& w, const Request& r, std::string_view fileName, int fd,
                                   const struct stat& info, KeptFile* kept = nullptr) {
  bool rangeAllowed = false;
  if (!checkPreconditions(w, r, info, rangeAllowed, kept ? std::string_view(kept->lastModified) : std::string_view()))
    co_return;

  std::string type;
  if (const std::string* preset = w.header().find("Content-Type")) {
    type = *preset;
  } else {
    type = typeByExtension(extensionOf(fileName));
    if (type.empty() && kept && kept->sniffed) type = kept->type;
    if (type.empty()) {
      // pread leaves the file offset alone, so the body still goes out from byte 0.
      unsigned char head[kSniffLength];
      ssize_t n = retryOnInterrupt([&] { return ::pread(fd, head, sizeof head, 0); });
      if (n < 0) {
        co_await internalError(w, "read", fileName, errno);
        co_return;
      }
      const std::string_view sniffed =
          sniffContentType(std::span<const unsigned char>(head, static_cast<std::size_t>(n)));
      if (kept) {
        kept->type = sniffed;
        kept->sniffed = true;
      }
      type = sniffed;
    }
    w.header().set("Content-Type", type);
  }

  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::vector<ByteRange> ranges;
  if (rangeAllowed) {
    RangeRequest asked = parseRange(r.headers.get("Range"), size);
    switch (asked.status) {
      case RangeRequest::Status::Ignored: break;
      case RangeRequest::Status::Satisfiable:
        if (rangesWorthServing(asked.ranges, size)) ranges = std::move(asked.ranges);
        break;
      case RangeRequest::Status::Unsatisfiable:  // an empty file included: it has no byte to offer
      case RangeRequest::Status::Malformed:
        w.header().set("Content-Range", fmt::format("bytes */{}", size));
        (void)co_await plainError(w, "416 Requested Range Not Satisfiable", 416);
        co_return;
    }
  }

  w.header().set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  if (ranges.empty()) {
    w.header().set("Content-Length", fmt::format("{}", size));
    w.writeHeader(200);
    if (!head) (void)co_await w.sendFile(fd, 0, size);
    co_return;
  }
  if (ranges.size() == 1) {
    w.header().set("Content-Range", contentRange(ranges.front(), size));
    w.header().set("Content-Length", fmt::format("{}", ranges.front().length));
    w.writeHeader(206);
    if (!head) (void)co_await w.sendFile(fd, ranges.front().start, ranges.front().length);
    co_return;
  }

  auto boundary = randomBoundary();
  if (!boundary) {
    log::error(
        fmt::format("http: file server: random boundary for {}: {}", log::escape(fileName), boundary.error().message));
    (void)co_await plainError(w, "500 Internal Server Error", 500);
    co_return;
  }
  std::vector<std::string> partHeads;
  partHeads.reserve(ranges.size());
  std::uint64_t length = 0;
  for (const ByteRange& range : ranges) {
    partHeads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n",
                                    partHeads.empty() ? "" : "\r\n", *boundary, type, contentRange(range, size)));
    length += partHeads.back().size() + range.length;
  }
  const std::string tail = fmt::format("\r\n--{}--\r\n", *boundary);
  length += tail.size();

  w.header().set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  w.header().set("Content-Length", fmt::format("{}", length));
  w.writeHeader(206);
  if (head) co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    w.write(partHeads[i]);
    if (!co_await w.sendFile(fd, ranges[i].start, ranges[i].length)) co_return;
  }
  w.write(tail);
}

Expected<std::vector<FolderEntry>> readFolder(int folderFd) {
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error{systemMessage(errno)};
  std::unique_ptr<DIR, FolderCloser> folder(::fdopendir(copy));
  if (!folder) {
    int error = errno;
    ::close(copy);
    return Error{systemMessage(error)};
  }
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (!entry) {
      if (errno != 0) return Error{systemMessage(errno)};
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // A link to a folder is listed as a folder, as opening it would find one.
      struct stat info;
      isFolder = ::fstatat(::dirfd(folder.get()), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(FolderEntry{std::string(name), isFolder});
  }
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// An HTML list of the folder's entries, each a link relative to the folder's own URL.
asio::awaitable<void> serveListing(ResponseWriter& w, const Request& r, std::string_view path, int folderFd,
                                   const struct stat& info) {
  bool rangeAllowed = false;
  if (!checkPreconditions(w, r, info, rangeAllowed)) co_return;
  auto entries = readFolder(folderFd);
  if (!entries) {
    log::error(fmt::format("http: file server: list {}: {}", log::escape(path), entries.error().message));
    (void)co_await plainError(w, "500 Internal Server Error", 500);
    co_return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write("<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<ul>\n");
  for (const FolderEntry& entry : *entries) {
    std::string shown = entry.isFolder ? entry.name + "/" : entry.name;
    std::string href = relativeReference(entry.name);
    if (entry.isFolder) href.push_back('/');
    std::string line = fmt::format("<li><a href=\"{}\">{}</a></li>\n", escapeMarkup(href), escapeMarkup(shown));
    if (!co_await w.send(line)) co_return;
  }
  w.write("</ul>\n");
}

asio::awaitable<void> serveFile(std::shared_ptr<const ServerState> state, ResponseWriter& w, Request& r) {
  std::string requested = r.path;
  if (!requested.starts_with('/')) requested.insert(0, "/");

  if (requested.ends_with("/index.html")) {
    co_await localRedirect(w, r, "./");
    co_return;
  }

  // Cleaning a rooted path drops every ".." that would climb above "/", so the joined name stays
  // below the root. A NUL would cut the name short inside open(2) after that check ("/..\0").
  const std::string name = cleanPath(requested);
  if (name.find('\0') != std::string::npos) {
    (void)co_await notFound(w);
    co_return;
  }
  const std::string fullPath = (state->root.empty() ? std::string(".") : state->root) + name;
  const bool trailingSlash = requested.ends_with('/');

  // Regular files come from the open file cache, which answers for the file the path names now;
  // folders and the rest are opened here, each time.
  {
    OpenFileResult regular =
        openRegularFile(fullPath, kOpenFlags, co_await asio::this_coro::executor, state->options.keepFilesOpen);
    if (regular.error != 0) {
      co_await openFailure(w, fullPath, regular.error);
      co_return;
    }
    if (regular.file) {
      const std::string_view fileName = lastElement(name);
      if (trailingSlash && !fileName.empty()) {
        co_await localRedirect(w, r, "../" + encodePath(fileName));
        co_return;
      }
      co_await serveContent(w, r, fileName, regular.file->fd.get(), regular.info, regular.file.get());
      co_return;
    }
  }

  FileDescriptor file(::open(fullPath.c_str(), kOpenFlags));
  if (!file) {
    co_await openFailure(w, fullPath, errno);
    co_return;
  }
  // Checks and bytes come from the same open file, whatever happens to the path meanwhile.
  struct stat info;
  if (::fstat(file.get(), &info) != 0) {
    co_await openFailure(w, fullPath, errno);
    co_return;
  }

  if (S_ISDIR(info.st_mode)) {
    if (!state->options.serveFolders) {
      (void)co_await notFound(w);
      co_return;
    }
    if (!trailingSlash) {
      co_await localRedirect(w, r, relativeReference(lastElement(requested)) + "/");
      co_return;
    }
    FileDescriptor index(::openat(file.get(), "index.html", kOpenFlags));
    struct stat indexInfo;
    if (index && ::fstat(index.get(), &indexInfo) == 0 && S_ISREG(indexInfo.st_mode)) {
      co_await serveContent(w, r, "index.html", index.get(), indexInfo);
      co_return;
    }
    co_await serveListing(w, r, fullPath, file.get(), info);
    co_return;
  }

  // Devices, FIFOs and sockets are not files to serve.
  if (!S_ISREG(info.st_mode)) {
    (void)co_await notFound(w);
    co_return;
  }
  const std::string_view fileName = lastElement(name);
  if (trailingSlash && !fileName.empty()) {
    co_await localRedirect(w, r, "../" + encodePath(fileName));
    co_return;
  }
  co_await serveContent(w, r, fileName, file.get(), info);
}

}  // namespace

Handler fileServer(std::string root, FileServerOptions options) {
  auto state = std::make_shared<const ServerState>(ServerState{std::move(root), options});
  // Each call's coroutine holds its own reference to the state, so it never depends on the
  // lifetime of this handler object. The writer and request belong to the connection loop and
  // outlive the call.
  return [state](ResponseWriter& w, Request& r) { return serveFile(state, w, r); };
}

}  // namespace tavo::http
