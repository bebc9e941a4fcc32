#include "http/multipart.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/request.hpp"
#include "support/run_task.hpp"

namespace tavo::http {
namespace {

// A body that hands out the given chunks one read at a time (a read never joins two chunks), then
// either the end or, when `failure` is set, that failure.
class ChunkedBody : public BodyReader {
 public:
  explicit ChunkedBody(std::vector<std::string> chunks, std::optional<std::string> failure = std::nullopt)
      : chunks_(std::move(chunks)), failure_(std::move(failure)) {}

  boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer buffer) override {
    while (index_ < chunks_.size() && offset_ == chunks_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == chunks_.size()) {
      if (failure_) co_return makeError(*failure_);
      co_return std::size_t{0};
    }
    const std::string& chunk = chunks_[index_];
    std::size_t count = std::min(buffer.size(), chunk.size() - offset_);
    std::memcpy(buffer.data(), chunk.data() + offset_, count);
    offset_ += count;
    ++reads_;
    co_return count;
  }

  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::string> chunks_;
  std::optional<std::string> failure_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
};

// A body made on the fly from literal pieces and runs of a repeating pattern, so large bodies are
// never held in memory.
class GeneratedBody : public BodyReader {
 public:
  struct Piece {
    std::string literal;
    std::uint64_t patternBytes = 0;  // used when literal is empty
  };

  explicit GeneratedBody(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  static char patternByte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

  boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer buffer) override {
    while (index_ < pieces_.size() && offset_ == pieceSize(pieces_[index_])) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == pieces_.size()) co_return std::size_t{0};
    const Piece& piece = pieces_[index_];
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), pieceSize(piece) - offset_));
    char* out = static_cast<char*>(buffer.data());
    for (std::size_t i = 0; i < count; ++i)
      out[i] = piece.literal.empty() ? patternByte(offset_ + i) : piece.literal[offset_ + i];
    offset_ += count;
    produced_ += count;
    co_return count;
  }

  std::uint64_t produced() const { return produced_; }

 private:
  static std::uint64_t pieceSize(const Piece& piece) {
    return piece.literal.empty() ? piece.patternBytes : piece.literal.size();
  }

  std::vector<Piece> pieces_;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t produced_ = 0;
};

using tavo::test::runTask;

constexpr std::string_view kContentType = "multipart/form-data; boundary=XyZ";

// Test bodies are written with "\n"; the wire has CRLF.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

Result<MultipartForm> parse(BodyReader& body, MultipartLimits limits = {}, std::string_view contentType = kContentType) {
  Request request;
  request.method = "POST";
  request.headers.set("Content-Type", contentType);
  request.body = &body;
  return runTask(readMultipartForm(request, limits));
}

Result<MultipartForm> parseChunks(std::vector<std::string> chunks, MultipartLimits limits = {}) {
  ChunkedBody body(std::move(chunks));
  return parse(body, limits);
}

std::string contentOf(const FileHeader& file) {
  auto stream = file.open();
  EXPECT_TRUE(stream);
  std::string out;
  char buffer[7];  // small, to cross read boundaries
  for (;;) {
    auto got = (*stream)->read(buffer);
    EXPECT_TRUE(got);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

// One line per value: "name=value" for fields, "name[filename]=content" for files.
std::string describe(const Result<MultipartForm>& form) {
  if (!form) return "error: " + form.error().message;
  std::string out;
  for (const auto& [name, values] : form->values)
    for (const auto& value : values) out += name + "=" + value + "\n";
  for (const auto& [name, files] : form->files)
    for (const auto& file : files) out += name + "[" + file.filename() + "]=" + contentOf(file) + "\n";
  return out;
}

// Descriptors of this process that point at multipart temporary files.
int openTempFiles() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    auto target = std::filesystem::read_symlink(entry.path(), ignored);
    if (target.string().find("tavo-multipart-") != std::string::npos) ++count;
  }
  return count;
}

struct BodyCase {
  const char* label;
  std::string body;
  std::string expected;  // describe() of the form, or "error: ..."
};

