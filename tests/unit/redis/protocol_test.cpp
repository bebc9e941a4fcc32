// The pure parts: addresses, command encoding, reply parsing and what a subscription makes of a
// reply. No server involved.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis/address.hpp"
#include "redis/protocol.hpp"
#include "redis/push.hpp"
#include "redis/reply.hpp"

namespace tavo::redis {

// GoogleTest looks for a PrintTo through argument-dependent lookup, so this overload stands
// directly in tavo::redis; inside the unnamed namespace below the lookup would miss it, and a
// failed comparison of replies would not print them this way.
void PrintTo(const Reply& reply, std::ostream* out) {
  *out << kindName(reply.kind);
  switch (reply.kind) {
    case Reply::Kind::integer: *out << " " << reply.integer; break;
    case Reply::Kind::array:
      *out << " [";
      // Each element goes through this same function, so nested arrays come out as nested
      // brackets. The separator follows the last element too.
      for (const auto& element : reply.elements) {
        PrintTo(element, out);
        *out << "; ";
      }
      *out << "]";
      break;
    // Nil has neither text nor number, so the kind name is all there is to print.
    case Reply::Kind::nil: break;
    // The remaining kinds carry text. The quotes keep an empty text visible, and the bytes go out
    // as they are, with CR, LF or NUL unescaped.
    default: *out << " \"" << reply.text << "\"";
  }
}

namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

// Checks both directions: the text is parsed into an address, and that address is described back
// as text.
TEST(ParseAddress, AcceptsTheThreeForms) {
  struct Case {
    std::string_view text;
    Address expected;
    // What describe() gives for the parsed address. It differs from the input where a default was
    // filled in: ":6379" comes back as "localhost:6379".
    std::string described;
  };
  // An empty text takes both defaults, ":6379" only the host. Brackets are stripped from the
  // stored host and come back in the description, and a text that starts with a slash is a socket
  // path, even when the slash is all of it. Ports 1 and 65535 are the two ends of the accepted
  // range.
  const std::vector<Case> cases{
      {"", TcpAddress{"localhost", "6379"}, "localhost:6379"},
      {"redis.internal:6380", TcpAddress{"redis.internal", "6380"}, "redis.internal:6380"},
      {"127.0.0.1:1", TcpAddress{"127.0.0.1", "1"}, "127.0.0.1:1"},
      {":6379", TcpAddress{"localhost", "6379"}, "localhost:6379"},
      {"[::1]:6379", TcpAddress{"::1", "6379"}, "[::1]:6379"},
      {"[fe80::1%eth0]:65535", TcpAddress{"fe80::1%eth0", "65535"}, "[fe80::1%eth0]:65535"},
      {"/run/redis/redis.sock", UnixAddress{"/run/redis/redis.sock"}, "/run/redis/redis.sock"},
      {"/", UnixAddress{"/"}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseAddress(c.text);
    // The lines below dereference the result, so this has to be an ASSERT; it ends the whole test,
    // and the cases after a failing one are not tried.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_EQ(describe(*parsed), c.described);
  }
}

TEST(ParseAddress, RejectsAddressesWithoutAUsablePort) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // 0 and 65536 lie one step outside the range that the test above accepts. "::1:6379" is refused
  // because, without brackets, nothing tells the last group of the host from a port.
  const std::vector<Case> cases{
      {"localhost", "missing port"},
      {"localhost:", "port must be a number"},
      {"localhost:redis", "port must be a number"},
      {"localhost:0", "port must be a number"},
      {"localhost:65536", "port must be a number"},
      {"localhost:-1", "port must be a number"},
      {"localhost:123456", "port must be a number"},
      {"::1", "too many colons"},
      {"::1:6379", "too many colons"},
      {"[::1]", "missing port"},
      {"[::1:6379", "missing \"]\""},
      {"[::1]6379", "expected \":\""},
      {"a]b:1", "misplaced bracket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseAddress(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message, HasSubstr(c.why));
    // The message has to quote the address as it was given, besides the reason, so that whoever
    // reads it can find the bad setting.
    EXPECT_THAT(parsed.error().message, HasSubstr(std::string(c.text)));
  }
}

TEST(EncodedCommand, IsAnArrayOfBinarySafeBulkStrings) {
  struct Case {
    std::vector<std::string> args;
    std::string bytes;
  };
  // Each argument is preceded by its length in bytes, so nothing in it needs escaping. The last
  // argument shows the count: a, space, b, CR, LF, NUL and c make 7. The s suffix matters there,
  // as a plain literal would be cut at the NUL.
  const std::vector<Case> cases{
      {{"PING"}, "*1\r\n$4\r\nPING\r\n"},
      {{"RPUSH", "queue:", ""}, "*3\r\n$5\r\nRPUSH\r\n$6\r\nqueue:\r\n$0\r\n\r\n"},
      {{"SUBSCRIBE", "a b\r\n\0c"s}, "*2\r\n$9\r\nSUBSCRIBE\r\n$7\r\na b\r\n\0c\r\n"s},
  };
  for (const auto& c : cases) {
    const auto encoded = EncodedCommand::encode(c.args);
    ASSERT_TRUE(encoded);
    const auto buffer = encoded->buffer();
    // The string is built from pointer and size, since the encoded bytes may hold a NUL.
    EXPECT_EQ(std::string(static_cast<const char*>(buffer.data()), buffer.size()), c.bytes);
  }
  // With no arguments there is no command name to send, so encoding fails instead of giving an
  // empty array.
  EXPECT_FALSE(EncodedCommand::encode({}));
}

// Every reply kind, nested arrays and bulk strings holding protocol bytes, back to back.
const std::string replyStream =
    "+OK\r\n"
    ":-42\r\n"
    "$8\r\nhe\r\nl\0o!\r\n"s
    "$0\r\n\r\n"
    "$-1\r\n"
    "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"
    "*3\r\n$7\r\nmessage\r\n$7\r\nresults\r\n$2\r\n{}\r\n"
    "*2\r\n*1\r\n:1\r\n*0\r\n"
    "*-1\r\n";

// The replies that replyStream stands for, in the same order: nine in all. The null bulk string
// "$-1" and the null array "*-1" both become the one nil reply. Change this list and the stream
// together.
std::vector<Reply> replyStreamParsed() {
  return {
      statusReply("OK"),
      integerReply(-42),
      stringReply("he\r\nl\0o!"s),
      stringReply(""),
      nilReply(),
      errorReply("WRONGTYPE Operation against a key holding the wrong kind of value"),
      arrayReply({stringReply("message"), stringReply("results"), stringReply("{}")}),
      arrayReply({arrayReply({integerReply(1)}), arrayReply({})}),
      nilReply(),
  };
}

// Takes out every reply that is complete so far. next() has three outcomes: an error, a success
// holding nothing, and a success holding a reply; the loop goes on only for the last.
std::vector<Reply> drain(ReplyReader& reader) {
  std::vector<Reply> replies;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      // ASSERT macros return without a value, which this function cannot do, so the failure is
      // recorded and the replies taken so far are handed back.
      ADD_FAILURE() << next.error().message;
      return replies;
    }
    // Nothing complete is left. The bytes of an unfinished reply stay in the reader and wait for
    // the next feed.
    if (!*next) return replies;
    // The first star opens the result, the second the optional inside it.
    replies.push_back(std::move(**next));
  }
}

