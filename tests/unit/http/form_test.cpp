#include "http/form.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "support/memory_request.hpp"
#include "support/run_task.hpp"

namespace tavo::http {
namespace {

using test::MemoryBody;
using tavo::test::runTask;

// "name=value" per value, names in order, values in the order sent; or "error: ...".
std::string describe(const Expected<FormValues>& values) {
  if (!values) return "error: " + values.error().message;
  std::string out;
  for (const auto& [name, all] : *values)
    for (const auto& value : all) out += name + "=" + value + "\n";
  return out;
}

TEST(UrlEncoded, Table) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const std::string invalid = "error: form: invalid percent escape in URL-encoded text";
  const Case cases[] = {
      {"", ""},
      {"a=1&b=2", "a=1\nb=2\n"},
      {"b=2&a=1&b=3", "a=1\nb=2\nb=3\n"},
      {"q=x+y%20z", "q=x y z\n"},
      {"%2B=%2b%26%3D+", "+=+&= \n"},
      {"name=%C3%A9t%C3%A9", "name=\xC3\xA9t\xC3\xA9\n"},
      {"flag", "flag=\n"},
      {"flag&x=", "flag=\nx=\n"},
      {"=v&=w", "=v\n=w\n"},
      {"&&a=1&&", "a=1\n"},
      {"a==b", "a==b\n"},
      {"a=1;b=2", "a=1;b=2\n"},
      {"a=%00", std::string("a=\0\n", 4)},
      {"a=%zz", invalid},
      {"%zz=1", invalid},
      {"a=%4", invalid},
      {"a=%", invalid},
      {"ok=1&bad=%g1", invalid},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(describe(parseUrlEncoded(row.text)), row.expected);
  }
}

TEST(UrlEncoded, LookupTakesTheFirstValue) {
  auto values = parseUrlEncoded("action=update&action=delete&empty=").value();
  EXPECT_EQ(values.get("action"), "update");
  ASSERT_NE(values.all("action"), nullptr);
  EXPECT_EQ(values.all("action")->size(), 2u);
  EXPECT_EQ(values.get("empty"), "");
  EXPECT_TRUE(values.has("empty"));
  EXPECT_EQ(values.get("missing"), "");
  EXPECT_FALSE(values.has("missing"));
  EXPECT_EQ(values.get("Action"), "");  // names are case-sensitive
}

Expected<FormValues> readFormOf(std::string method, std::string_view contentType, std::string body,
                                std::string query = "", std::size_t readSize = 7) {
  MemoryBody reader(std::move(body), readSize);
  Request request;
  request.method = std::move(method);
  request.query = std::move(query);
  if (!contentType.empty()) request.headers.set("Content-Type", contentType);
  request.body = &reader;
  return runTask(readForm(request));
}

TEST(ReadForm, Table) {
  struct Case {
    const char* label;
    std::string method;
    std::string contentType;
    std::string body;
    std::string expected;
  };
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHi\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n\r\nPNG\r\n"
      "--b--\r\n";
  const Case cases[] = {
      {"POST", "POST", "application/x-www-form-urlencoded", "action=update&title=A+b", "action=update\ntitle=A b\n"},
      {"PUT", "PUT", "application/x-www-form-urlencoded", "a=1", "a=1\n"},
      {"PATCH", "PATCH", "application/x-www-form-urlencoded", "a=1", "a=1\n"},
      {"type in other letter case, with parameters", "POST", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8", "a=1",
       "a=1\n"},
      {"GET body is not read", "GET", "application/x-www-form-urlencoded", "a=1", ""},
      {"DELETE body is not read", "DELETE", "application/x-www-form-urlencoded", "a=1", ""},
      {"method letter case counts", "post", "application/x-www-form-urlencoded", "a=1", ""},
      {"no Content-Type", "POST", "", "a=1", ""},
      {"another type", "POST", "text/plain", "a=1", ""},
      {"JSON", "POST", "application/json", "{\"a\":1}", ""},
      {"malformed body", "POST", "application/x-www-form-urlencoded", "a=%zz",
       "error: form: invalid percent escape in URL-encoded text"},
      {"multipart fields, file dropped", "POST", "multipart/form-data; boundary=b", multipart, "title=Hi\n"},
      {"multipart with any method", "GET", "multipart/form-data; boundary=b", multipart, "title=Hi\n"},
      {"broken multipart", "POST", "multipart/form-data; boundary=b", "--b\r\n",
       "error: multipart: unexpected end of body"},
      {"multipart without boundary", "POST", "multipart/form-data", multipart,
       "error: no multipart boundary param in Content-Type"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(describe(readFormOf(row.method, row.contentType, row.body)), row.expected);
  }
}

TEST(ReadForm, NeverReadsTheQuery) {
  EXPECT_EQ(describe(readFormOf("GET", "", "", "action=delete")), "");
  EXPECT_EQ(describe(readFormOf("POST", "application/x-www-form-urlencoded", "title=t", "action=delete")), "title=t\n");
}

TEST(ReadForm, UrlEncodedBodyUpTo10MiB) {
  constexpr std::size_t kLimit = 10485760;
  const std::string fits = "a=" + std::string(kLimit - 2, 'x');
  auto values = readFormOf("POST", "application/x-www-form-urlencoded", fits, "", 65536);
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(values->get("a").size(), kLimit - 2);

  EXPECT_EQ(describe(readFormOf("POST", "application/x-www-form-urlencoded", fits + "x", "", 65536)),
            "error: http: POST too large");

  // A declared length over the limit fails before the body is read.
  MemoryBody body(fits + "x", 1000);
  Request request;
  request.method = "POST";
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.contentLength = kLimit + 1;
  request.body = &body;
  EXPECT_EQ(describe(runTask(readForm(request))), "error: http: POST too large");
  EXPECT_EQ(body.consumed(), 0u);
}

TEST(ReadForm, BrokenConnection) {
  MemoryBody body("a=1&b=", 4, "unexpected EOF");
  Request request;
  request.method = "POST";
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = &body;
  EXPECT_EQ(describe(runTask(readForm(request))), "error: unexpected EOF");
}

}  // namespace
}  // namespace tavo::http