std::vector<BodyCase> bodyCases() {
  const std::string field = "Content-Disposition: form-data; name=";
  return {
      {"one field", crlf("--XyZ\n" + field + "\"a\"\n\n1\n--XyZ--\n"), "a=1\n"},
      {"fields in order, repeated names kept", crlf("--XyZ\n" + field + "\"b\"\n\n2\n--XyZ\n" + field + "\"a\"\n\nx\n--XyZ\n" + field + "\"b\"\n\n3\n--XyZ--\n"),
       "a=x\nb=2\nb=3\n"},
      {"empty value and empty header block", crlf("--XyZ\n" + field + "a\n\n\n--XyZ\n\nno name\n--XyZ--\n"), "a=\n"},
      {"preamble and epilogue", crlf("preamble --XyZ not at line start\n--XyZ\n" + field + "a\n\n1\n--XyZ--\nepilogue\n--XyZ\nignored"),
       "a=1\n"},
      {"close delimiter at the very end", crlf("--XyZ\n" + field + "a\n\n1\n") + "--XyZ--", "a=1\n"},
      {"transport padding after boundaries", crlf("--XyZ \t\n" + field + "a\n\n1\n--XyZ  \n" + field + "b\n\n2\n--XyZ--  \n"),
       "a=1\nb=2\n"},
      {"CRLF and boundary look-alikes inside a body",
       crlf("--XyZ\n" + field + "a\n\n") + "x\r\n\r\n--XyZX\r\n--XyZ-\r\n--Xy\r\r\n" + crlf("\n--XyZ--\n"),
       "a=x\r\n\r\n--XyZX\r\n--XyZ-\r\n--Xy\r\r\n\n"},
      {"body that is only CRLF", crlf("--XyZ\n" + field + "a\n\n\n\n--XyZ--\n"), "a=\r\n\n"},
      {"file part", crlf("--XyZ\n" + field + "\"file\"; filename=\"pic.png\"\nContent-Type: image/png\n\n\x89PNG\n--XyZ--\n"),
       "file[pic.png]=\x89PNG\n"},
      {"file part without content", crlf("--XyZ\n" + field + "\"file\"; filename=\"empty.txt\"\n\n\n--XyZ--\n"), "file[empty.txt]=\n"},
      {"part named file without a filename is a field",
       crlf("--XyZ\n" + field + "\"file\"\n\nA\n--XyZ\n" + field + "\"file\"; filename=\"\"\n\nB\n--XyZ--\n"), "file=A\nfile=B\n"},
      {"filenames: escapes, backslashes, slashes, tokens",
       crlf("--XyZ\n" + field + "f; filename=\"a\\\"b\\\\c.png\"\n\n1\n--XyZ\n" + field +
            "f; filename=\"C:\\pics\\a.png\"\n\n2\n--XyZ\n" + field + "f; filename=\"photos/2021/holiday.png\"\n\n3\n--XyZ\n" +
            field + "f; filename=plain.png\n\n4\n--XyZ\n" + field + "f; filename=\"a;b=c\"\n\n5\n--XyZ--\n"),
       "f[a\"b\\c.png]=1\nf[C:\\pics\\a.png]=2\nf[photos/2021/holiday.png]=3\nf[plain.png]=4\nf[a;b=c]=5\n"},
      {"filename* in UTF-8 wins over filename",
       crlf("--XyZ\n" + field + "f; filename=\"x.png\"; filename*=UTF-8''%E2%82%AC%20rates.png\n\n1\n--XyZ\n" + field +
            "g; filename=\"y.png\"; filename*=ISO-8859-1''%A3.png\n\n2\n--XyZ--\n"),
       "f[\xE2\x82\xAC rates.png]=1\ng[y.png]=2\n"},
      {"names and types without regard to letter case", crlf("--XyZ\ncontent-DISPOSITION: Form-Data; NAME=\"Mixed\"\n\n1\n--XyZ--\n"),
       "Mixed=1\n"},
      {"parts without form-data name are skipped",
       crlf("--XyZ\nContent-Type: text/plain\n\n1\n--XyZ\nContent-Disposition: attachment; name=\"a\"\n\n2\n--XyZ\n" + field +
            "\"\"\n\n3\n--XyZ\nContent-Disposition: form-data\n\n4\n--XyZ--\n"),
       ""},
      {"folded header line", crlf("--XyZ\nContent-Disposition: form-data;\n\tname=\"a\"\n\n1\n--XyZ--\n"), "a=1\n"},
      {"form without parts", crlf("--XyZ--\n"), ""},

      {"empty body", "", "error: multipart: unexpected end of body"},
      {"no boundary at all", "just some text", "error: multipart: unexpected end of body"},
      {"no close delimiter", crlf("--XyZ\n" + field + "a\n\n1\n"), "error: multipart: unexpected end of body"},
      {"body ends right after a boundary", crlf("--XyZ\n" + field + "a\n\n1\n") + "--XyZ", "error: multipart: unexpected end of body"},
      {"body ends inside a header block", crlf("--XyZ\n" + field + "a\n"), "error: multipart: unexpected end of body"},
      {"LF line ends", "--XyZ\n" + field + "a\n\n1\n--XyZ--\n", "error: multipart: malformed boundary line"},
      {"junk after a boundary", crlf("--XyZ x\n" + field + "a\n\n1\n--XyZ--\n"), "error: multipart: malformed boundary line"},
      {"CR without LF after a boundary", "--XyZ\rx" + crlf(field + "a\n\n1\n--XyZ--\n"), "error: multipart: malformed boundary line"},
      {"header line without a colon", crlf("--XyZ\nContent-Disposition form-data\n\n1\n--XyZ--\n"), "error: multipart: malformed part header"},
      {"header name with a space", crlf("--XyZ\nContent Disposition: form-data; name=a\n\n1\n--XyZ--\n"),
       "error: multipart: malformed part header"},
      {"bare LF inside a header block", crlf("--XyZ\n") + field + "a\nX: y" + crlf("\n\n1\n--XyZ--\n"), "error: multipart: malformed part header"},
      {"folded first header line", crlf("--XyZ\n " + field + "a\n\n1\n--XyZ--\n"), "error: multipart: malformed part header"},
      // 40 bytes of Content-Disposition line, 7 + n + 2 of padding line, 2 of blank line.
      {"header block of exactly 10 KiB", crlf("--XyZ\n" + field + "a\nX-Pad: " + std::string(10189, 'p') + "\n\n1\n--XyZ--\n"),
       "a=1\n"},
      {"header block over 10 KiB", crlf("--XyZ\n" + field + "a\nX-Pad: " + std::string(10190, 'p') + "\n\n1\n--XyZ--\n"),
       "error: multipart: part header too large"},
      {"unterminated quote", crlf("--XyZ\n" + field + "\"a\n\n1\n--XyZ--\n"), "error: multipart: malformed Content-Disposition"},
      {"one parameter twice", crlf("--XyZ\n" + field + "a; name=b\n\n1\n--XyZ--\n"), "error: multipart: malformed Content-Disposition"},
  };
}