TEST(ReplyReader, ParsesAStreamSplitAtEveryOffset) {
  const auto expected = replyStreamParsed();
  // Both ends are included, so the first or the second piece is empty once; feeding zero bytes has
  // to succeed.
  for (std::size_t split = 0; split <= replyStream.size(); ++split) {
    SCOPED_TRACE(split);
    ReplyReader reader;
    ASSERT_TRUE(reader.feed(replyStream.data(), split));
    // Draining between the two pieces makes next() meet a reply cut in the middle. It must report
    // nothing yet and pick the reply up again after the second feed.
    auto replies = drain(reader);
    ASSERT_TRUE(reader.feed(replyStream.data() + split, replyStream.size() - split));
    for (auto& reply : drain(reader)) replies.push_back(std::move(reply));
    EXPECT_EQ(replies, expected);
  }
}

TEST(ReplyReader, ParsesAStreamFedOneByteAtATime) {
  ReplyReader reader;
  std::vector<Reply> replies;
  for (char byte : replyStream) {
    ASSERT_TRUE(reader.feed(&byte, 1));
    // After most bytes this finds nothing. Asking so often must neither lose nor repeat a reply.
    for (auto& reply : drain(reader)) replies.push_back(std::move(reply));
  }
  EXPECT_EQ(replies, replyStreamParsed());
}

