#pragma once
// multipart/form-data request bodies (RFC 7578 framing over RFC 2046), read as a stream.
//
// Two layers: MultipartParser, a push parser that turns body bytes into part events and never
// holds more than one part header block and a boundary's length of body bytes; and
// readMultipartForm, which reads a whole form from a request within a memory budget, moving large
// files to temporary files.
//
// Framing is strict: boundary lines and header lines end in CRLF. A body with bare LF line ends
// fails with "multipart: malformed boundary line".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/form.hpp"
#include "http/headers.hpp"

namespace tavo::http {

struct Request;

// The boundary parameter of a Content-Type value whose media type is multipart/form-data.
// Fails with "request Content-Type isn't multipart/form-data" (empty, unparsable or another type),
// "no multipart boundary param in Content-Type" (absent or empty), or
// "multipart: boundary param in Content-Type is longer than 70 bytes".
Expected<std::string> multipartBoundary(std::string_view contentType);

// Push parser for a multipart body: feed it bytes, take events one at a time. Bytes before the
// first boundary (preamble) and after the closing one (epilogue) are ignored. A delimiter line is
// CRLF "--" boundary, then optional spaces or tabs, then CRLF; "--" instead of the padding closes
// the body. "--" boundary followed by any other byte is body content.
// Not thread-safe; one parser per body.
class MultipartParser {
 public:
  enum class Event {
    NeedMore,   // all of the input was taken: feed more, or call finish() once the body has ended
    PartBegin,  // headers() holds the new part's header fields
    PartData,   // data() holds the next bytes of the current part's body
    PartEnd,    // the current part's body is complete
    Done,       // the closing boundary was seen; further input is ignored
  };

  // Precondition: boundary is not empty. maxHeaderBytes bounds one part's header block, the blank
  // line that ends it included; a larger block fails with "multipart: part header too large".
  explicit MultipartParser(std::string_view boundary, std::size_t maxHeaderBytes = 10240);

  // Takes bytes from the front of `input`, advancing it, up to the next event. Bytes it must see
  // more of before deciding are kept inside, so every byte given is taken exactly once. After a
  // failure, every further call fails with the same message.
  Expected<Event> next(std::string_view& input);
  // Once the body has ended: succeeds when the closing boundary was seen, else fails with
  // "multipart: unexpected end of body" (or the failure already met).
  Expected<void> finish() const;

  // The current part's header fields, from PartBegin until the next PartBegin.
  const Headers& headers() const noexcept { return headers_; }
  // Size of the current part's header block in bytes.
  std::size_t headerBytes() const noexcept { return headerBytes_; }
  // The bytes of the last PartData event; valid until the next call of next().
  std::string_view data() const noexcept { return data_; }
  // Bytes taken from the input that no event has passed on yet.
  std::size_t buffered() const noexcept { return end_ - begin_; }

 private:
  enum class State { Preamble, BoundaryLine, HeaderBlock, Body, Done, Failed };
  enum class Delimiter { NeedMore, No, Open, Close };

  Expected<Event> step();
  Expected<Event> scanForDelimiter();
  Expected<Event> readBoundaryLine();
  Expected<Event> readHeaderBlock();
  Expected<void> parseHeaderLines(std::string_view block);
  Delimiter classifyDelimiter(std::string_view bytes) const noexcept;
  void refill(std::string_view& input);
  std::string_view available() const noexcept;

  std::string delimiter_;  // CRLF "--" boundary
  std::size_t maxHeaderBytes_;
  std::unique_ptr<char[]> window_;  // bytes taken but not yet passed on: [begin_, end_)
  std::size_t windowSize_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  State state_ = State::Preamble;
  Headers headers_;
  std::size_t headerBytes_ = 0;
  std::size_t headerScanFrom_ = 0;  // where the search for the end of the header block resumes
  std::string_view data_;
  Error failure_;
};

// A readable stream over one uploaded file's content, from its start. Owns what it reads, so it
// may outlive the form it came from. Not thread-safe.
class FileStream {
 public:
  virtual ~FileStream() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the content. Synchronous: the content is
  // in memory or in a regular file.
  virtual Expected<std::size_t> read(std::span<char> buffer) = 0;
};

// Where a file part's bytes are kept (memory or a temporary file); defined by the reader.
class FileContent;

// One file part of a form: a part whose Content-Disposition has a non-empty filename.
// Copies share the content. Safe to read from several threads; open() gives each its own stream.
class FileHeader {
 public:
  FileHeader(std::string filename, Headers headers, std::shared_ptr<const FileContent> content);