TEST(MultipartForm, BodyTable) {
  for (const auto& row : bodyCases()) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(describe(parseChunks({row.body})), row.expected);
  }
}

// Every row again, with the body cut into two reads at every offset and into single bytes.
TEST(MultipartForm, BodyTableAtEverySplit) {
  for (const auto& row : bodyCases()) {
    SCOPED_TRACE(row.label);
    for (std::size_t cut = 0; cut <= row.body.size(); ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(describe(parseChunks({row.body.substr(0, cut), row.body.substr(cut)})), row.expected);
    }
    std::vector<std::string> bytes;
    for (char c : row.body) bytes.emplace_back(1, c);
    EXPECT_EQ(describe(parseChunks(bytes)), row.expected);
  }
}

TEST(MultipartForm, ContentTypeTable) {
  struct Case {
    std::string contentType;
    std::string expected;  // the boundary, or "error: ..."
  };
  const std::string notMultipart = "error: request Content-Type isn't multipart/form-data";
  const std::string noBoundary = "error: no multipart boundary param in Content-Type";
  const Case cases[] = {
      {"", notMultipart},
      {"text/plain; boundary=a", notMultipart},
      {"multipart/mixed; boundary=a", notMultipart},
      {"multipart/form-data-x; boundary=a", notMultipart},
      {"multipart/form-data; boundary", notMultipart},
      {"multipart/form-data; boundary=\"a", notMultipart},
      {"multipart/form-data", noBoundary},
      {"multipart/form-data; charset=utf-8", noBoundary},
      {"multipart/form-data; boundary=\"\"", noBoundary},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;charset=utf-8;boundary=----=_Part_1", "----=_Part_1"},
      {" multipart/form-data ; boundary = x ;", "x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'),
       "error: multipart: boundary param in Content-Type is longer than 70 bytes"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.contentType);
    auto boundary = multipartBoundary(row.contentType);
    EXPECT_EQ(boundary ? *boundary : "error: " + boundary.error().message, row.expected);
  }
  ChunkedBody body({crlf("--XyZ--\n")});
  EXPECT_EQ(describe(parse(body, {}, "text/plain")), notMultipart);
}