// The count arrives before the elements, and hiredis reserves room for all of them at once.
TEST(ReplyReader, RefusesArraysAnnouncingMoreElementsThanTheBound) {
  const std::string limit = std::to_string(ReplyReader::kMaxArrayElements);
  const std::string over = std::to_string(ReplyReader::kMaxArrayElements + 1);
  struct Case {
    std::string bytes;
    bool refused;
  };
  // An array of exactly the bound is accepted, one more is refused, and the third case shows that
  // the check holds inside another array too. The last count is the largest signed 32-bit number.
  const std::vector<Case> cases{
      {"*" + limit + "\r\n:1\r\n", false},
      {"*" + over + "\r\n", true},
      {"*2\r\n:1\r\n*" + over + "\r\n", true},
      {"*300000000\r\n", true},
      {"*2147483647\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ReplyReader reader;
    ASSERT_TRUE(reader.feed(c.bytes.data(), c.bytes.size()));
    const auto reply = reader.next();
    // An accepted header is followed by a single element, so the reply is still incomplete:
    // success, but holding nothing.
    if (!c.refused) {
      ASSERT_TRUE(reply);
      EXPECT_FALSE(*reply) << "the array is not complete yet";
      continue;
    }
    ASSERT_FALSE(reply);
    // The message names the bound and not the announced count, so one text fits all refused cases.
    EXPECT_EQ(reply.error().message, "redis: unreadable reply: an array of more than " + limit + " elements");
  }
}

// Each string and line is held to the bound, whole or in pieces: the bytes arrive in the given
// pieces, and a refused stream is refused after the piece named, before any later one is fed.
TEST(ReplyReader, RefusesStringsAndLinesLongerThanItsBound) {
  constexpr std::size_t kBound = 16;
  const std::string atBound(kBound, 'x');
  const std::string overBound(kBound + 1, 'x');
  const std::string refusal = "redis: unreadable reply: a string of more than 16 bytes";
  // Opens a three-element message and supplies the first two elements; a case appends the payload,
  // which is then the only string near the bound.
  const std::string head = "*3\r\n$7\r\nmessage\r\n$7\r\nresults\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::optional<std::size_t> refusedAfter;  // the piece after which next() fails; nullopt: never
    std::size_t replies;                      // complete replies taken before that
  };
  // A line without its end is refused once it passes 19 bytes: the type byte, 16 bytes of text, CR
  // and LF. The endless length line grows to 2, 12 and then 20 bytes, the error line to 17, 19 and
  // then 20, so both fail after piece 2. A bulk string needs no such wait, as its announced length
  // already decides.
  const std::vector<Case> cases{
      {"a bulk string at the bound", {"$16\r\n" + atBound + "\r\n"}, std::nullopt, 1},
      {"a message at the bound", {head + "$16\r\n" + atBound + "\r\n"}, std::nullopt, 1},
      {"nil and empty strings", {"$-1\r\n$0\r\n\r\n*-1\r\n"}, std::nullopt, 3},
      {"a status line at the bound", {"+" + atBound + "\r\n"}, std::nullopt, 1},
      {"a bulk string over the bound, whole", {"$17\r\n" + overBound + "\r\n"}, 0, 0},
      {"its length alone", {"$17\r\n", overBound + "\r\n"}, 0, 0},
      {"a message announcing 16 MiB", {head + "$16777216\r\n", std::string(4096, 'x')}, 0, 0},
      {"the largest length hiredis takes", {"$9223372036854775807\r\n"}, 0, 0},
      {"after a reply that fits", {"+OK\r\n$17\r\n", "x"}, 0, 1},
      {"a length line that never ends", {"$1", "1111111111", "11111111", "1"}, 2, 0},
      {"a status line over the bound, whole", {"+" + overBound + "\r\n"}, 0, 0},
      {"an error line over the bound in pieces", {"-" + atBound, "xx", "x", "\r\n"}, 2, 0},
      {"an element of a nested array", {"*2\r\n*1\r\n$17\r\n"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader(kBound);
    std::size_t replies = 0;
    std::optional<std::size_t> refusedAfter;
    // Pieces are counted from 0, and feeding stops at the first refusal, so refusedAfter holds the
    // index of the piece that caused it.
    for (std::size_t i = 0; i < c.pieces.size() && !refusedAfter; ++i) {
      ASSERT_TRUE(reader.feed(c.pieces[i].data(), c.pieces[i].size()));
      for (;;) {
        auto next = reader.next();
        if (!next) {
          EXPECT_EQ(next.error().message, refusal);
          refusedAfter = i;
          break;
        }
        if (!*next) break;
        ++replies;
      }
    }
    EXPECT_EQ(refusedAfter, c.refusedAfter);
    EXPECT_EQ(replies, c.replies);
    if (refusedAfter) {
      // Spent: the same message from then on, whatever comes.
      auto fed = reader.feed("+OK\r\n", 5);
      ASSERT_FALSE(fed);
      EXPECT_EQ(fed.error().message, refusal);
      auto next = reader.next();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message, refusal);
    }
  }
}

// With the bound at the longest string of the stream nothing changes, wherever the stream is
// split; one byte less refuses it at every split.
TEST(ReplyReader, BoundAtTheLongestStringChangesNothingAtAnySplit) {
  // Counts the text of the error line alone, without the leading minus and the CR LF, which do not
  // count towards the bound.
  const std::size_t longest =
      std::string_view("WRONGTYPE Operation against a key holding the wrong kind of value").size();
  const auto expected = replyStreamParsed();
  for (std::size_t split = 0; split <= replyStream.size(); ++split) {
    SCOPED_TRACE(split);
    ReplyReader reader(longest);
    ASSERT_TRUE(reader.feed(replyStream.data(), split));
    auto replies = drain(reader);
    ASSERT_TRUE(reader.feed(replyStream.data() + split, replyStream.size() - split));
    for (auto& reply : drain(reader)) replies.push_back(std::move(reply));
    EXPECT_EQ(replies, expected);

    ReplyReader tighter(longest - 1);
    bool refused = false;
    for (std::string_view piece :
         {std::string_view(replyStream).substr(0, split), std::string_view(replyStream).substr(split)}) {
      // A refusal may show in feed() or in next(), and either counts. When the inner loop below
      // has set the flag on the first piece, this test ends the outer loop before the second is
      // fed.
      if (refused || !tighter.feed(piece.data(), piece.size())) {
        refused = true;
        break;
      }
      for (;;) {
        auto next = tighter.next();
        if (!next) {
          refused = true;
          break;
        }
        if (!*next) break;
      }
    }
    EXPECT_TRUE(refused);
  }
}

TEST(ReplyReader, FailsOnBytesThatAreNotRespAndStaysFailed) {
  // Each case breaks one rule: an unknown type byte, a letter inside an integer, a length that is
  // no number and a count that is no number.
  const std::vector<std::string> cases{
      "hello\r\n",
      ":12x\r\n",
      "$abc\r\n",
      "*x\r\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    ReplyReader reader;
    // Feeding succeeds even for these bytes; the error comes out of next().
    ASSERT_TRUE(reader.feed(bytes.data(), bytes.size()));
    const auto first = reader.next();
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error().message, HasSubstr("redis: unreadable reply"));
    // These bytes form a valid reply, yet the reader has lost its place in the stream and takes
    // nothing more.
    EXPECT_FALSE(reader.feed("+OK\r\n", 5));
    EXPECT_FALSE(reader.next());
  }
}

