/*
 * Tests the reading of multipart/form-data bodies, both through readMultipartForm on a whole
 * request and through the push parser fed by hand. In-memory body readers play the connection:
 * they decide where reads are cut, when a failure comes, and how much was asked for. Small
 * builders write the parts, and describe() flattens a parsed form or its error into one string
 * that tables can compare. Temporary files are watched by counting this process's open
 * descriptors, taken before a parse and compared during and after it. Many tests rest on exact
 * byte counts against the memory limits, so changing the text a builder writes can move a case
 * across a limit.
 */
#include "http/multipart.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

  boost::asio::awaitable<Expected<std::size_t>> read(boost::asio::mutable_buffer buffer) override {
    // A loop rather than a single test, because chunks may be empty: a body cut at offset 0
    // arrives as "" and the rest. Returning 0 for the empty chunk would look like the end of the
    // body.
    while (index_ < chunks_.size() && offset_ == chunks_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == chunks_.size()) {
      // The index stays at the end, so a further read reports the same failure again.
      if (failure_) co_return makeError(*failure_);
      co_return std::size_t{0};
    }
    const std::string& chunk = chunks_[index_];
    // A chunk larger than the buffer is spread over several reads: 256 bytes into a buffer of 100
    // come as 100, 100 and 56.
    std::size_t count = std::min(buffer.size(), chunk.size() - offset_);
    std::memcpy(buffer.data(), chunk.data() + offset_, count);
    offset_ += count;
    // Reads that report the end or the failure are not counted, so reads() tells how many
    // deliveries of bytes the parse asked for.
    ++reads_;
    co_return count;
  }

  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::string> chunks_;
  std::optional<std::string> failure_;
  // index_ is the chunk being handed out and offset_ how much of it has gone already. offset_
  // never passes the chunk's size, which keeps the subtraction in read() from wrapping.
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
};

// A body made on the fly from literal pieces and runs of a repeating pattern, so large bodies are
// never held in memory.
class GeneratedBody : public BodyReader {
 public:
  // A literal that isn't empty takes precedence and patternBytes is then ignored. A piece with an
  // empty literal and 0 pattern bytes has size 0 and is passed over, so a table row can switch a
  // run off without changing the list.
  struct Piece {
    std::string literal;
    std::uint64_t patternBytes = 0;  // used when literal is empty
  };

  explicit GeneratedBody(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  // The letters run from a to w and then start again, so a run can hold neither a line end nor a
  // boundary. As 23 does not divide a power of two, a block that lands 1 MiB away from its place
  // shows up: offset 1048576 gives g, not a.
  static char patternByte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

  boost::asio::awaitable<Expected<std::size_t>> read(boost::asio::mutable_buffer buffer) override {
    while (index_ < pieces_.size() && offset_ == pieceSize(pieces_[index_])) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == pieces_.size()) co_return std::size_t{0};
    const Piece& piece = pieces_[index_];
    // The minimum is taken in 64 bits because a run may be longer than size_t can hold on some
    // platforms. The result is at most the buffer's size, so the cast back loses nothing.
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), pieceSize(piece) - offset_));
    char* out = static_cast<char*>(buffer.data());
    // The pattern is counted from the start of its piece, not of the body. File content made from
    // one run therefore starts with a, whatever headers came before it.
    for (std::size_t i = 0; i < count; ++i)
      out[i] = piece.literal.empty() ? patternByte(offset_ + i) : piece.literal[offset_ + i];
    offset_ += count;
    // Counts the bytes that were really handed out. Tests compare it with the size of the whole
    // body to show that a parse gave up early.
    produced_ += count;
    co_return count;
  }

  std::uint64_t produced() const { return produced_; }

 private:
  // The skip loop and the byte count in read() both use this, so they agree on where a piece ends.
  static std::uint64_t pieceSize(const Piece& piece) {
    return piece.literal.empty() ? piece.patternBytes : piece.literal.size();
  }

  std::vector<Piece> pieces_;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t produced_ = 0;
};

using tavo::test::runTask;

// The builders below write the boundary XyZ into their parts, so this value and their text have to
// change together.
constexpr std::string_view kContentType = "multipart/form-data; boundary=XyZ";

// Test bodies are written with "\n"; the wire has CRLF.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A '\r' already in the text is kept, so "\r\n" would turn into "\r\r\n". Rows that need a
    // bare CR or LF on the wire add that stretch outside the call.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Builds the smallest request that will do and leaves contentLength unset, so the parse can't tell
// how much is still to come. Tests of a declared length build their own request. The body is
// borrowed and stays with the caller, who can ask it afterwards how far it was read.
Expected<MultipartForm> parse(BodyReader& body, MultipartLimits limits = {},
                              std::string_view contentType = kContentType,
                              MultipartKeep keep = MultipartKeep::everything()) {
  Request request;
  request.method = "POST";
  request.headers.set("Content-Type", contentType);
  request.body = &body;
  return runTask(readMultipartForm(request, limits, std::move(keep)));
}

// Each string is one delivery of the body, so the caller chooses where the reads are cut.
Expected<MultipartForm> parseChunks(std::vector<std::string> chunks, MultipartLimits limits = {}) {
  ChunkedBody body(std::move(chunks));
  return parse(body, limits);
}