// The push parser on its own: the same events whether fed whole or a byte at a time.
TEST(MultipartParser, EventsDoNotDependOnFeeding) {
  const std::string body = crlf("pre\n--XyZ\nContent-Disposition: form-data; name=a\nX-Note:  spaced  \n\nline\n\n--XyZ\n\n\n--XyZ--\ntail");
  auto trace = [&](std::size_t step) {
    MultipartParser parser("XyZ");
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += step) {
      std::string_view input = std::string_view(body).substr(at, step);
      for (;;) {
        auto event = parser.next(input);
        if (!event) return out + "error";
        if (*event == MultipartParser::Event::NeedMore) break;
        switch (*event) {
          case MultipartParser::Event::PartBegin:
            out += "[";
            for (const auto& [name, value] : parser.headers()) out += name + "=" + value + ";";
            out += std::to_string(parser.headerBytes()) + "]";
            break;
          case MultipartParser::Event::PartData:
            out += parser.data();
            break;
          case MultipartParser::Event::PartEnd:
            out += "|";
            break;
          default:
            out += "done";
            return parser.finish() ? out : out + "error";
        }
      }
    }
    return out + "unfinished";
  };
  const std::string expected = "[Content-Disposition=form-data; name=a;X-Note=spaced;61]line\r\n|[2]|done";
  EXPECT_EQ(trace(body.size()), expected);
  EXPECT_EQ(trace(1), expected);
  EXPECT_EQ(trace(5), expected);
}

TEST(MultipartParser, FailureSticksAndEndIsChecked) {
  MultipartParser parser("XyZ");
  std::string_view input = "--XyZ\r\nbroken\r\n\r\n";
  auto event = parser.next(input);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message, "multipart: malformed part header");
  std::string_view more = "--XyZ--\r\n";
  EXPECT_EQ(parser.next(more).error().message, "multipart: malformed part header");
  EXPECT_EQ(parser.finish().error().message, "multipart: malformed part header");

  MultipartParser unfinished("XyZ");
  std::string_view start = "--XyZ\r\n";
  EXPECT_EQ(*unfinished.next(start), MultipartParser::Event::NeedMore);
  EXPECT_EQ(unfinished.finish().error().message, "multipart: unexpected end of body");
}

TEST(MultipartForm, BrokenConnectionAtEveryRead) {
  const std::string body = crlf("--XyZ\nContent-Disposition: form-data; name=a\n\n1\n--XyZ\n"
                                "Content-Disposition: form-data; name=f; filename=x\n\n22\n--XyZ--\n");
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < body.size(); at += 9) chunks.push_back(body.substr(at, 9));
  for (std::size_t kept = 0; kept <= chunks.size(); ++kept) {
    SCOPED_TRACE(kept);
    ChunkedBody broken(std::vector<std::string>(chunks.begin(), chunks.begin() + kept), "unexpected EOF");
    // The form is complete only once the last chunk, with the closing boundary, has arrived.
    EXPECT_EQ(describe(parse(broken)), kept == chunks.size() ? "a=1\nf[x]=22\n" : "error: unexpected EOF");
  }
}

TEST(MultipartForm, LeavesTheEpilogueUnread) {
  ChunkedBody body({crlf("--XyZ--\n"), "epilogue", "more"});
  EXPECT_EQ(describe(parse(body)), "");
  EXPECT_EQ(body.reads(), 1u);
}

// A body that never brings its closing boundary, or never ends its header block, fails at its end
// or at the header limit instead of waiting or growing.
TEST(MultipartForm, UnendingPartsFail) {
  GeneratedBody endlessFile({{crlf("--XyZ\nContent-Disposition: form-data; name=f; filename=x\n\n")}, {"", 3 << 20}});
  EXPECT_EQ(describe(parse(endlessFile, {.maxFileMemory = 1024})), "error: multipart: unexpected end of body");

  GeneratedBody endlessHeader({{crlf("--XyZ\nX-Long: ")}, {"", 64 << 20}});
  EXPECT_EQ(describe(parse(endlessHeader)), "error: multipart: part header too large");
  EXPECT_LT(endlessHeader.produced(), 1u << 20);

  GeneratedBody endlessField({{crlf("--XyZ\nContent-Disposition: form-data; name=a\n\n")}, {"", 64 << 20}});
  EXPECT_EQ(describe(parse(endlessField, {.maxFileMemory = 1024, .maxFieldMemory = 4096})),
            "error: multipart: message too large");
  EXPECT_LT(endlessField.produced(), 1u << 20);
}