  // The filename parameter as the client sent it, unquoted (a filename* in UTF-8 takes its
  // place when present); never empty. Not reduced to a base name.
  const std::string& filename() const noexcept { return filename_; }
  // The part's header fields, its Content-Type among them.
  const Headers& headers() const noexcept { return headers_; }
  std::uint64_t size() const noexcept;
  // False when the content was moved to a temporary file.
  bool inMemory() const noexcept;
  // A new stream over the content; the caller owns and closes it.
  Expected<std::unique_ptr<FileStream>> open() const;

 private:
  std::string filename_;
  Headers headers_;
  std::shared_ptr<const FileContent> content_;
};

struct MultipartForm {
  // Parts without a filename, by name; a part named "file" without a filename is one of these.
  FormValues values;
  // File parts by name, in the order sent.
  std::map<std::string, std::vector<FileHeader>, std::less<>> files;

  // The first file part of that name, or nullptr.
  const FileHeader* file(std::string_view name) const noexcept;
};

struct MultipartLimits {
  // File content kept in memory, all file parts together. A file part that would pass what
  // remains of this goes, whole, to a temporary file.
  std::uint64_t maxFileMemory = 33554432;
  // Added to maxFileMemory, the budget for all that is kept in memory: fields, the content of the
  // file parts that maxFileMemory keeps in memory, and a fixed cost per part. A form that needs
  // more fails with "multipart: message too large", also when the file part that takes it past
  // the budget is one that maxFileMemory alone would keep in memory. A file part that passes
  // maxFileMemory never does: it goes to a temporary file and counts no more.
  //
  // Where the bytes physically are is decided apart from this counting, so that memory stays
  // within the budget at every moment: a file part that would pass what is left of either budget
  // is moved to a temporary file as it grows; when the request declares its length, so is a part
  // that the rest of the body could make pass it, from its first byte, so that memory is never
  // filled only to be copied out.
  std::uint64_t maxFieldMemory = 10485760;
  std::size_t maxPartHeaderBytes = 10240;
  std::size_t readSize = 65536;  // bytes asked of the body per read
  // Parts of any kind, skipped ones too; one more fails with "multipart: too many parts".
  std::size_t maxParts = 1000;
};

// Which parts a form keeps. A part that it does not keep is still read and counted against the
// budget of MultipartLimits exactly as a kept one, then dropped: what is kept changes what the
// form holds and how many temporary files it needs, not whether it is read successfully (apart
// from the Content-Disposition rule below).
struct MultipartKeep {
  enum class Files {
    All,         // every file part
    None,        // no file part
    FirstNamed,  // only the first file part whose name is `fileName`
  };
  bool fields = true;
  Files files = Files::All;
  std::string fileName;

  // Every field and every file part.
  static MultipartKeep everything() { return {}; }
  // The fields, no file part.
  static MultipartKeep fieldsOnly() { return {true, Files::None, {}}; }
  // No field, and of the file parts only the first one named `name`.
  static MultipartKeep firstFile(std::string name) { return {false, Files::FirstNamed, std::move(name)}; }
};

// Reads the request's body as a multipart/form-data form, keeping the parts that `keep` names.
// The body has no limit of its own; only what is kept in memory, and the number of parts, are
// bounded. Temporary files are created in TMPDIR (else /tmp) and unlinked at once, so they vanish
// when the last FileHeader or FileStream using them goes, on every path. Parts without a name, or
// whose Content-Disposition type is not form-data, are skipped.
//
// A Content-Disposition that cannot be read fails the form ("multipart: malformed
// Content-Disposition") only when its part could be one the form keeps: any part when fields or
// all files are kept; with Files::FirstNamed alone, a part whose disposition, as far as it can be
// read, is form-data with that name, before such a file part was found. Any other such part is
// skipped. The file name of a kept file part must be well-formed UTF-8 without a NUL byte, or the
// form fails with "multipart: file name is not valid UTF-8" or "multipart: file name holds a NUL
// byte" as soon as the part's header block is read.
//
// Other failures: the two Content-Type texts of multipartBoundary; the parser's texts;
// "multipart: message too large"; "multipart: too many parts"; a temporary file that cannot be
// created or written ("multipart: temporary file: ..."); the body reader's own message (such as
// "unexpected EOF") when the connection breaks.
// `request` is owned by the connection loop and outlives the handler that awaits this.
boost::asio::awaitable<Expected<MultipartForm>> readMultipartForm(Request& request, MultipartLimits limits = {},
                                                                  MultipartKeep keep = MultipartKeep::everything());

}  // namespace tavo::http