// Opens a new stream on the file and reads it to its end, wherever the content is kept. With 7
// bytes a read, content of 600 bytes takes at least 86 reads.
std::string contentOf(const FileHeader& file) {
  auto stream = file.open();
  EXPECT_TRUE(stream);
  std::string out;
  char buffer[7];  // small, to cross read boundaries
  for (;;) {
    auto got = (*stream)->read(buffer);
    EXPECT_TRUE(got);
    // A failed read ends the loop as well. The expectation above has then already marked the test
    // as failed, and the partial content shows in the comparison.
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

// One line per value: "name=value" for fields, "name[filename]=content" for files.
std::string describe(const Expected<MultipartForm>& form) {
  if (!form) return "error: " + form.error().message;
  std::string out;
  // The output follows the containers, not the body: fields come before files, and names come in
  // the form's own order. Fields b=2, a=x, b=3 give a=x, b=2, b=3, so values that share a name
  // keep the order in which they arrived.
  for (const auto& [name, values] : form->values)
    for (const auto& value : values) out += name + "=" + value + "\n";
  for (const auto& [name, files] : form->files)
    for (const auto& file : files) out += name + "[" + file.filename() + "]=" + contentOf(file) + "\n";
  return out;
}

// Descriptors of this process that point at multipart temporary files.
int openTempFiles() {
  int count = 0;
  // This relies on the Linux /proc file system, where an open descriptor is a link to its file.
  // The count covers the whole process, so tests take it once before the parse and compare against
  // that number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read, the iterator's own included. With an
    // error code the call returns an empty path instead of throwing, and an empty path is not
    // counted.
    std::error_code ignored;
    auto target = std::filesystem::read_symlink(entry.path(), ignored);
    // The name is searched for anywhere in the target, because Linux adds " (deleted)" to the link
    // of a file that was removed while open.
    if (target.string().find("tavo-multipart-") != std::string::npos) ++count;
  }
  return count;
}

struct BodyCase {
  const char* label;
  std::string body;
  std::string expected;  // describe() of the form, or "error: ..."
};

// The rows serve two tests, so each body has to give the same answer however it is cut. The CRLF
// before a boundary belongs to the boundary, not to the content: after the header line, three line
// ends leave an empty value, while four leave a value of one CRLF. In the padding rows 40 + 7 +
// 10189 + 2 + 2 makes 10240 bytes, the largest header block accepted, and one more p is refused.
std::vector<BodyCase> bodyCases() {
  // It stops before the name, so that a row can write the name quoted, as a bare token, empty or
  // unterminated.
  const std::string field = "Content-Disposition: form-data; name=";
  return {
      {"one field", crlf("--XyZ\n" + field + "\"a\"\n\n1\n--XyZ--\n"), "a=1\n"},
      {"fields in order, repeated names kept",
       crlf("--XyZ\n" + field + "\"b\"\n\n2\n--XyZ\n" + field + "\"a\"\n\nx\n--XyZ\n" + field +
            "\"b\"\n\n3\n--XyZ--\n"),
       "a=x\nb=2\nb=3\n"},
      {"empty value and empty header block", crlf("--XyZ\n" + field + "a\n\n\n--XyZ\n\nno name\n--XyZ--\n"), "a=\n"},
      {"preamble and epilogue",
       crlf("preamble --XyZ not at line start\n--XyZ\n" + field + "a\n\n1\n--XyZ--\nepilogue\n--XyZ\nignored"),
       "a=1\n"},
      {"close delimiter at the very end", crlf("--XyZ\n" + field + "a\n\n1\n") + "--XyZ--", "a=1\n"},
      {"transport padding after boundaries",
       crlf("--XyZ \t\n" + field + "a\n\n1\n--XyZ  \n" + field + "b\n\n2\n--XyZ--  \n"), "a=1\nb=2\n"},
      {"CRLF and boundary look-alikes inside a body",
       crlf("--XyZ\n" + field + "a\n\n") + "x\r\n\r\n--XyZX\r\n--XyZ-\r\n--Xy\r\r\n" + crlf("\n--XyZ--\n"),
       "a=x\r\n\r\n--XyZX\r\n--XyZ-\r\n--Xy\r\r\n\n"},
      {"body that is only CRLF", crlf("--XyZ\n" + field + "a\n\n\n\n--XyZ--\n"), "a=\r\n\n"},
      {"file part",
       crlf("--XyZ\n" + field + "\"file\"; filename=\"pic.png\"\nContent-Type: image/png\n\n\x89PNG\n--XyZ--\n"),
       "file[pic.png]=\x89PNG\n"},
      {"file part without content", crlf("--XyZ\n" + field + "\"file\"; filename=\"empty.txt\"\n\n\n--XyZ--\n"),
       "file[empty.txt]=\n"},
      {"part named file without a filename is a field",
       crlf("--XyZ\n" + field + "\"file\"\n\nA\n--XyZ\n" + field + "\"file\"; filename=\"\"\n\nB\n--XyZ--\n"),
       "file=A\nfile=B\n"},
      {"filenames: escapes, backslashes, slashes, tokens",
       crlf("--XyZ\n" + field + "f; filename=\"a\\\"b\\\\c.png\"\n\n1\n--XyZ\n" + field +
            "f; filename=\"C:\\pics\\a.png\"\n\n2\n--XyZ\n" + field +
            "f; filename=\"photos/2021/holiday.png\"\n\n3\n--XyZ\n" + field + "f; filename=plain.png\n\n4\n--XyZ\n" +
            field + "f; filename=\"a;b=c\"\n\n5\n--XyZ--\n"),
       "f[a\"b\\c.png]=1\nf[C:\\pics\\a.png]=2\nf[photos/2021/holiday.png]=3\nf[plain.png]=4\nf[a;b=c]=5\n"},
      {"filename* in UTF-8 wins over filename",
       crlf("--XyZ\n" + field + "f; filename=\"x.png\"; filename*=UTF-8''%E2%82%AC%20rates.png\n\n1\n--XyZ\n" + field +
            "g; filename=\"y.png\"; filename*=ISO-8859-1''%A3.png\n\n2\n--XyZ--\n"),
       "f[\xE2\x82\xAC rates.png]=1\ng[y.png]=2\n"},
      {"names and types without regard to letter case",
       crlf("--XyZ\ncontent-DISPOSITION: Form-Data; NAME=\"Mixed\"\n\n1\n--XyZ--\n"), "Mixed=1\n"},
      {"parts without form-data name are skipped",
       crlf("--XyZ\nContent-Type: text/plain\n\n1\n--XyZ\nContent-Disposition: attachment; name=\"a\"\n\n2\n--XyZ\n" +
            field + "\"\"\n\n3\n--XyZ\nContent-Disposition: form-data\n\n4\n--XyZ--\n"),
       ""},
      {"folded header line", crlf("--XyZ\nContent-Disposition: form-data;\n\tname=\"a\"\n\n1\n--XyZ--\n"), "a=1\n"},
      {"form without parts", crlf("--XyZ--\n"), ""},

      {"empty body", "", "error: multipart: unexpected end of body"},
      {"no boundary at all", "just some text", "error: multipart: unexpected end of body"},
      {"no close delimiter", crlf("--XyZ\n" + field + "a\n\n1\n"), "error: multipart: unexpected end of body"},
      {"body ends right after a boundary", crlf("--XyZ\n" + field + "a\n\n1\n") + "--XyZ",
       "error: multipart: unexpected end of body"},
      {"body ends inside a header block", crlf("--XyZ\n" + field + "a\n"), "error: multipart: unexpected end of body"},
      {"LF line ends", "--XyZ\n" + field + "a\n\n1\n--XyZ--\n", "error: multipart: malformed boundary line"},
      {"junk after a boundary", crlf("--XyZ x\n" + field + "a\n\n1\n--XyZ--\n"),
       "error: multipart: malformed boundary line"},
      {"CR without LF after a boundary", "--XyZ\rx" + crlf(field + "a\n\n1\n--XyZ--\n"),
       "error: multipart: malformed boundary line"},
      {"header line without a colon", crlf("--XyZ\nContent-Disposition form-data\n\n1\n--XyZ--\n"),
       "error: multipart: malformed part header"},
      {"header name with a space", crlf("--XyZ\nContent Disposition: form-data; name=a\n\n1\n--XyZ--\n"),
       "error: multipart: malformed part header"},
      {"bare LF inside a header block", crlf("--XyZ\n") + field + "a\nX: y" + crlf("\n\n1\n--XyZ--\n"),
       "error: multipart: malformed part header"},
      {"folded first header line", crlf("--XyZ\n " + field + "a\n\n1\n--XyZ--\n"),
       "error: multipart: malformed part header"},
      // 40 bytes of Content-Disposition line, 7 + n + 2 of padding line, 2 of blank line.
      {"header block of exactly 10 KiB",
       crlf("--XyZ\n" + field + "a\nX-Pad: " + std::string(10189, 'p') + "\n\n1\n--XyZ--\n"), "a=1\n"},
      {"header block over 10 KiB",
       crlf("--XyZ\n" + field + "a\nX-Pad: " + std::string(10190, 'p') + "\n\n1\n--XyZ--\n"),
       "error: multipart: part header too large"},
      {"unterminated quote", crlf("--XyZ\n" + field + "\"a\n\n1\n--XyZ--\n"),
       "error: multipart: malformed Content-Disposition"},
      {"one parameter twice", crlf("--XyZ\n" + field + "a; name=b\n\n1\n--XyZ--\n"),
       "error: multipart: malformed Content-Disposition"},
  };
}

TEST(MultipartForm, BodyTable) {
  for (const auto& row : bodyCases()) {
    SCOPED_TRACE(row.label);
    // The whole body is offered as one chunk here, which gives the plain answer to compare with
    // when the test of split bodies fails.
    EXPECT_EQ(describe(parseChunks({row.body})), row.expected);
  }
}

// Every row again, with the body cut into two reads at every offset and into single bytes.
TEST(MultipartForm, BodyTableAtEverySplit) {
  for (const auto& row : bodyCases()) {
    SCOPED_TRACE(row.label);
    // Both ends are included, so the first or the second chunk is empty once. Cuts inside a
    // boundary, between CR and LF and inside a header name all occur along the way.
    for (std::size_t cut = 0; cut <= row.body.size(); ++cut) {
      SCOPED_TRACE(cut);
      // An assertion, so that the first bad offset ends the test. The padded rows have more than
      // 10,000 offsets and would otherwise bury the first failure in messages.
      ASSERT_EQ(describe(parseChunks({row.body.substr(0, cut), row.body.substr(cut)})), row.expected);
    }
    std::vector<std::string> bytes;
    // The pair (1, c) builds a string of one character.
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
  // Parameters that can't be parsed, such as "boundary" without a value or with an open quote,
  // count as not being multipart/form-data at all. An empty quoted boundary counts as missing. The
  // type and the parameter's name are matched without regard to case, while the boundary keeps its
  // own. 70 bytes is the longest boundary accepted.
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
  // This body alone would parse as a form without parts, so the error can come only from the
  // Content-Type.
  ChunkedBody body({crlf("--XyZ--\n")});
  EXPECT_EQ(describe(parse(body, {}, "text/plain")), notMultipart);
}

// The push parser on its own: the same events whether fed whole or a byte at a time.
TEST(MultipartParser, EventsDoNotDependOnFeeding) {
  // One body covers text before the first boundary, two header lines, a value ending in CRLF, a
  // part with neither headers nor content, and text after the close.
  const std::string body = crlf(
      "pre\n--XyZ\nContent-Disposition: form-data; name=a\nX-Note:  spaced  \n\nline\n\n--XyZ\n\n\n--XyZ--\ntail");
  auto trace = [&](std::size_t step) {
    MultipartParser parser("XyZ");
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += step) {
      std::string_view input = std::string_view(body).substr(at, step);
      // One piece of input may hold several events, so next() is called again on the same view
      // until it asks for more. That ends only because next() takes what it has used off the view.
      for (;;) {
        auto event = parser.next(input);
        if (!event) return out + "error";
        // This has to stand outside the switch: a break inside it would leave just the switch, and
        // the loop would go on without new input.
        if (*event == MultipartParser::Event::NeedMore) break;
        switch (*event) {
          case MultipartParser::Event::PartBegin:
            out += "[";
            for (const auto& [name, value] : parser.headers()) out += name + "=" + value + ";";
            out += std::to_string(parser.headerBytes()) + "]";
            break;
          // Content may come in any number of pieces, depending on the feeding. Appending them
          // without a separator keeps the cuts out of the trace, while "|" marks where the part
          // ends.
          case MultipartParser::Event::PartData: out += parser.data(); break;
          case MultipartParser::Event::PartEnd: out += "|"; break;
          // The remaining event is the end of the form. The trace stops there without feeding the
          // rest of the body, and finish() must agree that the form is complete.
          default: out += "done"; return parser.finish() ? out : out + "error";
        }
      }
    }
    return out + "unfinished";
  };
  // The number closing each bracket is the size of the header block with its blank line: 40 for
  // Content-Disposition, 19 for X-Note with its spaces, and 2 make 61. The part without headers
  // has just the 2. The spaces around "spaced" are counted but do not reach the value.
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
  // On its own this would be a valid closing line. The parser must still answer with its first
  // error, from next() as well as from finish(), so a caller may check late.
  std::string_view more = "--XyZ--\r\n";
  EXPECT_EQ(parser.next(more).error().message, "multipart: malformed part header");
  EXPECT_EQ(parser.finish().error().message, "multipart: malformed part header");

  MultipartParser unfinished("XyZ");
  std::string_view start = "--XyZ\r\n";
  // Running out of input is no error for next(), since more may follow. Only finish() knows that
  // nothing will, and turns the open state into a failure.
  EXPECT_EQ(*unfinished.next(start), MultipartParser::Event::NeedMore);
  EXPECT_EQ(unfinished.finish().error().message, "multipart: unexpected end of body");
}

TEST(MultipartForm, BrokenConnectionAtEveryRead) {
  const std::string body = crlf(
      "--XyZ\nContent-Disposition: form-data; name=a\n\n1\n--XyZ\n"
      "Content-Disposition: form-data; name=f; filename=x\n\n22\n--XyZ--\n");
  std::vector<std::string> chunks;
  // The body is 126 bytes long, so it makes 14 chunks of 9, and the last chunk is exactly the
  // closing line. Changing the text above can move that line across two chunks.
  for (std::size_t at = 0; at < body.size(); at += 9) chunks.push_back(body.substr(at, 9));
  for (std::size_t kept = 0; kept <= chunks.size(); ++kept) {
    SCOPED_TRACE(kept);
    // The failure waits right behind the chunks that were kept. With all 14 kept the form succeeds
    // only if the parse stops at the closing line, because one more read would bring the failure.
    ChunkedBody broken(std::vector<std::string>(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(kept)),
                       "unexpected EOF");
    // The form is complete only once the last chunk, with the closing boundary, has arrived.
    EXPECT_EQ(describe(parse(broken)), kept == chunks.size() ? "a=1\nf[x]=22\n" : "error: unexpected EOF");
  }
}

TEST(MultipartForm, LeavesTheEpilogueUnread) {
  ChunkedBody body({crlf("--XyZ--\n"), "epilogue", "more"});
  EXPECT_EQ(describe(parse(body)), "");
  // The closing line came whole in the first chunk, so asking for another one would mean waiting
  // for bytes that the form does not need.
  EXPECT_EQ(body.reads(), 1u);
}

// A body that never brings its closing boundary, or never ends its header block, fails at its end
// or at the header limit instead of waiting or growing.
TEST(MultipartForm, UnendingPartsFail) {
  // The run of 3 MiB is far past the 1024 bytes of file memory, so the content has gone to a
  // temporary file by the time the body ends without a boundary.
  GeneratedBody endlessFile({{crlf("--XyZ\nContent-Disposition: form-data; name=f; filename=x\n\n")}, {"", 3 << 20}});
  EXPECT_EQ(describe(parse(endlessFile, {.maxFileMemory = 1024})), "error: multipart: unexpected end of body");

  GeneratedBody endlessHeader({{crlf("--XyZ\nX-Long: ")}, {"", 64 << 20}});
  EXPECT_EQ(describe(parse(endlessHeader)), "error: multipart: part header too large");
  // The header limit is 10 KiB and the run 64 MiB. The bound of 1 MiB leaves room for reading
  // ahead in large buffers and still proves that the parse stopped early.
  EXPECT_LT(endlessHeader.produced(), 1u << 20);

  // A field has no temporary file to move to. The two limits add up to 5120 bytes here, and the
  // field is refused soon after passing them.
  GeneratedBody endlessField({{crlf("--XyZ\nContent-Disposition: form-data; name=a\n\n")}, {"", 64 << 20}});
  EXPECT_EQ(describe(parse(endlessField, {.maxFileMemory = 1024, .maxFieldMemory = 4096})),
            "error: multipart: message too large");
  EXPECT_LT(endlessField.produced(), 1u << 20);
}

std::string tinyParts(int count) {
  std::string body;
  for (int i = 0; i < count; ++i)
    body += "--XyZ\r\nContent-Disposition: form-data; name=f" + std::to_string(i) + "\r\n\r\nv\r\n";
  return body + "--XyZ--\r\n";
}

// The cap on parts is raised to the exact number sent, as the default would refuse the body. The
// names take 588,890 bytes and the values 100,000, together less than the 1 MiB of the second
// parse. It fails only because the cost of storing each part is added to its bytes.
TEST(MultipartForm, HundredThousandTinyParts) {
  const std::string body = tinyParts(100000);
  auto form = parseChunks({body}, {.maxParts = 100000});
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->values.size(), 100000u);
  EXPECT_EQ(form->values.get("f99999"), "v");
  // Each stored part costs memory beyond its bytes, and that is counted too.
  EXPECT_EQ(describe(parseChunks({body}, {.maxFileMemory = 0, .maxFieldMemory = 1 << 20, .maxParts = 100000})),
            "error: multipart: message too large");
}

