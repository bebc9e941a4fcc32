#pragma once
// PostgreSQL as tests meet it: the throwaway server the test scripts started, connection strings
// with settings added, a blocking session for setting up and checking from outside the code under
// test, and a cluster of a test's own that it may stop and start.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "support/process.hpp"

namespace tavo::test {

// TAVO_TEST_DATABASE_URL; throws (failing the test) when it is not set.
std::string testDatabaseUrl();

// The connection string with one more keyword, for either form (URI or keyword=value).
std::string withParameter(std::string connectionString, std::string_view keyword, std::string_view value);

// The connection string with "-c search_path=<schema>" added, in either form libpq reads, and
// any further session settings ("-c TimeZone=UTC") after it.
std::string withSearchPath(const std::string& url, const std::string& schema, const std::string& more = {});

// The same settings in keyword=value form, as libpq reads them from any connection string.
std::string keywordForm(const std::string& connectionString);

// A blocking libpq session of the test's own, apart from the connections under test. Every
// statement runs with the simple protocol, several in one text if need be; a failing one throws
// std::runtime_error with the server's message.
class SqlSession {
 public:
  explicit SqlSession(const std::string& url);

  // Runs the statements; the first cell of the last one's first row, nullopt for none or null.
  std::optional<std::string> run(const std::string& sql);
  void execute(const std::string& sql) { run(sql); }
  // The first cell of the last statement's first row ("" for null); throws when there is no row.
  std::string scalar(const std::string& sql);

 private:
  using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
  Result query(const std::string& sql);

  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

// A PostgreSQL cluster of its own in a temporary folder, reachable only through a Unix socket
// there (so it needs no port). Under root the server runs as the "postgres" system user. Needs
// TAVO_TEST_PG_BINDIR, as the test scripts set it.
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();  // an immediate shutdown
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  void start();
  // Fast shutdown: the server closes every client connection.
  void stop();

  std::string connectionString() const { return "host=" + directory_.path() + " user=postgres dbname=postgres"; }

 private:
  // Runs a command of the server's programs, as its user; throws when it fails.
  void run(const std::string& command) const;
  std::string pgCtl(const std::string& arguments) const;

  TempDir directory_;
  std::string bindir_;
  std::string asServer_;  // command prefix that drops root
};

}  // namespace tavo::test
