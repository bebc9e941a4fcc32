#pragma once
// What the PostgreSQL tests share (header-only, so the catalogue tests can use it too): the
// throwaway server that scripts/services started, a private server a test may stop and start, a
// blocking session for checks from outside the pool, and a way to run coroutines to completion.

#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <libpq-fe.h>

namespace tavo::pg::testing {

// TAVO_TEST_DATABASE_URL; throws (failing the test) when it is not set.
inline std::string databaseUrl() {
  const char* url = std::getenv("TAVO_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error("TAVO_TEST_DATABASE_URL is not set: run the tests through scripts/test, or export "
                             "what `scripts/services env DIR` prints");
  }
  return url;
}

// The connection string with one more keyword, for either form (URI or keyword=value).
inline std::string withParameter(std::string connectionString, std::string_view keyword, std::string_view value) {
  if (connectionString.starts_with("postgres://") || connectionString.starts_with("postgresql://")) {
    connectionString += connectionString.find('?') == std::string::npos ? '?' : '&';
    connectionString += keyword;
    connectionString += '=';
    for (const char c : value) {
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

// The same settings in keyword=value form, as libpq reads them from any connection string.
inline std::string keywordForm(const std::string& connectionString) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), &error);
  if (options == nullptr) {
    const std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    throw std::runtime_error("cannot parse " + connectionString + ": " + message);
  }
  std::string form;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr && *option->val != '\0') form = withParameter(form, option->keyword, option->val);
  }
  PQconninfoFree(options);
  return form;
}

// A name no other test process uses at the same time (for application_name, schemas, tables).
inline std::string uniqueName(std::string_view prefix) {
  std::random_device random;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(random() % 1000000);
}

// A plain blocking libpq session, for setting up and checking from outside the code under test.
class Session {
 public:
  explicit Session(const std::string& connectionString) : connection_(PQconnectdb(connectionString.c_str())) {
    if (PQstatus(connection_) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(connection_);
      PQfinish(connection_);
      throw std::runtime_error("test session: " + message);
    }
    PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { PQfinish(connection_); }

  // Runs one or more statements (simple protocol); throws on failure.
  void execute(const std::string& sql) { PQclear(check(PQexec(connection_, sql.c_str()), sql)); }

  // The first column of the first row; throws on failure or when there is no row.
  std::string scalar(const std::string& sql) {
    PGresult* result = check(PQexec(connection_, sql.c_str()), sql);
    if (PQntuples(result) == 0) {
      PQclear(result);
      throw std::runtime_error("test session: no row from " + sql);
    }
    std::string value = PQgetvalue(result, 0, 0);
    PQclear(result);
    return value;
  }

 private:
  PGresult* check(PGresult* result, const std::string& sql) {
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string message = PQresultErrorMessage(result);
      PQclear(result);
      throw std::runtime_error("test session: " + sql + ": " + message);
    }
    return result;
  }

  PGconn* connection_;
};

// A PostgreSQL cluster of its own in a temporary folder, reachable only through a Unix socket
// there (so it needs no port). Under root the server runs as the "postgres" system user.
class PrivateServer {
 public:
  PrivateServer() {
    const char* bindir = std::getenv("TAVO_TEST_PG_BINDIR");
    if (bindir == nullptr || *bindir == '\0') {
      throw std::runtime_error("TAVO_TEST_PG_BINDIR is not set: run the tests through scripts/test");
    }
    bindir_ = bindir;
    std::string pattern = (std::filesystem::temp_directory_path() / "tavo-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    directory_ = pattern;
    if (::geteuid() == 0) {
      asServer_ = "runuser -u postgres -- ";
      run("chown postgres: '" + directory_ + "'");
    }
    run(asServer_ + "'" + bindir_ + "/initdb' -D '" + directory_ + "/data' -U postgres -A trust -E UTF8 " +
        "--locale=C.UTF-8 --no-sync >'" + directory_ + "/initdb.log' 2>&1");
    start();
  }

  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  ~PrivateServer() {
    std::system((asServer_ + "'" + bindir_ + "/pg_ctl' -D '" + directory_ + "/data' -m immediate -w stop " +
                 ">/dev/null 2>&1")
                    .c_str());
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  void start() {
    run(asServer_ + "'" + bindir_ + "/pg_ctl' -D '" + directory_ + "/data' -l '" + directory_ +
        "/data/server.log' -w -t 60 -o \"-c listen_addresses='' -c unix_socket_directories='" + directory_ +
        "' -c fsync=off\" start >/dev/null");
  }

  // Fast shutdown: the server closes every client connection.
  void stop() {
    run(asServer_ + "'" + bindir_ + "/pg_ctl' -D '" + directory_ + "/data' -m fast -w stop >/dev/null");
  }

  std::string connectionString() const { return "host=" + directory_ + " user=postgres dbname=postgres"; }

 private:
  void run(const std::string& command) const {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
  }

  std::string bindir_;
  std::string directory_;
  std::string asServer_;  // command prefix that drops root
};

// Runs the coroutine on a fresh io_context with the given number of threads and returns its value.
template <class T>
T runAwaitable(boost::asio::awaitable<T> task, unsigned threads = 1) {
  boost::asio::io_context io(static_cast<int>(threads));
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
  }
  return future.get();
}

}  // namespace tavo::pg::testing