// Name and filename go between the quotes as they are, so a quote or backslash in them would
// change the header. The part ends with the CRLF that belongs to the next boundary, and the caller
// has to add the closing line after the last part.
std::string filePart(std::string_view name, std::string_view filename, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

// Like filePart, but without a filename, which makes the part a field. The next boundary or the
// closing line has to follow directly.
std::string fieldPart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
         "\r\n";
}

TEST(MultipartForm, FilesBeyondTheMemoryBudgetGoToTemporaryFiles) {
  const std::string body = filePart("a", "a.bin", std::string(600, 'a')) +
                           filePart("b", "b.bin", std::string(500, 'b')) +
                           filePart("c", "c.bin", std::string(300, 'c')) + filePart("d", "d.bin", "") + "--XyZ--\r\n";
  const int before = openTempFiles();
  // Declared outside the block so that it outlives the form, whose end is what the later checks
  // are about.
  std::unique_ptr<FileStream> survivor;
  {
    // Part a has 109 bytes before its content, so the cut at 700 lies inside that content: 591
    // bytes come with the first read and 9 with the second.
    auto form = parseChunks({body.substr(0, 700), body.substr(700)}, {.maxFileMemory = 1000, .maxFieldMemory = 4000});
    ASSERT_TRUE(form) << form.error().message;
    struct ExpectedFile {
      const char* name;
      bool inMemory;
      std::string content;
    };
    // File b takes nothing from the budget once it is on disk. The 400 bytes that a left are still
    // there for c, which leaves 100, and an empty file always fits.
    const ExpectedFile files[] = {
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
      // The header was written as "Content-Type", so this also checks that the lookup ignores
      // case.
      EXPECT_EQ(header->headers().get("content-type"), "application/octet-stream");
    }
    // One descriptor for the one file on disk, held open for as long as the form lives.
    EXPECT_EQ(openTempFiles(), before + 1);
    survivor = form->file("b")->open().value();
  }
  // The stream keeps its file until it is closed.
  EXPECT_EQ(openTempFiles(), before + 1);
  std::string head(5, '\0');
  EXPECT_EQ(survivor->read(head).value(), 5u);
  EXPECT_EQ(head, "bbbbb");
  // The form is already gone, so this stream is the last holder of the file. Closing it must bring
  // the count back.
  survivor.reset();
  EXPECT_EQ(openTempFiles(), before);
}

