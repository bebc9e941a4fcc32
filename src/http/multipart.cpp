#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/assert.hpp>

#include "base/ascii.hpp"
#include "base/file_descriptor.hpp"
#include "base/system_call.hpp"
#include "base/utf8.hpp"
#include "http/field_syntax.hpp"
#include "http/request.hpp"
#include "http/request_target.hpp"

namespace tavo::http {
namespace {

constexpr std::size_t kMaxBoundaryBytes = 70;
// What a stored field or file costs beyond its bytes: map node, vector slot, string headers.
constexpr std::uint64_t kPartOverhead = 200;

// A header value of the form: token *( ";" name "=" ( token | quoted-string ) ), as Content-Type
// and Content-Disposition carry it. The token and parameter names are lower-cased.
struct ParameterizedValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const noexcept {
    for (const auto& [key, text] : params)
      if (key == name) return &text;
    return nullptr;
  }
};

// Reads a quoted string at the front of `text` (which starts with '"'), advancing past it.
// A backslash escapes only '"' and '\': other backslashes stay, since browsers send Windows paths
// in filenames without escaping them.
std::optional<std::string> takeQuotedString(std::string_view& text) {
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
    ++i;
  }
  return std::nullopt;
}

// An unquoted parameter value: anything up to white space or ";". Looser than a token because
// clients send boundaries such as ----=_Part_1 unquoted.
std::string_view takeBareValue(std::string_view& text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == ';' || c == '"' || c == 0x7f) break;
    ++i;
  }
  std::string_view value = text.substr(0, i);
  text.remove_prefix(i);
  return value;
}

// Reads `text` into `parsed` as far as it is well-formed; false when it is not, and `parsed` then
// holds what came before the fault (the value, when it could be read, and the parameters before).
bool readParameterized(std::string_view text, ParameterizedValue& parsed) {
  text = trimOws(text);
  std::size_t typeEnd = 0;
  while (typeEnd < text.size() && (isTokenChar(text[typeEnd]) || text[typeEnd] == '/')) ++typeEnd;
  if (typeEnd == 0) return false;
  parsed.value = ascii::lowered(text.substr(0, typeEnd));
  text = trimOws(text.substr(typeEnd));

  while (!text.empty()) {
    if (text.front() != ';') return false;
    text = trimOws(text.substr(1));
    if (text.empty()) break;            // a trailing ";"
    if (text.front() == ';') continue;  // an empty parameter
    std::size_t nameEnd = 0;
    while (nameEnd < text.size() && isTokenChar(text[nameEnd])) ++nameEnd;
    if (nameEnd == 0) return false;
    std::string name = ascii::lowered(text.substr(0, nameEnd));
    text = trimOws(text.substr(nameEnd));
    if (text.empty() || text.front() != '=') return false;
    text = trimOws(text.substr(1));
    std::string value;
    if (!text.empty() && text.front() == '"') {
      auto quoted = takeQuotedString(text);
      if (!quoted) return false;
      value = std::move(*quoted);
    } else {
      std::string_view bare = takeBareValue(text);
      if (bare.empty()) return false;
      value.assign(bare);
    }
    if (parsed.param(name)) return false;  // two values for one name: neither can be trusted
    parsed.params.emplace_back(std::move(name), std::move(value));
    text = trimOws(text);
  }
  return true;
}

std::optional<ParameterizedValue> parseParameterized(std::string_view text) {
  ParameterizedValue parsed;
  if (!readParameterized(text, parsed)) return std::nullopt;
  return parsed;
}

// A filename* value (RFC 5987: charset'language'percent-encoded), when it is UTF-8 or ASCII.
std::optional<std::string> decodeExtendedValue(std::string_view text) {
  std::size_t charsetEnd = text.find('\'');
  if (charsetEnd == std::string_view::npos) return std::nullopt;
  std::size_t languageEnd = text.find('\'', charsetEnd + 1);
  if (languageEnd == std::string_view::npos) return std::nullopt;
  std::string_view charset = text.substr(0, charsetEnd);
  if (!ascii::iequals(charset, "utf-8") && !ascii::iequals(charset, "us-ascii")) return std::nullopt;
  return percentDecode(text.substr(languageEnd + 1));
}

}  // namespace

