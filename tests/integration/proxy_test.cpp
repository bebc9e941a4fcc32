// The identity a proxy asserts, end to end with the real nginx: the two example configurations of
// docs/deploy/ (only their ports and paths changed) in front of the real service, and
// scripts/run's development stack. Each checks what reaches the service with and without
// credentials, and that identity headers a client sends never pass.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/markup.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every copy a client might send, in both letter cases, beside whatever else the request holds.
const std::vector<std::string> kForged = {
    "X-Auth-Subject: mallory",   "x-auth-subject: eve",        "X-Auth-Username: Mallory",
    "X-Auth-Email: m@evil.test", "X-Auth-Roles: admin,editor", "X-Auth-Subject: mallory-again",
};
const std::string kNotSignedIn = "Not signed in:</strong> requests reach the service without identity headers";

std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

unsigned byteAt(const std::string& bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = byteAt(bytes, i) << 16 | byteAt(bytes, i + 1) << 8 | byteAt(bytes, i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(n >> shift) & 63]);
  }
  if (i < bytes.size()) {
    unsigned n = byteAt(bytes, i) << 16;
    if (i + 1 < bytes.size()) n |= byteAt(bytes, i + 1) << 8;
    out.push_back(kDigits[(n >> 18) & 63]);
    out.push_back(kDigits[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string basicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password);
}

// A port nothing listens on now, for nginx to take next.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string nginxBinary() { return ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx"; }

// The text with `from` replaced, which must stand in it exactly once: an example that changes
// shape fails here instead of being tested in a form nobody ships.
std::string substitute(std::string text, const std::string& from, const std::string& to) {
  EXPECT_EQ(occurrences(text, from), 1u) << from;
  if (std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string example(const std::string& name) {
  return readFile(requiredEnv("TAVO_SOURCE_DIR") + "/docs/deploy/" + name);
}

// nginx over a folder of its own: a main configuration with the pid, log and temporary paths
// there (so it needs no privileges) and, inside its http block, the site's text, as a file in
// nginx's conf.d would be.
class Nginx {
 public:
  Nginx() {
    // Under root the workers run as nobody, who must reach the password file and the temporary
    // folders.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }

  void configure(const std::string& site) {
    writeFile(dir_.file("site.conf"), site);
    std::string main = "daemon off;\nworker_processes 1;\n";
    main += "pid " + dir_.file("nginx.pid") + ";\n";
    main += "error_log " + dir_.file("error.log") + " warn;\n";
    main += "events {}\nhttp {\n  access_log off;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      main += std::string("  ") + kind + "_temp_path " + dir_.file(std::string("temp-") + kind) + ";\n";
    main += "  include " + dir_.file("site.conf") + ";\n}\n";
    writeFile(dir_.file("nginx.conf"), main);
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // nginx -t: the exit status and what it said.
  std::pair<std::optional<int>, std::string> check() const {
    ChildProcess test({.argv = {nginxBinary(), "-t", "-p", dir_.path() + "/", "-c", dir_.file("nginx.conf")},
                       .env = baseEnvironment(),
                       .stdoutPath = dir_.file("check.txt"),
                       .stderrPath = dir_.file("check.txt")});
    auto status = test.waitExit(30s);
    return {status, readFile(dir_.file("check.txt"))};
  }

  // Starts it and waits until every port accepts.
  void start(const std::vector<int>& ports) {
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = {nginxBinary(), "-p", dir_.path() + "/", "-c", dir_.file("nginx.conf")},
                              .env = baseEnvironment(),
                              .stdoutPath = dir_.file("stderr.txt"),
                              .stderrPath = dir_.file("stderr.txt")});
    for (int port : ports)
      ASSERT_TRUE(waitForPort(port, 20s)) << "nginx does not listen on " << port << ":\n"
                                          << readFile(dir_.file("stderr.txt")) << readFile(dir_.file("error.log"));
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// The upload page of the shipped templates, its content replaced by the caller as the service
// read it: the banner of the site bar stays as shipped.
constexpr const char* kIdentityPage =
    "{% block content %}<pre>id=[{{ User.Id }}] name=[{{ User.Name }}] email=[{{ User.Email }}] roles="
    "{% for r in User.Roles %}[{{ r }}]{% endfor %}</pre>{% endblock %}";

std::string identity(const std::string& id, const std::string& name, const std::string& email,
                     const std::string& roles) {
  return "id=[" + id + "] name=[" + name + "] email=[" + email + "] roles=" + roles;
}

// What the page shows of the caller; "" when it shows none.
std::string shownIdentity(const HttpResponse& r) {
  const std::size_t start = r.body.find("<pre>id=[");
  const std::size_t end = r.body.find("</pre>", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return r.body.substr(start + 5, end - start - 5);
}

std::unique_ptr<TavoServer> identityService() {
  auto server = std::make_unique<TavoServer>();
  writeFile(server->path("templates/upload.html"), kIdentityPage);
  return server;
}

struct ProxyCase {
  std::string label;
  std::vector<std::string> headers;
  int status;
  std::string shown;  // the identity the service saw, when the status is 200
};

void checkThrough(int port, const std::vector<ProxyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = request("GET", "/upload/", c.headers, {}, port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_EQ(shownIdentity(*r), c.shown);
      // Signed in or not, the page says which.
      EXPECT_EQ(r->body.find(kNotSignedIn) != std::string::npos, c.shown.starts_with("id=[]")) << r->body;
    } else {
      EXPECT_EQ(r->body.find("id=["), std::string::npos);
    }
  }
}

TEST(Identity, PagesSayWhenTheCallerHasNoSubject) {
  TavoServer server;
  const std::string notice = "<a href=\"/assets/identity.html\">";
  struct Case {
    std::vector<std::string> headers;
    bool signedIn;
    std::string shownName;  // after "Signed in as", empty for none
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{"X-Auth-Username: Ann", "X-Auth-Email: ann@example.org"}, false, ""},  // a name is not a subject
      {{"X-Auth-Subject: s-1", "X-Auth-Username: Ann"}, true, "Ann"},
      {{"X-Auth-Subject: s-1", "X-Auth-Email: ann@example.org"}, true, "ann@example.org"},
      {{"X-Auth-Subject: s-1"}, true, ""},
  };
  for (const std::string page : {"/upload/", "/me/images/"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(page + " " + (c.headers.empty() ? "without headers" : c.headers.front()));
      auto r = request("GET", page, c.headers);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->body.find(kNotSignedIn) == std::string::npos, c.signedIn);
      EXPECT_EQ(r->body.find(notice) == std::string::npos, c.signedIn);
      EXPECT_EQ(r->body.find("role=\"note\"") == std::string::npos, c.signedIn);
      const std::string signedInAs = "Signed in as <strong>" + c.shownName + "</strong>";
      EXPECT_EQ(r->body.find("Signed in as") != std::string::npos, !c.shownName.empty());
      if (!c.shownName.empty()) {
        EXPECT_NE(r->body.find(signedInAs), std::string::npos);
      }
    }
  }
  // The notice links to a page the service itself serves.
  auto help = request("GET", "/assets/identity.html");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 200);
  EXPECT_EQ(help->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(help->body.find("<h1>Identity and the proxy</h1>"), std::string::npos);
}

TEST(Identity, BasicAuthExampleSignsInThePasswordsOwnerAndNoOneElse) {
  const auto service = identityService();
  const int port = freePort();
  std::string site = example("basic-auth.conf");
  site = substitute(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
  Nginx proxy;
  site = substitute(site, "auth_basic_user_file /etc/nginx/tavo.htpasswd;",
                    "auth_basic_user_file " + proxy.file("tavo.htpasswd") + ";");
  proxy.configure(site);
  writeFile(proxy.file("tavo.htpasswd"), "alice:{PLAIN}wonderland\nbob.smith:{PLAIN}b0b\n");
  fs::permissions(proxy.file("tavo.htpasswd"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto [checked, said] = proxy.check();
  ASSERT_EQ(checked, 0) << said;
  proxy.start({port});

  const std::string alice = identity("alice", "alice", "", "[]");
  checkThrough(port,
               {
                   {"her own password", {basicAuth("alice", "wonderland")}, 200, alice},
                   {"identity headers of her own", plus({basicAuth("alice", "wonderland")}, kForged), 200, alice},
                   {"another user", {basicAuth("bob.smith", "b0b")}, 200, identity("bob.smith", "bob.smith", "", "[]")},
                   {"no credentials", {}, 401, ""},
                   {"identity headers alone", kForged, 401, ""},
                   {"a wrong password", plus({basicAuth("alice", "alice")}, kForged), 401, ""},
                   {"an unknown user", {basicAuth("mallory", "wonderland")}, 401, ""},
               });
  auto refused = request("GET", "/me/images/", {}, {}, port);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header("WWW-Authenticate"), "Basic realm=\"tavo\"");
}

TEST(Identity, AuthRequestExampleTakesTheIdentityTheAuthenticatorAnswers) {
  const auto service = identityService();
  const int port = freePort();
  const int authPort = freePort();
  std::string site = example("auth-request.conf");
  site = substitute(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
  site = substitute(site, "proxy_pass http://127.0.0.1:9000/check;",
                    "proxy_pass http://127.0.0.1:" + std::to_string(authPort) + "/check;");
  // The authenticating service, as small as one can be: bearer tokens it knows, and a 500 for any
  // identity header that reached it, which the example must keep from it as well.
  site += "server {\n  listen 127.0.0.1:" + std::to_string(authPort) +
          ";\n  location = /check {\n"
          "    if ($http_x_auth_subject != \"\") { return 500; }\n"
          "    if ($http_x_auth_roles != \"\") { return 500; }\n"
          "    if ($http_authorization = \"Bearer alice-token\") {\n"
          "      add_header X-Auth-Subject u-4711;\n"
          "      add_header X-Auth-Username \"Alice Liddell\";\n"
          "      add_header X-Auth-Email alice@example.org;\n"
          "      add_header X-Auth-Roles \"admin,editor\";\n"
          "      return 204;\n"
          "    }\n"
          "    if ($http_authorization = \"Bearer nameless-token\") { return 204; }\n"
          "    if ($http_authorization = \"Bearer locked-token\") { return 403; }\n"
          "    return 401;\n"
          "  }\n}\n";
  Nginx proxy;
  proxy.configure(site);
  auto [checked, said] = proxy.check();
  ASSERT_EQ(checked, 0) << said;
  proxy.start({port, authPort});

  const std::string alice = identity("u-4711", "Alice Liddell", "alice@example.org", "[admin][editor]");
  const std::string nobody = identity("", "", "", "[]");
  checkThrough(port,
               {
                   {"a known token", {"Authorization: Bearer alice-token"}, 200, alice},
                   {"identity headers beside it", plus({"Authorization: Bearer alice-token"}, kForged), 200, alice},
                   // Let through without an identity: the client's copies must not stand in for one.
                   {"an answer without identity", plus({"Authorization: Bearer nameless-token"}, kForged), 200, nobody},
                   {"no token", {}, 401, ""},
                   {"identity headers alone", kForged, 401, ""},
                   {"a token refused", plus({"Authorization: Bearer locked-token"}, kForged), 403, ""},
                   {"an unknown token", {"Authorization: Bearer guess"}, 401, ""},
               });
}

// scripts/run, with the programs of this build and a run folder of the test's own: the proxy
// signs in the development user, a client's identity headers do not pass, a second run leaves the
// first alone, and Ctrl-C stops everything.
TEST(Identity, DevelopmentStackSignsInOneUserAndRunsOnce) {
  PortLock portLock;  // the stack takes 8080 as the service does
  const std::string source = requiredEnv("TAVO_SOURCE_DIR");
  const fs::path build = fs::path(requiredEnv("TAVO_BINARY")).parent_path().parent_path().parent_path();
  TempDir folder;
  // Under root PostgreSQL runs as its own user and must pass through to the run folder.
  fs::permissions(folder.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  TempDir logs;
  const std::string runFolder = folder.file("run");
  // A name that needs quoting in the proxy's configuration.
  const std::string user = "Dev \"Q\" O'Neil \\ tester";
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  env["TAVO_RUN_BUILD"] = build.string();
  env["TAVO_RUN_FOLDER"] = runFolder;
  env["TAVO_DEV_USER"] = user;
  auto startRun = [&](const std::string& name) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{.argv = {source + "/scripts/run"},
                                                                .env = env,
                                                                .stdoutPath = logs.file(name + ".out"),
                                                                .stderrPath = logs.file(name + ".err")});
  };
  auto first = startRun("first");
  auto said = [&](const std::string& name) {
    return readFile(logs.file(name + ".out")) + readFile(logs.file(name + ".err"));
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (readFile(logs.file("first.out")).find("open http://localhost:8000/") == std::string::npos) {
    ASSERT_TRUE(first->running()) << said("first");
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << said("first");
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = readFile(logs.file("first.out"));
  EXPECT_NE(out.find("tavo: PostgreSQL is up on 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("tavo: Redis is up on 127.0.0.1:"), std::string::npos) << out;

  // Through the proxy: the development user, whatever the client claims.
  const std::string signedIn = "Signed in as <strong>" + escapeMarkup(user) + "</strong>";
  for (const auto& headers : {std::vector<std::string>{}, kForged}) {
    auto page = request("GET", "/upload/", headers, {}, 8000);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(signedIn), std::string::npos) << page->body;
    EXPECT_EQ(page->body.find(kNotSignedIn), std::string::npos);
    EXPECT_EQ(page->body.find("allory"), std::string::npos);
    EXPECT_EQ(page->body.find("admin-menu"), std::string::npos);  // no roles unless TAVO_DEV_ROLES names them
  }
  // The service itself: nobody.
  auto direct = request("GET", "/upload/", {}, {}, 8080);
  ASSERT_TRUE(direct);
  EXPECT_NE(direct->body.find(kNotSignedIn), std::string::npos);
  // The host the browser asked for reaches the service, so a same-site upload is not taken for a
  // cross-site one; a cross-site one still is.
  auto sameSite = request("POST", "/upload/", {"Origin: http://localhost"}, {}, 8000);
  ASSERT_TRUE(sameSite);
  EXPECT_NE(sameSite->status, 403) << sameSite->body;
  auto crossSite = request("POST", "/upload/", {"Origin: http://elsewhere.example"}, {}, 8000);
  ASSERT_TRUE(crossSite);
  EXPECT_EQ(crossSite->status, 403);
  // An image larger than nginx keeps in memory passes through its temporary files.
  std::string large(3 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i / 4096 % 26);
  writeFile(runFolder + "/target/Large", large);
  auto image = request("GET", "/Large.jpg", {}, {}, 8000);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_TRUE(image->body == large) << image->body.size() << " bytes";

  // A second run finds the first and leaves everything of it as it was.
  auto second = startRun("second");
  EXPECT_EQ(second->waitExit(60s), 1) << said("second");
  EXPECT_NE(said("second").find("another scripts/run (pid " + std::to_string(first->pid()) + ") is using"),
            std::string::npos)
      << said("second");
  EXPECT_EQ(said("second").find("tavo: stopped"), std::string::npos);
  auto list = request("GET", "/me/images/", {}, {}, 8000);  // the database still answers
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200) << list->body;
  const std::string redisPid = readFile(runFolder + "/services/redis/redis.pid");
  ASSERT_FALSE(redisPid.empty());
  EXPECT_EQ(::kill(std::stoi(redisPid), 0), 0) << "Redis is gone";
  ASSERT_TRUE(first->running()) << said("first");

  // Ctrl-C stops the whole stack.
  first->signal(SIGINT);
  EXPECT_EQ(first->waitExit(60s), 130) << said("first");
  EXPECT_NE(said("first").find("tavo: stopped"), std::string::npos) << said("first");
  EXPECT_FALSE(waitForPort(8080, 100ms));
  EXPECT_FALSE(waitForPort(8000, 100ms));
  EXPECT_FALSE(fs::exists(runFolder + "/services/pg/postmaster.pid"));
  EXPECT_FALSE(fs::exists(runFolder + "/proxy/nginx.pid"));
  // Redis has said it stopped, but its process may take a moment to go.
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (::kill(std::stoi(redisPid), 0) == 0 && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(std::stoi(redisPid), 0), 0) << "Redis still runs";
}

}  // namespace
}  // namespace tavo::test