// With the body's length declared, a file that the rest of the body could push past the budget
// goes to a temporary file from its first byte; one that surely fits stays in memory.
TEST(MultipartForm, DeclaredLengthSendsFilesThatMayNotFitStraightToTemporaryFiles) {
  const MultipartLimits limits{.maxFileMemory = 1000, .maxFieldMemory = 4000};
  const std::string small = filePart("a", "a.bin", std::string(500, 'a')) +
                            filePart("b", "b.bin", std::string(300, 'b'));
  struct Case {
    const char* label;
    std::string body;
    bool declared;
    bool aInMemory;
    bool bInMemory;
  };
  // The body without an epilogue is 1033 bytes. When a's content starts, up to 924 bytes are left,
  // less than 1000, so a stays in memory. An epilogue of 600 makes that 1524, and a goes to disk
  // but still counts its 500; b then has up to 913 bytes ahead against 500 left. An epilogue of
  // 150 gives 1074 for a, which is too many, and 463 for b, which fits.
  const Case cases[] = {
      {"undeclared: both fit as they come", small + "--XyZ--\r\n", false, true, true},
      {"declared, the whole body fits", small + "--XyZ--\r\n", true, true, true},
      // What follows a could all be its content. a, though on disk, counts as kept in memory, so
      // that b could then pass what is left of the budget too.
      {"declared, an epilogue past the budget", small + "--XyZ--\r\n" + std::string(600, 'e'), true, false, false},
      // b could only grow to less than the budget
      {"declared, a shorter epilogue", small + "--XyZ--\r\n" + std::string(150, 'e'), true, false, true},
  };
  const int before = openTempFiles();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    ChunkedBody body({row.body.substr(0, 400), row.body.substr(400)});
    Request request;
    request.method = "POST";
    request.headers.set("Content-Type", kContentType);
    // The declared length covers the epilogue too, which is how text after the form can influence
    // where its files are kept.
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
  // Each row's form ended with its turn of the loop, so files that went to disk must be closed by
  // now.
  EXPECT_EQ(openTempFiles(), before);
}