Expected<std::string> multipartBoundary(std::string_view contentType) {
  auto parsed = parseParameterized(contentType);
  if (!parsed || parsed->value != "multipart/form-data")
    return makeError("request Content-Type isn't multipart/form-data");
  const std::string* boundary = parsed->param("boundary");
  if (!boundary || boundary->empty()) return makeError("no multipart boundary param in Content-Type");
  if (boundary->size() > kMaxBoundaryBytes)
    return makeError("multipart: boundary param in Content-Type is longer than 70 bytes");
  return *boundary;
}

// ---- MultipartParser ----

MultipartParser::MultipartParser(std::string_view boundary, std::size_t maxHeaderBytes)
    : delimiter_("\r\n--"), maxHeaderBytes_(maxHeaderBytes) {
  BOOST_ASSERT(!boundary.empty());
  delimiter_.append(boundary);
  // Room for a whole header block, and for a delimiter with the bytes that decide it.
  windowSize_ = std::max<std::size_t>(65536, maxHeaderBytes_ + delimiter_.size() + 4);
  window_ = std::make_unique_for_overwrite<char[]>(windowSize_);
  // The first delimiter may open the body without the CRLF before it: start as if one was seen.
  window_[0] = '\r';
  window_[1] = '\n';
  end_ = 2;
}

std::string_view MultipartParser::available() const noexcept {
  return std::string_view(window_.get() + begin_, end_ - begin_);
}

void MultipartParser::refill(std::string_view& input) {
  if (begin_ > 0) {
    std::memmove(window_.get(), window_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t count = std::min(input.size(), windowSize_ - end_);
  BOOST_ASSERT(count > 0);  // every state asks for more only while the window has room
  std::memcpy(window_.get() + end_, input.data(), count);
  end_ += count;
  input.remove_prefix(count);
}

Expected<MultipartParser::Event> MultipartParser::next(std::string_view& input) {
  data_ = {};
  if (state_ == State::Failed) return failure_;
  if (state_ == State::Done) {
    input = {};
    return Event::Done;
  }
  for (;;) {
    auto event = step();
    if (!event) {
      failure_ = event.error();
      state_ = State::Failed;
      return event;
    }
    if (*event != Event::NeedMore) return event;
    if (input.empty()) return Event::NeedMore;
    refill(input);
  }
}

Expected<void> MultipartParser::finish() const {
  if (state_ == State::Done) return {};
  if (state_ == State::Failed) return failure_;
  return makeError("multipart: unexpected end of body");
}

Expected<MultipartParser::Event> MultipartParser::step() {
  switch (state_) {
    case State::Preamble:
    case State::Body: return scanForDelimiter();
    case State::BoundaryLine: return readBoundaryLine();
    case State::HeaderBlock: return readHeaderBlock();
    case State::Done: return Event::Done;
    case State::Failed: break;
  }
  return failure_;
}

MultipartParser::Delimiter MultipartParser::classifyDelimiter(std::string_view bytes) const noexcept {
  const std::size_t after = delimiter_.size();
  if (bytes.size() <= after) return Delimiter::NeedMore;
  char c = bytes[after];
  if (c == '-') {
    if (bytes.size() <= after + 1) return Delimiter::NeedMore;
    return bytes[after + 1] == '-' ? Delimiter::Close : Delimiter::No;
  }
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return Delimiter::Open;
  return Delimiter::No;
}

Expected<MultipartParser::Event> MultipartParser::scanForDelimiter() {
  const bool inBody = state_ == State::Body;
  std::size_t searchFrom = 0;
  for (;;) {
    std::string_view bytes = available();
    std::size_t at = bytes.find(delimiter_, searchFrom);
    // Without a delimiter, keep back a tail that may be the start of one.
    std::size_t contentEnd = at != std::string_view::npos
                                 ? at
                                 : std::max(searchFrom, bytes.size() - std::min(bytes.size(), delimiter_.size() - 1));
    if (contentEnd > 0) {
      begin_ += contentEnd;
      searchFrom = 0;
      if (inBody) {
        data_ = bytes.substr(0, contentEnd);
        return Event::PartData;
      }
      continue;  // preamble: dropped
    }
    if (at == std::string_view::npos) return Event::NeedMore;

    switch (classifyDelimiter(bytes)) {
      case Delimiter::NeedMore: return Event::NeedMore;
      case Delimiter::No:
        searchFrom = 1;  // "--boundary" followed by other bytes is content
        continue;
      case Delimiter::Open:
        begin_ += delimiter_.size();
        state_ = State::BoundaryLine;
        if (inBody) return Event::PartEnd;
        return step();
      case Delimiter::Close:
        begin_ = end_ = 0;
        state_ = State::Done;
        return inBody ? Event::PartEnd : Event::Done;
    }
  }
}

Expected<MultipartParser::Event> MultipartParser::readBoundaryLine() {
  std::string_view bytes = available();
  std::size_t padding = 0;
  while (padding < bytes.size() && isOws(bytes[padding])) ++padding;
  begin_ += padding;
  bytes.remove_prefix(padding);
  if (bytes.empty()) return Event::NeedMore;
  if (bytes[0] != '\r') return makeError("multipart: malformed boundary line");
  if (bytes.size() < 2) return Event::NeedMore;
  if (bytes[1] != '\n') return makeError("multipart: malformed boundary line");
  begin_ += 2;
  state_ = State::HeaderBlock;
  headerScanFrom_ = 0;
  return step();
}

Expected<MultipartParser::Event> MultipartParser::readHeaderBlock() {
  std::string_view bytes = available();
  std::size_t blockSize;
  if (bytes.starts_with("\r\n")) {
    blockSize = 2;
  } else {
    std::size_t end = bytes.find("\r\n\r\n", headerScanFrom_);
    if (end == std::string_view::npos) {
      // The block is longer than what is here, and already too long once this reaches the limit.
      if (bytes.size() >= maxHeaderBytes_) return makeError("multipart: part header too large");
      headerScanFrom_ = bytes.size() - std::min<std::size_t>(bytes.size(), 3);  // not again from the start
      return Event::NeedMore;
    }
    blockSize = end + 4;
  }
  if (blockSize > maxHeaderBytes_) return makeError("multipart: part header too large");
  auto parsed = parseHeaderLines(bytes.substr(0, blockSize - 2));
  if (!parsed) return parsed.error();
  headerBytes_ = blockSize;
  begin_ += blockSize;
  state_ = State::Body;
  return Event::PartBegin;
}

Expected<void> MultipartParser::parseHeaderLines(std::string_view block) {
  headers_.clear();
  std::vector<Headers::Field> fields;
  while (!block.empty()) {
    std::size_t lineEnd = block.find("\r\n");
    std::string_view line = block.substr(0, lineEnd);
    block.remove_prefix(lineEnd + 2);  // every line of the block ends in CRLF
    if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }))
      return makeError("multipart: malformed part header");
    if (isOws(line.front())) {
      // An obsolete folded line continues the field before it.
      if (fields.empty()) return makeError("multipart: malformed part header");
      std::string& value = fields.back().second;
      std::string_view more = trimOws(line);
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return makeError("multipart: malformed part header");
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return makeError("multipart: malformed part header");
    fields.emplace_back(std::string(name), std::string(trimOws(line.substr(colon + 1))));
  }
  for (auto& [name, value] : fields) headers_.add(name, value);
  return {};
}