TEST(ClassifyPush, ReturnsPayloadsSkipsConfirmationsAndFailsOnTheRest) {
  using Kind = Push::Kind;
  struct Case {
    std::string_view name;
    Reply reply;
    // The text beside the kind is the payload for a message, the reason for a failure, and empty
    // for a skip.
    Push expected;
  };
  // An array is judged by its first element, which must be a string in exact lower case; the same
  // word as a status or in capitals is a failure. Once that word is "message", the rest must fit
  // as well, or the failure says malformed and not unexpected. The text of an error reply passes
  // through unchanged, without the "redis: " prefix.
  const std::vector<Case> cases{
      {"message",
       arrayReply({stringReply("message"), stringReply("results"), stringReply("{\"id\":1}")}),
       {Kind::message, "{\"id\":1}"}},
      {"empty payload",
       arrayReply({stringReply("message"), stringReply("results"), stringReply("")}),
       {Kind::message, ""}},
      {"subscribe confirmation",
       arrayReply({stringReply("subscribe"), stringReply("results"), integerReply(1)}),
       {Kind::skip, ""}},
      {"unsubscribe confirmation",
       arrayReply({stringReply("unsubscribe"), stringReply("results"), integerReply(0)}),
       {Kind::skip, ""}},
      {"unsubscribe from nothing",
       arrayReply({stringReply("unsubscribe"), nilReply(), integerReply(0)}),
       {Kind::skip, ""}},
      {"pong array", arrayReply({stringReply("pong"), stringReply("")}), {Kind::skip, ""}},
      {"pong status", statusReply("PONG"), {Kind::skip, ""}},
      {"error reply",
       errorReply("ERR only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed"),
       {Kind::failure, "ERR only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed"}},
      {"other status", statusReply("OK"), {Kind::failure, "redis: unexpected status reply on a subscription"}},
      {"integer", integerReply(3), {Kind::failure, "redis: unexpected integer reply on a subscription"}},
      {"bulk string", stringReply("message"), {Kind::failure, "redis: unexpected string reply on a subscription"}},
      {"nil", nilReply(), {Kind::failure, "redis: unexpected nil reply on a subscription"}},
      {"empty array", arrayReply({}), {Kind::failure, "redis: unexpected array reply on a subscription"}},
      {"pattern message",
       arrayReply({stringReply("pmessage"), stringReply("r*"), stringReply("results"), stringReply("{}")}),
       {Kind::failure, "redis: unexpected array reply on a subscription"}},
      {"message without payload",
       arrayReply({stringReply("message"), stringReply("results")}),
       {Kind::failure, "redis: malformed message on a subscription"}},
      {"message with integer payload",
       arrayReply({stringReply("message"), stringReply("results"), integerReply(1)}),
       {Kind::failure, "redis: malformed message on a subscription"}},
      {"kind in upper case",
       arrayReply({stringReply("MESSAGE"), stringReply("results"), stringReply("{}")}),
       {Kind::failure, "redis: unexpected array reply on a subscription"}},
      {"kind as status",
       arrayReply({statusReply("message"), stringReply("results"), stringReply("{}")}),
       {Kind::failure, "redis: unexpected array reply on a subscription"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyPush(c.reply), c.expected);
  }
}

}  // namespace
}  // namespace tavo::redis