TEST(MultipartForm, TemporaryFilesGoWhenTheParseFails) {
  const int before = openTempFiles();
  // The first chunk brings 5000 bytes against a budget of 100, so a temporary file exists when the
  // second chunk breaks off inside a header line and the failure follows.
  ChunkedBody body({filePart("a", "a.bin", std::string(5000, 'a')), "--XyZ\r\nContent-Disposition: form-data; name=a"},
                   "unexpected EOF");
  EXPECT_EQ(describe(parse(body, {.maxFileMemory = 100})), "error: unexpected EOF");
  EXPECT_EQ(openTempFiles(), before);
}

// Points TMPDIR elsewhere for one test and puts it back.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const char* folder) {
    // The value is copied before the variable is changed, since setenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder, 1);
  }
  ~ScopedTempDir() {
    // A variable that was not set is removed again rather than set to an empty string, which is a
    // different state. The environment belongs to the whole process, so nothing else should depend
    // on TMPDIR while the object lives.
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(MultipartForm, TemporaryFileThatCannotBeCreated) {
  ScopedTempDir missing("/nonexistent-folder-for-multipart-test");
  // The content is 200 bytes. With a budget of 100 it needs a temporary file and fails on the
  // missing folder; with exactly 200 it fits, and the folder is never needed.
  const std::string body = filePart("a", "a.bin", std::string(200, 'a')) + "--XyZ--\r\n";
  EXPECT_EQ(describe(parseChunks({body}, {.maxFileMemory = 100})),
            "error: multipart: temporary file: create: no such file or directory");
  EXPECT_EQ(describe(parseChunks({body}, {.maxFileMemory = 200})), "a[a.bin]=" + std::string(200, 'a') + "\n");
}

TEST(MultipartForm, FieldsCountWithFileContentKeptInMemory) {
  const MultipartLimits limits{.maxFileMemory = 1000, .maxFieldMemory = 1000};
  struct Case {
    const char* label;
    std::string body;
    std::string expectedError;  // empty for success
  };
  // The limits allow 2000 bytes together, and beyond its content a field costs 201 bytes here and
  // a file part 499. One field of 1500 comes to 1701 and fits, while two of 900 come to 2202 and
  // do not. A file of 900 kept in memory and a field of 900 make 2500. A file of 1100 goes to disk
  // and counts just its 499, which makes 1600 with the field.
  const Case cases[] = {
      {"field within the budget", fieldPart("t", std::string(1500, 't')), ""},
      {"field beyond the budget", fieldPart("t", std::string(2100, 't')), "multipart: message too large"},
      {"fields beyond the budget together",
       fieldPart("t", std::string(900, 't')) + fieldPart("u", std::string(900, 'u')), "multipart: message too large"},
      {"field beside a file kept in memory",
       filePart("f", "f", std::string(900, 'f')) + fieldPart("t", std::string(900, 't')),
       "multipart: message too large"},
      {"field beside a file moved to disk",
       filePart("f", "f", std::string(1100, 'f')) + fieldPart("t", std::string(900, 't')), ""},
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
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
           std::string(name) + ".bin\"\r\n\r\n";
  };
  // The first file fills the budget to the last byte, so even the single byte of the second must
  // go to disk. Each head after the first is preceded by the CRLF that ends the content before it.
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
    // Two files, for the parts one and large; the file that fits exactly has none.
    EXPECT_EQ(openTempFiles(), before + 2);

    auto stream = large->open().value();
    std::vector<char> buffer(1 << 20);
    std::uint64_t offset = 0;
    std::uint64_t mismatches = 0;
    for (;;) {
      std::size_t got = stream->read(buffer).value();
      if (got == 0) break;
      // The reads may come back in any size, so each byte is compared with the pattern at its
      // offset in the file. Differences are added up and checked once, instead of making 40
      // million expectations.
      for (std::size_t i = 0; i < got; ++i) mismatches += buffer[i] != GeneratedBody::patternByte(offset + i);
      offset += got;
    }
    EXPECT_EQ(offset, kLarge);
    EXPECT_EQ(mismatches, 0u);
  }
  EXPECT_EQ(openTempFiles(), before);
}