std::string tinyParts(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=f" + std::to_string(i) + "\r\n\r\nv\r\n";
  return body + "--XyZ--\r\n";
}

TEST(MultipartForm, HundredThousandTinyParts) {
  const std::string body = tinyParts(100000);
  auto form = parseChunks({body});
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->values.size(), 100000u);
  EXPECT_EQ(form->values.get("f99999"), "v");
  // Each stored part costs memory beyond its bytes, and that is counted too.
  EXPECT_EQ(describe(parseChunks({body}, {.maxFileMemory = 0, .maxFieldMemory = 1 << 20})),
            "error: multipart: message too large");
}

std::string filePart(std::string_view name, std::string_view filename, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

std::string fieldPart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
}

TEST(MultipartForm, FilesBeyondTheMemoryBudgetGoToTemporaryFiles) {
  const std::string body = filePart("a", "a.bin", std::string(600, 'a')) + filePart("b", "b.bin", std::string(500, 'b')) +
                           filePart("c", "c.bin", std::string(300, 'c')) + filePart("d", "d.bin", "") + "--XyZ--\r\n";
  const int before = openTempFiles();
  std::unique_ptr<FileStream> survivor;
  {
    auto form = parseChunks({body.substr(0, 700), body.substr(700)}, {.maxFileMemory = 1000, .maxFieldMemory = 4000});
    ASSERT_TRUE(form) << form.error().message;
    struct Expected {
      const char* name;
      bool inMemory;
      std::string content;
    };
    const Expected files[] = {
        {"a", true, std::string(600, 'a')},   // 600 of 1000
        {"b", false, std::string(500, 'b')},  // would pass the 400 left: written whole to a file
        {"c", true, std::string(300, 'c')},   // fits in what is left
        {"d", true, ""},
    };
    for (const auto& file : files) {
      SCOPED_TRACE(file.name);
      const FileHeader* header = form->file(file.name);
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->inMemory(), file.inMemory);
      EXPECT_EQ(header->size(), file.content.size());
      EXPECT_EQ(contentOf(*header), file.content);
      EXPECT_EQ(header->headers().get("content-type"), "application/octet-stream");
    }
    EXPECT_EQ(openTempFiles(), before + 1);
    survivor = form->file("b")->open().value();
  }
  // The stream keeps its file until it is closed.
  EXPECT_EQ(openTempFiles(), before + 1);
  std::string head(5, '\0');
  EXPECT_EQ(survivor->read(head).value(), 5u);
  EXPECT_EQ(head, "bbbbb");
  survivor.reset();
  EXPECT_EQ(openTempFiles(), before);
}

// With the body's length declared, a file that the rest of the body could push past the budget
// goes to a temporary file from its first byte; one that surely fits stays in memory.
TEST(MultipartForm, DeclaredLengthSendsFilesThatMayNotFitStraightToTemporaryFiles) {
  const MultipartLimits limits{.maxFileMemory = 1000, .maxFieldMemory = 4000};
  const std::string small = filePart("a", "a.bin", std::string(500, 'a')) + filePart("b", "b.bin", std::string(300, 'b'));
  struct Case {
    const char* label;
    std::string body;
    bool declared;
    bool aInMemory;
    bool bInMemory;
  };
  const Case cases[] = {
      {"undeclared: both fit as they come", small + "--XyZ--\r\n", false, true, true},
      {"declared, the whole body fits", small + "--XyZ--\r\n", true, true, true},
      // what follows a could all be its content; b could only grow to less than the budget
      {"declared, an epilogue past the budget", small + "--XyZ--\r\n" + std::string(600, 'e'), true, false, true},
  };
  const int before = openTempFiles();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    ChunkedBody body({row.body.substr(0, 400), row.body.substr(400)});
    Request request;
    request.method = "POST";
    request.headers.set("Content-Type", kContentType);
    if (row.declared) request.contentLength = row.body.size();
    request.body = &body;
    auto form = runTask(readMultipartForm(request, limits));
    ASSERT_TRUE(form) << form.error().message;
    const FileHeader* a = form->file("a");
    const FileHeader* b = form->file("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->inMemory(), row.aInMemory);
    EXPECT_EQ(b->inMemory(), row.bInMemory);
    EXPECT_EQ(contentOf(*a), std::string(500, 'a'));
    EXPECT_EQ(contentOf(*b), std::string(300, 'b'));
  }
  EXPECT_EQ(openTempFiles(), before);
}

