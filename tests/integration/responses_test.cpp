// How pages answer through the real binary: render failures before and after output, template
// edits seen by the next render, the plain error answer byte for byte, sniffed page types, and
// identity headers counted only from trusted peers. The pages render through templates written
// by each test; the image list of an owner without images needs no rows of its own.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An owner no other test plants images for, so the list page renders its empty branch.
const std::string kCaller = "X-Auth-Subject: responses-test-nobody";

class Responses : public ::testing::Test {
 protected:
  TavoServer& start(std::map<std::string, std::string> env = {}) {
    TavoServer::Options options;
    options.shippedFiles = false;
    options.env = std::move(env);
    server_ = std::make_unique<TavoServer>(options);
    // Something else on the port would answer in our place.
    EXPECT_TRUE(server_->process().running()) << server_->process().stderrText();
    writeTemplate("_base.html",
                  R"({% include "_header.html" %}{% block content %}{% endblock %}{% include "_footer.html" %})");
    for (const char* name : {"_header.html", "_navigation.html", "_footer.html"}) writeTemplate(name, "");
    writeTemplate("image_list.html", "{% block content %}list{% endblock %}");
    return *server_;
  }

  void writeTemplate(const std::string& name, const std::string& text) {
    writeFile(server_->path("templates/" + name), text);
  }

  std::string stderrText() { return server_->process().stderrText(); }

  // Abort entries may be written a moment after the client saw the connection close.
  bool logEventuallyHas(const std::string& part) {
    return eventually([&] { return stderrText().find(part) != std::string::npos; }, 5s);
  }

  // The raw bytes of the list page's answer, up to the server closing the connection.
  std::string rawListPage() {
    Connection c;
    c.send("GET /me/images/ HTTP/1.1\r\nHost: localhost\r\n" + kCaller + "\r\nConnection: close\r\n\r\n");
    std::string raw = c.readAll(5s);
    EXPECT_TRUE(c.closedByPeer(0ms));
    return raw;
  }

  std::unique_ptr<TavoServer> server_;
};

// The body of a chunked message that may break off: the complete chunks, and whether the
// terminating empty chunk arrived.
std::pair<std::string, bool> dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const std::size_t line = body.find("\r\n");
    if (line == std::string_view::npos) return {out, false};
    const std::size_t size = std::stoul(std::string(body.substr(0, line)), nullptr, 16);
    if (body.size() < line + 2 + size + 2) return {out, false};
    if (size == 0) return {out, true};
    out.append(body.substr(line + 2, size));
    body.remove_prefix(line + 2 + size + 2);
  }
}

TEST_F(Responses, AMissingFooterFailsBeforeAnyOutputWithoutReadingThePage) {
  start();
  fs::remove(server_->path("templates/_footer.html"));
  fs::remove(server_->path("templates/image_list.html"));
  EXPECT_EQ(rawListPage(), "") << "no status line, nothing";
  EXPECT_TRUE(logEventuallyHas("templates/_footer.html")) << stderrText();
  const std::string log = stderrText();
  EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("image_list.html"), std::string::npos) << "the page file is not read:\n" << log;

  // The footer back, and the page answers again; the process went on.
  writeTemplate("_footer.html", "");
  writeTemplate("image_list.html", "{% block content %}list{% endblock %}");
  auto r = request("GET", "/me/images/", {kCaller});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "list");
}

TEST_F(Responses, ARenderFailureAfterOutputLeavesATruncatedBody) {
  start();
  // Far more than the writer holds back, so the status line and part of the page are sent.
  std::string literal;
  for (int i = 0; literal.size() < 100 * 1024; ++i) literal += "line " + std::to_string(i) + "\n";
  writeTemplate("image_list.html", "{% block content %}" + literal + "{{ User.NoSuchField }}tail{% endblock %}");

  const std::string raw = rawListPage();
  const std::size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << raw.substr(0, 200);
  const std::string head = raw.substr(0, headEnd + 2);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  const auto [body, complete] = dechunk(std::string_view(raw).substr(headEnd + 4));
  EXPECT_FALSE(complete) << "the chunked body must break off without its last chunk";
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(literal.rfind(body, 0), 0u) << "what arrived is the start of the page";
  EXPECT_TRUE(logEventuallyHas("NoSuchField")) << stderrText();
}