// ---- file content ----

class FileContent {
 public:
  virtual ~FileContent() = default;
  virtual std::uint64_t size() const noexcept = 0;
  virtual bool inMemory() const noexcept = 0;
  virtual Expected<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer) const = 0;
};

namespace {

// File content in memory as a list of blocks: growing it never copies what is already there,
// and only the last block can have room to spare, which seal() gives back.
class MemoryContent final : public FileContent {
 public:
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        // Small files get a block of their size; larger ones grow by up to 64 KiB at a time.
        std::size_t capacity = std::max<std::size_t>(bytes.size(), std::min<std::uint64_t>(kBlockBytes, size_));
        starts_.push_back(size_);
        blocks_.emplace_back().reserve(capacity);
      }
      std::string& block = blocks_.back();
      std::size_t taken = std::min(bytes.size(), block.capacity() - block.size());
      block.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      size_ += taken;
    }
  }

  const std::vector<std::string>& blocks() const noexcept { return blocks_; }

  void seal() {
    if (!blocks_.empty()) blocks_.back().shrink_to_fit();
  }

  std::uint64_t size() const noexcept override { return size_; }
  bool inMemory() const noexcept override { return true; }
  Expected<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer) const override {
    if (offset >= size_) return std::size_t{0};
    std::size_t index = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                                 starts_.begin()) -
                        1;
    const std::string& block = blocks_[index];
    std::size_t within = static_cast<std::size_t>(offset - starts_[index]);
    std::size_t count = std::min(buffer.size(), block.size() - within);
    std::memcpy(buffer.data(), block.data() + within, count);
    return count;
  }

 private:
  static constexpr std::uint64_t kBlockBytes = 65536;

  std::vector<std::string> blocks_;
  std::vector<std::uint64_t> starts_;  // offset of each block's first byte
  std::uint64_t size_ = 0;
};