TEST(MultipartForm, TemporaryFilesGoWhenTheParseFails) {
  const int before = openTempFiles();
  ChunkedBody body({filePart("a", "a.bin", std::string(5000, 'a')), "--XyZ\r\nContent-Disposition: form-data; name=a"},
                   "unexpected EOF");
  EXPECT_EQ(describe(parse(body, {.maxFileMemory = 100})), "error: unexpected EOF");
  EXPECT_EQ(openTempFiles(), before);
}

// Points TMPDIR elsewhere for one test and puts it back.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const char* folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder, 1);
  }
  ~ScopedTempDir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(MultipartForm, TemporaryFileThatCannotBeCreated) {
  ScopedTempDir missing("/nonexistent-folder-for-multipart-test");
  const std::string body = filePart("a", "a.bin", std::string(200, 'a')) + "--XyZ--\r\n";
  EXPECT_EQ(describe(parseChunks({body}, {.maxFileMemory = 100})),
            "error: multipart: temporary file: create: No such file or directory");
  EXPECT_EQ(describe(parseChunks({body}, {.maxFileMemory = 200})), "a[a.bin]=" + std::string(200, 'a') + "\n");
}

TEST(MultipartForm, FieldsCountWithFileContentKeptInMemory) {
  const MultipartLimits limits{.maxFileMemory = 1000, .maxFieldMemory = 1000};
  struct Case {
    const char* label;
    std::string body;
    std::string expectedError;  // empty for success
  };
  const Case cases[] = {
      {"field within the budget", fieldPart("t", std::string(1500, 't')), ""},
      {"field beyond the budget", fieldPart("t", std::string(2100, 't')), "multipart: message too large"},
      {"fields beyond the budget together", fieldPart("t", std::string(900, 't')) + fieldPart("u", std::string(900, 'u')),
       "multipart: message too large"},
      {"field beside a file kept in memory", filePart("f", "f", std::string(900, 'f')) + fieldPart("t", std::string(900, 't')),
       "multipart: message too large"},
      {"field beside a file moved to disk", filePart("f", "f", std::string(1100, 'f')) + fieldPart("t", std::string(900, 't')),
       ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    auto form = parseChunks({row.body + "--XyZ--\r\n"}, limits);
    EXPECT_EQ(form ? "" : form.error().message, row.expectedError);
  }
}

// The real budget: a 32 MiB file stays in memory, after which nothing more fits; a 40 MiB file
// goes to disk. The body is generated while it is read.
TEST(MultipartForm, DefaultBudgetWithLargeFiles) {
  constexpr std::uint64_t kBudget = 33554432;
  constexpr std::uint64_t kLarge = 40u << 20;
  auto head = [](std::string_view name) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" + std::string(name) +
           ".bin\"\r\n\r\n";
  };
  GeneratedBody body({{head("exact")},
                      {"", kBudget},
                      {"\r\n" + head("one")},
                      {"x\r\n" + head("large")},
                      {"", kLarge},
                      {"\r\n--XyZ--\r\n"}});
  const int before = openTempFiles();
  {
    auto form = parse(body);
    ASSERT_TRUE(form) << form.error().message;
    const FileHeader* exact = form->file("exact");
    const FileHeader* one = form->file("one");
    const FileHeader* large = form->file("large");
    ASSERT_TRUE(exact && one && large);
    EXPECT_TRUE(exact->inMemory());
    EXPECT_EQ(exact->size(), kBudget);
    EXPECT_FALSE(one->inMemory());
    EXPECT_EQ(contentOf(*one), "x");
    EXPECT_FALSE(large->inMemory());
    ASSERT_EQ(large->size(), kLarge);
    EXPECT_EQ(openTempFiles(), before + 2);

    auto stream = large->open().value();
    std::vector<char> buffer(1 << 20);
    std::uint64_t offset = 0;
    std::uint64_t mismatches = 0;
    for (;;) {
      std::size_t got = stream->read(buffer).value();
      if (got == 0) break;
      for (std::size_t i = 0; i < got; ++i) mismatches += buffer[i] != GeneratedBody::patternByte(offset + i);
      offset += got;
    }
    EXPECT_EQ(offset, kLarge);
    EXPECT_EQ(mismatches, 0u);
  }
  EXPECT_EQ(openTempFiles(), before);
}

}  // namespace
}  // namespace tavo::http