TEST_F(Responses, ARenderFailureBeforeOutputLeavesNothing) {
  start();
  // The text before the failure is still held back by the server, and is discarded.
  writeTemplate("image_list.html", "{% block content %}held back{{ User.NoSuchField }}{% endblock %}");
  EXPECT_EQ(rawListPage(), "");
  EXPECT_TRUE(logEventuallyHas("NoSuchField")) << stderrText();
}

TEST_F(Responses, AnEditedTemplateIsUsedByTheNextRender) {
  start();
  const std::string page = server_->path("templates/image_list.html");
  struct Case {
    std::string content;
    bool byRename;  // replaced by renaming a new file over it, else rewritten in place
  };
  // Same-sized edits in quick succession: nothing but the content tells them apart.
  const std::vector<Case> cases = {
      {"one", false}, {"two", false}, {"six", true}, {"ten", false}, {"a longer page", true},
  };
  for (const auto& c : cases) {
    const std::string text = "{% block content %}" + c.content + "{% endblock %}";
    if (c.byRename) {
      writeFile(page + ".new", text);
      fs::rename(page + ".new", page);
    } else {
      writeFile(page, text);
    }
    auto r = request("GET", "/me/images/", {kCaller});
    ASSERT_TRUE(r) << c.content;
    EXPECT_EQ(r->status, 200) << c.content;
    EXPECT_EQ(r->body, c.content);
  }
}

TEST_F(Responses, ReturnErrorSendsTheStatusAndTheMessageBytesOnly) {
  start();
  auto r = request("GET", "/i/responses-test-no-such-image", {kCaller});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->body, "Image Not Found");
  EXPECT_FALSE(r->chunked);
  // The handler sets no header: the type is sniffed, the rest is the server's own.
  std::vector<std::string> names;
  for (const auto& [name, value] : r->headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Date"}));
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("Content-Length"), "15");
}

TEST_F(Responses, PagesGetTheirTypeBySniffing) {
  start();
  struct Case {
    std::string page;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"<!DOCTYPE html><p>x</p>", "text/html; charset=utf-8"},
      {" \n\t<html><body>x</body></html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"just words", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    writeTemplate("image_list.html", "{% block content %}" + c.page + "{% endblock %}");
    auto r = request("GET", "/me/images/", {kCaller});
    ASSERT_TRUE(r) << c.page;
    EXPECT_EQ(r->status, 200) << c.page;
    EXPECT_EQ(r->body, c.page) << c.page;
    EXPECT_EQ(r->header("Content-Type"), c.type) << c.page;
  }
}

TEST_F(Responses, IdentityHeadersCountOnlyFromTrustedPeers) {
  const std::string named = "id=[responses-test-nobody] name=[Ann] email=[ann@example.com] roles=2 admin=true";
  const std::string nobody = "id=[] name=[] email=[] roles=1 admin=false";
  struct Case {
    std::optional<std::string> trusted;  // TAVO_TRUSTED_PROXIES, nullopt for unset
    std::string page;
  };
  const std::vector<Case> cases = {
      {std::nullopt, named},
      {"127.0.0.1", named},
      {"10.9.9.9", nobody},
      {"10.0.0.0/8,::1/128", nobody},
      {"192.0.2.1,127.0.0.1/32", named},
  };
  for (const auto& c : cases) {
    const std::string label = c.trusted.value_or("(unset)");
    std::map<std::string, std::string> env;
    if (c.trusted) env["TAVO_TRUSTED_PROXIES"] = *c.trusted;
    start(env);
    if (!server_->listening()) {
      ADD_FAILURE() << label << ": " << stderrText();
      continue;
    }
    writeTemplate("image_list.html",
                  "{% block content %}id=[{{ User.Id }}] name=[{{ User.Name }}] email=[{{ User.Email }}] "
                  "roles={{ User.Roles | length }} admin={{ User.HasRole(\"admin\") }}{% endblock %}");
    auto r = request("GET", "/me/images/",
                     {kCaller, "X-Auth-Username: Ann", "X-Auth-Email: ann@example.com", "X-Auth-Roles: admin,editor"});
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 200) << label;
    EXPECT_EQ(r->body, c.page) << label;
    server_.reset();
  }
}

}  // namespace
}  // namespace tavo::test