// A temporary file known only by its descriptor: its name is removed right after creation, so it
// cannot be left behind, whatever happens to the process.
class TempFileContent final : public FileContent {
 public:
  static Expected<std::unique_ptr<TempFileContent>> create() {
    const char* folder = std::getenv("TMPDIR");
    std::string path = (folder && *folder) ? folder : "/tmp";
    path += "/tavo-multipart-XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    // The folder stays out of the message, which may reach the client.
    if (fd < 0) return makeError("multipart: temporary file: create: " + systemMessage(errno));
    ::unlink(path.c_str());
    return std::unique_ptr<TempFileContent>(new TempFileContent(fd));
  }

  TempFileContent(const TempFileContent&) = delete;
  TempFileContent& operator=(const TempFileContent&) = delete;
  ~TempFileContent() override { ::close(fd_); }

  Expected<void> append(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = retryOnInterrupt([&] { return ::write(fd_, bytes.data(), bytes.size()); });
      if (written < 0) return makeError("multipart: temporary file: write: " + systemMessage(errno));
      bytes.remove_prefix(static_cast<std::size_t>(written));
      size_ += static_cast<std::uint64_t>(written);
    }
    return {};
  }

  std::uint64_t size() const noexcept override { return size_; }
  bool inMemory() const noexcept override { return false; }
  Expected<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer) const override {
    if (offset >= size_) return std::size_t{0};
    ssize_t got = retryOnInterrupt([&] {
      return ::pread(fd_, buffer.data(), std::min<std::uint64_t>(buffer.size(), size_ - offset),
                     static_cast<off_t>(offset));
    });
    if (got < 0) return makeError("multipart: temporary file: read: " + systemMessage(errno));
    return static_cast<std::size_t>(got);
  }

 private:
  explicit TempFileContent(int fd) noexcept : fd_(fd) {}

  int fd_;
  std::uint64_t size_ = 0;
};

// Reads with its own offset, so streams over one content never disturb each other.
class ContentStream final : public FileStream {
 public:
  explicit ContentStream(std::shared_ptr<const FileContent> content) : content_(std::move(content)) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    auto got = content_->readAt(offset_, buffer);
    if (got) offset_ += *got;
    return got;
  }

 private:
  std::shared_ptr<const FileContent> content_;
  std::uint64_t offset_ = 0;
};

// Appends to `text` without letting it grow past `limit` bytes, its capacity included; false when
// the bytes do not fit.
bool appendWithin(std::string& text, std::string_view bytes, std::uint64_t limit) {
  std::uint64_t needed = text.size() + bytes.size();
  if (needed > limit) return false;
  if (needed > text.capacity())
    text.reserve(static_cast<std::size_t>(std::min(limit, std::max<std::uint64_t>(needed, 2 * text.capacity()))));
  text.append(bytes);
  return true;
}

// Builds the form from parser events. Every part is counted against the budget, content bytes plus
// a fixed cost per part, whether it is kept or not; only the parts `keep` names are stored.
// What is stored in memory is never more than what is counted, so memory stays within the budget.
class FormBuilder {
 public:
  FormBuilder(const MultipartLimits& limits, MultipartKeep keep)
      : keep_(std::move(keep)),
        partsLeft_(limits.maxParts),
        memoryLeft_(limits.maxFileMemory + limits.maxFieldMemory),
        fileMemoryLeft_(limits.maxFileMemory) {}