// A body that notes, at every read, how many temporary files the process holds: the most it saw
// is what the parse held at once.
class CountingBody : public ChunkedBody {
 public:
  using ChunkedBody::ChunkedBody;

  boost::asio::awaitable<Expected<std::size_t>> read(boost::asio::mutable_buffer buffer) override {
    // The count is taken on entry, so it shows what the parse still held after dealing with the
    // chunk before.
    most_ = std::max(most_, openTempFiles());
    // The base class is named explicitly: a plain read() would call this override again without
    // end.
    co_return co_await ChunkedBody::read(buffer);
  }

  int most() const { return most_; }

 private:
  int most_ = 0;
};

// The disposition is written exactly as given, which lets tests send malformed parameters and
// types other than form-data.
std::string partWithDisposition(std::string_view disposition, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" + std::string(content) + "\r\n";
}

// A form that keeps one file stores that one alone, whatever else comes, and holds no temporary
// file for the others, which would each have needed one.
TEST(MultipartForm, KeepingTheFirstFileStoresOnlyIt) {
  const MultipartLimits limits{.maxFileMemory = 100, .maxFieldMemory = 100000};
  std::string body = fieldPart("file", "a field named file") + filePart("other", "o.bin", std::string(300, 'o')) +
                     filePart("file", "first.bin", std::string(200, '1'));
  // Adds 25 further parts named "file" and 25 named "more". At 150 bytes each is past the file
  // budget of 100, so each would need a temporary file if it were stored. The field named "file"
  // at the front must not be taken for the first file.
  for (int i = 0; i < 50; ++i) body += filePart(i % 2 ? "file" : "more", "n.bin", std::string(150, 'n'));
  body += fieldPart("title", "t") + "--XyZ--\r\n";

  const int before = openTempFiles();
  struct Case {
    const char* label;
    MultipartKeep keep;
    std::string expected;
    int mostTempFiles;  // beyond those open before
  };
  const Case cases[] = {
      {"first file", MultipartKeep::firstFile("file"), "file[first.bin]=" + std::string(200, '1') + "\n", 1},
      {"fields only", MultipartKeep::fieldsOnly(), "file=a field named file\ntitle=t\n", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> chunks;
    // A part of this size is 264 bytes or so on the wire, slightly more than a read, so the
    // descriptors are looked at about once a part.
    for (std::size_t at = 0; at < body.size(); at += 256) chunks.push_back(body.substr(at, 256));
    CountingBody counting(chunks);
    Request request;
    request.method = "POST";
    request.headers.set("Content-Type", kContentType);
    request.body = &counting;
    auto form = runTask(readMultipartForm(request, limits, row.keep));
    EXPECT_EQ(describe(form), row.expected);
    // The limit is relative to the files open before. Holding a second file even for a moment, if
    // a read falls in that moment, goes over it.
    EXPECT_LE(counting.most(), before + row.mostTempFiles);
  }
  // Keeping everything, as before: every file part that passes the budget has a file of its own.
  auto all = parseChunks({body}, limits);
  ASSERT_TRUE(all) << all.error().message;
  // The first file and the 25 from the loop are stored under one name. Together with "other" and
  // the 25 named "more" they make the 52 temporary files expected below.
  EXPECT_EQ(all->files.at("file").size(), 26u);
  EXPECT_EQ(openTempFiles(), before + 52);
}

// Parts that are not kept are counted as if they were: every body gets the same answer whatever
// the form keeps.
TEST(MultipartForm, WhatIsKeptDoesNotChangeTheAnswer) {
  // 4,000 bytes in all; a file part costs 499 bytes beyond its content here, a field 201.
  const MultipartLimits limits{.maxFileMemory = 1000, .maxFieldMemory = 3000};
  const std::string file = filePart("file", "f.bin", "F");
  struct Case {
    const char* label;
    std::string body;
    std::string expectedError;  // empty for success
  };
  // A dropped o of 900 counts 1399 and the field of 2500 counts 2701, together past 4000. With
  // 1100 bytes o is past the file budget and counts 499, which leaves room. In the last row o
  // takes 700 of the 1000, so p with 700 counts as on disk: 1199, 499 and 1701 make 3399 before
  // the final file.
  const Case cases[] = {
      {"small parts", fieldPart("t", "x") + filePart("o", "o", "y") + file, ""},
      {"a field past the budget", fieldPart("t", std::string(4000, 't')) + file, "multipart: message too large"},
      {"a dropped file in memory beside a field",
       filePart("o", "o", std::string(900, 'o')) + fieldPart("t", std::string(2500, 't')) + file,
       "multipart: message too large"},
      {"a dropped file on disk beside a field",
       filePart("o", "o", std::string(1100, 'o')) + fieldPart("t", std::string(2500, 't')) + file, ""},
      // p passes what o left of the file budget, so it counts as on disk.
      {"a dropped file uses up the file budget for the next",
       filePart("o", "o", std::string(700, 'o')) + filePart("p", "p", std::string(700, 'p')) +
           fieldPart("t", std::string(1500, 't')) + file,
       ""},
  };
  const MultipartKeep keeps[] = {MultipartKeep::everything(), MultipartKeep::fieldsOnly(),
                                 MultipartKeep::firstFile("file")};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    for (const auto& keep : keeps) {
      // Declaring the length may change where content is stored, but must not change whether the
      // form is accepted.
      for (bool declared : {false, true}) {
        SCOPED_TRACE(declared ? "declared length" : "no declared length");
        const std::string body = row.body + "--XyZ--\r\n";
        // The smallest body is 286 bytes, and substr throws for a start beyond the end. The cut is
        // therefore held to the body's size, which leaves an empty second chunk.
        const std::size_t cut = std::min<std::size_t>(body.size(), 500);
        ChunkedBody chunks({body.substr(0, cut), body.substr(cut)});
        Request request;
        request.method = "POST";
        request.headers.set("Content-Type", kContentType);
        if (declared) request.contentLength = body.size();
        request.body = &chunks;
        auto form = runTask(readMultipartForm(request, limits, keep));
        EXPECT_EQ(form ? "" : form.error().message, row.expectedError);
      }
    }
  }
}

