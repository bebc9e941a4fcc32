/*
 * Gives tests their database: connection strings, blocking sessions and a private cluster. The
 * string functions build on withParameter, which escapes a value for the form it finds. SqlSession
 * sends its statements through query(), which turns a failure into an exception, so run() and
 * scalar() look at good results only. PrivateServer drives initdb and pg_ctl through the shell;
 * its constructor leaves the server running, and stop() and start() may then alternate.
 */
#include "support/postgres.hpp"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace tavo::test {

std::string testDatabaseUrl() {
  const char* url = std::getenv("TAVO_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "TAVO_TEST_DATABASE_URL is not set: run the tests through scripts/test, or export "
        "what `scripts/services env DIR` prints");
  }
  return url;
}

std::string withParameter(std::string connectionString, std::string_view keyword, std::string_view value) {
  if (connectionString.starts_with("postgres://") || connectionString.starts_with("postgresql://")) {
    connectionString += connectionString.find('?') == std::string::npos ? '?' : '&';
    connectionString += keyword;
    connectionString += '=';
    for (const char c : value) {
      // Other bytes are percent-encoded: "-c search_path=s" becomes "-c%20search_path%3Ds". The
      // casts to unsigned char keep a byte above 127 from being negative, which would break
      // isalnum and the index into hex.
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
      if (plain) {
        connectionString += c;
      } else {
        static constexpr char hex[] = "0123456789ABCDEF";
        connectionString += '%';
        connectionString += hex[static_cast<unsigned char>(c) >> 4];
        connectionString += hex[static_cast<unsigned char>(c) & 15];
      }
    }
    return connectionString;
  }
  // The quotes let a value hold spaces, and a backslash guards a quote or backslash inside it:
  // it's becomes 'it\'s'. A leading space before the first keyword does no harm to libpq.
  connectionString += ' ';
  connectionString += keyword;
  connectionString += "='";
  for (const char c : value) {
    if (c == '\'' || c == '\\') connectionString += '\\';
    connectionString += c;
  }
  connectionString += '\'';
  return connectionString;
}

std::string withSearchPath(const std::string& url, const std::string& schema, const std::string& more) {
  return withParameter(url, "options", "-c search_path=" + schema + (more.empty() ? "" : " " + more));
}

std::string keywordForm(const std::string& connectionString) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), &error);
  if (options == nullptr) {
    // The message is copied before its buffer is freed, as the exception needs it afterwards.
    const std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    throw std::runtime_error("cannot parse " + connectionString + ": " + message);
  }
  std::string form;
  // The array lists the keywords libpq knows and ends at a null keyword; those without a value are
  // left out. `form` never begins with a URI scheme, so withParameter keeps to the quoted form.
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr && *option->val != '\0') form = withParameter(form, option->keyword, option->val);
  }
  PQconninfoFree(options);
  return form;
}

SqlSession::SqlSession(const std::string& url) : connection_(PQconnectdb(url.c_str()), &PQfinish) {
  // connection_ is already built here, so PQfinish still runs when this throws.
  if (PQstatus(connection_.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("test session: ") + PQerrorMessage(connection_.get()));
  // libpq prints notices to standard error by default; this drops them.
  PQsetNoticeProcessor(
      connection_.get(), [](void*, const char*) {}, nullptr);
}

SqlSession::Result SqlSession::query(const std::string& sql) {
  // PQexec gives the result of the last statement in the text. It is owned before the status is
  // checked, so a throw clears it too.
  Result result(PQexec(connection_.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error("test session: " + sql.substr(0, 200) + ": " + PQresultErrorMessage(result.get()));
  return result;
}

std::optional<std::string> SqlSession::run(const std::string& sql) {
  const Result result = query(sql);
  if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0 || PQgetisnull(result.get(), 0, 0))
    return std::nullopt;
  return std::string(PQgetvalue(result.get(), 0, 0));
}

std::string SqlSession::scalar(const std::string& sql) {
  const Result result = query(sql);
  // A command that returns no rows ends here as well, so scalar() suits queries and execute() the
  // rest.
  if (PQntuples(result.get()) == 0) throw std::runtime_error("test session: no row from " + sql);
  return PQgetvalue(result.get(), 0, 0);
}

PrivateServer::PrivateServer() {
  const char* bindir = std::getenv("TAVO_TEST_PG_BINDIR");
  if (bindir == nullptr || *bindir == '\0') {
    throw std::runtime_error("TAVO_TEST_PG_BINDIR is not set: run the tests through scripts/test");
  }
  bindir_ = bindir;
  // initdb and the server refuse to run as root. The folder made by mkdtemp is open to its owner
  // alone, so it must change hands before the postgres user can work in it.
  if (::geteuid() == 0) {
    asServer_ = "runuser -u postgres -- ";
    run("chown postgres: '" + directory_.path() + "'");
  }
  run(asServer_ + "'" + bindir_ + "/initdb' -D '" + directory_.file("data") + "' -U postgres -A trust -E UTF8 " +
      "--locale=C.UTF-8 --no-sync >'" + directory_.file("initdb.log") + "' 2>&1");
  start();
}

// Runs before directory_ is destroyed, so the server is down when its files go. The exit status is
// ignored, since after stop() there is nothing left to end.
PrivateServer::~PrivateServer() { std::system((pgCtl("-m immediate -w stop") + " >/dev/null 2>&1").c_str()); }

void PrivateServer::start() {
  // -w waits until the server accepts connections, for 60 seconds at most, so a test may connect
  // once this returns. The empty listen_addresses turns TCP off, leaving the socket in the folder
  // that connectionString() names as host.
  run(pgCtl("-l '" + directory_.file("data/server.log") +
            "' -w -t 60 -o \"-c listen_addresses='' -c unix_socket_directories='" + directory_.path() +
            "' -c fsync=off\" start") +
      " >/dev/null");
}

// The wait for the shutdown to finish is what lets start() follow directly.
void PrivateServer::stop() { run(pgCtl("-m fast -w stop") + " >/dev/null"); }

std::string PrivateServer::pgCtl(const std::string& arguments) const {
  return asServer_ + "'" + bindir_ + "/pg_ctl' -D '" + directory_.file("data") + "' " + arguments;
}

void PrivateServer::run(const std::string& command) const {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace tavo::test