  // `bound`: at most how many bytes the part's content can have, when the body's length is known.
  Expected<void> beginPart(const Headers& headers, std::size_t headerBytes, std::optional<std::uint64_t> bound) {
    kind_ = Kind::Skipped;
    stored_ = false;
    size_ = 0;
    if (partsLeft_ == 0) return makeError("multipart: too many parts");
    --partsLeft_;
    const std::string* disposition = headers.find("Content-Disposition");
    if (!disposition) return {};
    ParameterizedValue parsed;
    if (!readParameterized(*disposition, parsed)) {
      if (couldKeep(parsed)) return makeError("multipart: malformed Content-Disposition");
      return {};  // a part the form would drop anyway
    }
    const std::string* name = parsed.param("name");
    if (parsed.value != "form-data" || !name || name->empty()) return {};

    std::string filename;
    if (const std::string* extended = parsed.param("filename*")) filename = decodeExtendedValue(*extended).value_or("");
    if (filename.empty())
      if (const std::string* plain = parsed.param("filename")) filename = *plain;

    auto charged = charge(name->size() + kPartOverhead);
    if (!charged) return charged;
    if (filename.empty()) {
      kind_ = Kind::Field;
      stored_ = keep_.fields;
      if (stored_) {
        name_ = *name;
        field_ = std::string();
      }
      return {};
    }
    charged = charge(headerBytes + kPartOverhead);
    if (!charged) return charged;
    kind_ = Kind::File;
    stored_ = keepsFile(*name);
    if (!stored_) return {};
    // The name becomes text elsewhere (a record, a log line); a byte string that is no text is
    // refused here, before any of the content is read.
    if (!utf8::isValid(filename)) return makeError("multipart: file name is not valid UTF-8");
    if (filename.find('\0') != std::string::npos) return makeError("multipart: file name holds a NUL byte");
    keptFile_ = true;
    name_ = *name;
    filename_ = std::move(filename);
    headers_ = headers;
    spill_.reset();
    memory_.reset();
    if (bound && *bound > std::min(memoryLeft_, fileMemoryLeft_)) {
      // It may not fit. Large uploads are the usual reason, and one that only turned out too
      // large at the end of the budget would have held all of it in memory by then.
      auto created = TempFileContent::create();
      if (!created) return created.error();
      spill_ = std::move(*created);
    } else {
      memory_ = std::make_shared<MemoryContent>();
    }
    return {};
  }

  Expected<void> partData(std::string_view bytes) {
    switch (kind_) {
      case Kind::Skipped: return {};
      case Kind::Field:
        if (stored_) {
          if (!appendWithin(field_, bytes, memoryLeft_)) return makeError("multipart: message too large");
          return {};
        }
        size_ += bytes.size();
        if (size_ > memoryLeft_) return makeError("multipart: message too large");
        return {};
      case Kind::File:
        size_ += bytes.size();
        if (!stored_) return {};
        if (spill_) return spill_->append(bytes);
        if (memory_->size() + bytes.size() <= std::min(memoryLeft_, fileMemoryLeft_)) {
          memory_->append(bytes);
          return {};
        }
        return moveToTempFile(bytes);
    }
    return {};
  }

  Expected<void> endPart() {
    switch (kind_) {
      case Kind::Skipped: break;
      case Kind::Field:
        if (!stored_) {
          memoryLeft_ -= size_;
          break;
        }
        memoryLeft_ -= field_.size();
        if (field_.capacity() - field_.size() > field_.size() / 8) field_.shrink_to_fit();
        form_.values.add(std::move(name_), std::move(field_));
        break;
      case Kind::File: {
        // Content within what is left of the file budget counts as kept in memory, against the
        // whole budget too, wherever its bytes went: a part that went to a temporary file early,
        // or was dropped, counts the same as one in memory. Beyond the file budget it counts
        // nothing, as a temporary file would take it.
        if (size_ <= fileMemoryLeft_) {
          auto charged = charge(size_);
          if (!charged) return charged;
          fileMemoryLeft_ -= size_;
        }
        if (!stored_) break;
        std::shared_ptr<const FileContent> content;
        if (spill_) {
          content = std::move(spill_);
        } else {
          memory_->seal();
          content = std::move(memory_);
        }
        form_.files[name_].emplace_back(std::move(filename_), std::move(headers_), std::move(content));
        break;
      }
    }
    kind_ = Kind::Skipped;
    return {};
  }

  MultipartForm take() { return std::move(form_); }

 private:
  enum class Kind { Skipped, Field, File };

  Expected<void> charge(std::uint64_t bytes) {
    if (bytes > memoryLeft_) return makeError("multipart: message too large");
    memoryLeft_ -= bytes;
    return {};
  }

  bool keepsFile(std::string_view name) const noexcept {
    switch (keep_.files) {
      case MultipartKeep::Files::All: return true;
      case MultipartKeep::Files::None: return false;
      case MultipartKeep::Files::FirstNamed: return !keptFile_ && name == keep_.fileName;
    }
    return false;
  }