// The whole budget counts the file content that the file budget keeps in memory, wherever the
// bytes went: a file that the file budget takes, after fields that leave less than its size, makes
// the form too large; one past the file budget goes to disk and counts nothing.
TEST(MultipartForm, FileContentKeptInMemoryCountsWithTheFieldsBeforeIt) {
  // 20,000 bytes in all; the field takes 11,201 of them, a file part 499 beyond its content.
  const MultipartLimits limits{.maxFileMemory = 10000, .maxFieldMemory = 10000};
  struct Case {
    const char* label;
    std::string body;
    std::string expectedError;  // empty for success
  };
  const std::string field = fieldPart("t", std::string(11000, 't'));
  auto file = [](std::string_view name, std::size_t size) { return filePart(name, name, std::string(size, 'f')); };
  // After the field 8799 bytes are left, or 8300 for content once a file part's 499 are taken off.
  // So 8000 fits while 9000 and 10000 fail, and 10001 passes because it is over the file budget
  // and goes to disk. Two files of 5000 need 10998. With 5001 the second no longer fits the file
  // budget, so the two count 5998.
  const Case cases[] = {
      {"a file within the file budget, beyond what the field left", field + file("f", 9000),
       "multipart: message too large"},
      {"a file of the whole file budget", field + file("f", 10000), "multipart: message too large"},
      {"a file past the file budget", field + file("f", 10001), ""},
      {"a file within what the field left", field + file("f", 8000), ""},
      {"two files that together pass what the field left", field + file("f", 5000) + file("g", 5000),
       "multipart: message too large"},
      {"the second past what the first left of the file budget", field + file("f", 5000) + file("g", 5001), ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    for (bool declared : {false, true}) {
      SCOPED_TRACE(declared ? "declared length" : "no declared length");
      const std::string body = row.body + "--XyZ--\r\n";
      // The cut falls inside the long field, and since that field alone has 11,000 bytes, the
      // second chunk is never empty.
      ChunkedBody chunks({body.substr(0, 700), body.substr(700)});
      Request request;
      request.method = "POST";
      request.headers.set("Content-Type", kContentType);
      if (declared) request.contentLength = body.size();
      request.body = &chunks;
      auto form = runTask(readMultipartForm(request, limits));
      EXPECT_EQ(form ? "" : form.error().message, row.expectedError);
    }
  }
}

TEST(MultipartForm, PartsAreCappedSkippedOnesToo) {
  struct Case {
    const char* label;
    std::string body;
    MultipartKeep keep;
    std::string expectedError;  // empty for success
  };
  // The file counts as a part too, so 999 fields make 1,000 parts. A nameless part has an empty
  // header block and is never stored, yet it uses up the cap like any other.
  auto parts = [](int fields, int nameless) {
    std::string body = filePart("file", "a.png", "png");
    for (int i = 0; i < fields; ++i) body += fieldPart("f" + std::to_string(i), "v");
    for (int i = 0; i < nameless; ++i) body += "--XyZ\r\n\r\nv\r\n";
    return body + "--XyZ--\r\n";
  };
  const std::string tooMany = "multipart: too many parts";
  const Case cases[] = {
      {"1,000 parts", parts(999, 0), MultipartKeep::everything(), ""},
      {"1,001 parts", parts(1000, 0), MultipartKeep::everything(), tooMany},
      {"1,000 parts, the file kept", parts(999, 0), MultipartKeep::firstFile("file"), ""},
      {"1,001 parts, the file kept", parts(1000, 0), MultipartKeep::firstFile("file"), tooMany},
      {"1,001 parts, nameless ones among them", parts(500, 500), MultipartKeep::firstFile("file"), tooMany},
      {"1,001 parts, fields kept", parts(1000, 0), MultipartKeep::fieldsOnly(), tooMany},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    ChunkedBody body({row.body});
    Request request;
    request.method = "POST";
    request.headers.set("Content-Type", kContentType);
    request.body = &body;
    // The empty braces take the default limits, so the rows fix the default cap at exactly 1,000
    // parts.
    auto form = runTask(readMultipartForm(request, {}, row.keep));
    EXPECT_EQ(form ? "" : form.error().message, row.expectedError);
  }
  // The cap is a limit like the others.
  EXPECT_EQ(describe(parseChunks({parts(2, 0)}, {.maxParts = 3})), "f0=v\nf1=v\nfile[a.png]=png\n");
  // Three fields and the file are four parts, one more than the cap.
  EXPECT_EQ(describe(parseChunks({parts(3, 0)}, {.maxParts = 3})), "error: " + tooMany);
}

// Keeping one file, only the part that would be that file can fail the form for its
// Content-Disposition; a form that keeps fields fails for any part, as a field it cannot read
// might be one it needs.
TEST(MultipartForm, OnlyAPartThatCouldBeKeptFailsForItsDisposition) {
  const std::string file = filePart("file", "a.png", "png");
  const std::string malformed = "error: multipart: malformed Content-Disposition";
  const std::string kept = "file[a.png]=png\n";
  struct Case {
    const char* label;
    std::string body;
    std::string firstFile;   // describe() when only the first "file" is kept
    std::string everything;  // describe() when everything is kept
  };
  // What was read before the fault decides. A part already known as "other" can't be the file, and
  // in filename="a; name=file the name lies inside the open quote and is never read as one. A
  // faulty part named "file" fails the form while the first file is still wanted, but not once
  // that file has been stored, nor when its type isn't form-data.
  const Case cases[] = {
      {"no form-data type, before the file", partWithDisposition("name=file;filename=\"y\"", "odd") + file, kept,
       malformed},
      {"no form-data type, after the file", file + partWithDisposition("name=file;filename=\"y\"", "odd"), kept,
       malformed},
      {"another name, unterminated", partWithDisposition("form-data; name=\"other\"; filename=\"a", "x") + file, kept,
       malformed},
      {"no name read before the fault", partWithDisposition("form-data; filename=\"a; name=file", "x") + file, kept,
       malformed},
      {"the file part, unterminated", partWithDisposition("form-data; name=\"file\"; filename=\"a", "x") + file,
       malformed, malformed},
      {"the file part, a parameter twice",
       partWithDisposition("form-data; name=file; filename=a; filename=b", "x") + file, malformed, malformed},
      {"a second file part, unterminated", file + partWithDisposition("form-data; name=\"file\"; filename=\"a", "x"),
       kept, malformed},
      {"another type with the file's name", partWithDisposition("attachment; name=file; filename=\"a", "x") + file,
       kept, malformed},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    const std::string body = row.body + "--XyZ--\r\n";
    ChunkedBody first({body});
    EXPECT_EQ(describe(parse(first, {}, kContentType, MultipartKeep::firstFile("file"))), row.firstFile);
    // Reading uses a body up, so the second parse needs one of its own.
    ChunkedBody all({body});
    EXPECT_EQ(describe(parse(all)), row.everything);
  }
}

// The name of a kept file must be text: well-formed UTF-8 without NUL. It is refused as soon as
// the part's header block is read, without the content; a part that is not kept is not looked at.
TEST(MultipartForm, AKeptFileNameMustBeUtf8WithoutNul) {
  const std::string notUtf8 = "error: multipart: file name is not valid UTF-8";
  const std::string nul = "error: multipart: file name holds a NUL byte";
  struct Case {
    const char* label;
    std::string disposition;
    std::string expected;  // describe() of the form keeping the first "file"
  };
  // The percent sequences are decoded before the check: ED A0 80 would be U+D800, C0 AF a slash in
  // two bytes instead of one, F4 90 80 80 would be U+110000, and E2 82 lacks its third byte. The
  // raw NUL is added as a counted string, because a plain literal would end there.
  const Case cases[] = {
      {"filename* with a stray byte", "form-data; name=file; filename*=UTF-8''a%ff.png", notUtf8},
      {"filename* with a NUL", "form-data; name=file; filename*=UTF-8''a%00.png", nul},
      {"filename* with a surrogate", "form-data; name=file; filename*=UTF-8''%ED%A0%80.png", notUtf8},
      {"filename* with an overlong slash", "form-data; name=file; filename*=UTF-8''%C0%AF.png", notUtf8},
      {"filename* cut off inside a sequence", "form-data; name=file; filename*=UTF-8''a%E2%82", notUtf8},
      {"filename* above U+10FFFF", "form-data; name=file; filename*=UTF-8''%F4%90%80%80", notUtf8},
      {"filename* wins over a good filename", "form-data; name=file; filename=\"a.png\"; filename*=UTF-8''a%ff.png",
       notUtf8},
      {"raw Latin-1 filename", "form-data; name=file; filename=\"caf\xe9.png\"", notUtf8},
      {"raw NUL in filename", "form-data; name=file; filename=\"a" + std::string(1, '\0') + ".png\"", nul},
      {"filename* in UTF-8", "form-data; name=file; filename*=UTF-8''%E2%82%AC%F0%9F%98%80.png",
       "file[\xE2\x82\xAC\xF0\x9F\x98\x80.png]=content\n"},
      {"raw UTF-8 filename", "form-data; name=file; filename=\"caf\xc3\xa9.png\"", "file[caf\xc3\xa9.png]=content\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    // The content would take long to read: a failure must not wait for it.
    GeneratedBody body({{"--XyZ\r\nContent-Disposition: " + row.disposition + "\r\n\r\ncontent"},
                        {"", row.expected.starts_with("error") ? std::uint64_t{64} << 20 : 0},
                        {"\r\n--XyZ--\r\n"}});
    EXPECT_EQ(describe(parse(body, {}, kContentType, MultipartKeep::firstFile("file"))), row.expected);
    if (row.expected.starts_with("error")) {
      // The bad name stands in the first few bytes, with 64 MiB of content behind it. Having
      // produced less than 1 MiB shows that the form was refused without reading the content
      // through.
      EXPECT_LT(body.produced(), 1u << 20);
    }
  }
  // The same names on parts that are not kept do not matter.
  const std::string body = filePart("other", "a\xff.png", "x") + filePart("file", "a.png", "png") +
                           filePart("file", std::string("b\0.png", 6), "y") + "--XyZ--\r\n";
  // The first bad name belongs to another field name, and the second comes after the file has been
  // found. The second name is built with its length of 6 so that its NUL stays in it.
  ChunkedBody chunks({body});
  EXPECT_EQ(describe(parse(chunks, {}, kContentType, MultipartKeep::firstFile("file"))), "file[a.png]=png\n");
}

}  // namespace
}  // namespace tavo::http