  // Whether a part whose Content-Disposition is malformed (`parsed` holding what could be read of
  // it) might have been one the form keeps: only such a part can fail the form for it.
  bool couldKeep(const ParameterizedValue& parsed) const noexcept {
    if (keep_.fields || keep_.files == MultipartKeep::Files::All) return true;
    if (keep_.files == MultipartKeep::Files::None) return false;
    const std::string* name = parsed.param("name");
    return !keptFile_ && parsed.value == "form-data" && name && *name == keep_.fileName;
  }

  // The whole part goes to the file, what was kept in memory first.
  Expected<void> moveToTempFile(std::string_view bytes) {
    auto created = TempFileContent::create();
    if (!created) return created.error();
    spill_ = std::move(*created);
    for (const std::string& block : memory_->blocks()) {
      auto written = spill_->append(block);
      if (!written) return written;
    }
    memory_.reset();
    return spill_->append(bytes);
  }

  MultipartKeep keep_;
  MultipartForm form_;
  std::size_t partsLeft_;
  std::uint64_t memoryLeft_;      // for everything counted as kept in memory
  std::uint64_t fileMemoryLeft_;  // for file content counted as kept in memory
  bool keptFile_ = false;         // a file part of Files::FirstNamed was found
  Kind kind_ = Kind::Skipped;
  bool stored_ = false;     // the current part is kept, not only counted
  std::uint64_t size_ = 0;  // content bytes of the current part so far
  std::string name_;
  std::string field_;
  std::string filename_;
  Headers headers_;
  std::shared_ptr<MemoryContent> memory_;
  std::unique_ptr<TempFileContent> spill_;
};

// Hands the parser's events for `input` to the builder; true once the form is complete.
// `unread`: the body's bytes after `input`, when its length is known.
Expected<bool> feed(MultipartParser& parser, FormBuilder& builder, std::string_view input,
                    std::optional<std::uint64_t> unread) {
  for (;;) {
    auto event = parser.next(input);
    if (!event) return event.error();
    Expected<void> handled;
    switch (*event) {
      case MultipartParser::Event::NeedMore: return false;
      case MultipartParser::Event::PartBegin:
        handled = builder.beginPart(parser.headers(), parser.headerBytes(),
                                    unread ? std::optional(*unread + input.size() + parser.buffered()) : std::nullopt);
        break;
      case MultipartParser::Event::PartData: handled = builder.partData(parser.data()); break;
      case MultipartParser::Event::PartEnd: handled = builder.endPart(); break;
      case MultipartParser::Event::Done: return true;
    }
    if (!handled) return handled.error();
  }
}

}  // namespace

// ---- FileHeader, MultipartForm ----

FileHeader::FileHeader(std::string filename, Headers headers, std::shared_ptr<const FileContent> content)
    : filename_(std::move(filename)), headers_(std::move(headers)), content_(std::move(content)) {}

std::uint64_t FileHeader::size() const noexcept { return content_->size(); }

bool FileHeader::inMemory() const noexcept { return content_->inMemory(); }

Expected<std::unique_ptr<FileStream>> FileHeader::open() const {
  return std::unique_ptr<FileStream>(std::make_unique<ContentStream>(content_));
}

const FileHeader* MultipartForm::file(std::string_view name) const noexcept {
  auto it = files.find(name);
  if (it == files.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

boost::asio::awaitable<Expected<MultipartForm>> readMultipartForm(Request& request, MultipartLimits limits,
                                                                  MultipartKeep keep) {
  auto boundary = multipartBoundary(request.headers.get("Content-Type"));
  if (!boundary) co_return boundary.error();
  BOOST_ASSERT(request.body != nullptr);

  MultipartParser parser(*boundary, limits.maxPartHeaderBytes);
  FormBuilder builder(limits, std::move(keep));
  const std::size_t readSize = std::max<std::size_t>(limits.readSize, 1);
  auto chunk = std::make_unique_for_overwrite<char[]>(readSize);
  std::optional<std::uint64_t> unread = request.contentLength;
  for (;;) {
    auto got = co_await request.body->read(boost::asio::buffer(chunk.get(), readSize));
    if (!got) co_return got.error();
    if (unread) *unread -= std::min<std::uint64_t>(*unread, *got);
    if (*got == 0) {
      auto finished = parser.finish();
      if (!finished) co_return finished.error();
      co_return builder.take();
    }
    auto complete = feed(parser, builder, std::string_view(chunk.get(), *got), unread);
    if (!complete) co_return complete.error();
    // The epilogue is left unread, for the connection loop to drain.
    if (*complete) co_return builder.take();
  }
}

}  // namespace tavo::http
