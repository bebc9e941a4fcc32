// Database messages reach callers on one line, whatever libpq or the server put into them.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pg/database.hpp"
#include "pg/message.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"

namespace tavo::pg {
namespace {

using test::testDatabaseUrl;
using test::runTask;

// Checks that error text is folded to a single line, first on fixed strings passed to oneLine,
// then on failures that come back from real queries. A run of blanks holding a break or tab
// becomes one space and both ends are trimmed, while double spaces inside a line and non-ASCII
// bytes stay as they are. The second test needs a reachable test server for two of its three
// cases.
TEST(OneLine, FoldsLineBreaksAndTabsIntoOneSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\n", ""},
      {"plain", "plain"},
      {"ends with a line break\n", "ends with a line break"},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on that host "
       "and accepting TCP/IP connections?"},
      {"ERROR:  duplicate key\nDETAIL:  Key (id)=(x) already exists.\n",
       "ERROR:  duplicate key DETAIL:  Key (id)=(x) already exists."},
      {"a\r\nb", "a b"},
      {"a \n \t\n b", "a b"},
      {"a\tb", "a b"},
      {"a\v\fb", "a b"},
      {"  spaces  inside  stay  ", "spaces  inside  stay"},
      {"\n\tleading and trailing\t\n", "leading and trailing"},
      {"caf\xC3\xA9\n\xff", "caf\xC3\xA9 \xff"},
  };
  for (const auto& [message, line] : cases) EXPECT_EQ(oneLine(message), line) << message;
}

// Throws if open fails, which ends the test. The case with refused ports therefore relies on open
// succeeding and the query reporting the failure.
Database openDatabase(const std::string& connectionString) {
  auto database = open("postgres", connectionString, {});
  if (!database) throw std::runtime_error(database.error().message);
  return *database;
}

// What libpq and the server really send: a failed connect to two hosts, and a statement failure
// with a detail, a hint and a context, each of them spread over lines.
TEST(OneLine, EveryFailureOfTheClientIsOneLine) {
  const struct {
    std::string connectionString;
    std::string sql;
    // Must appear in the folded message. In the second case % is replaced by a newline and a tab,
    // so "first\n\tsecond" has to arrive as "first second".
    std::string part;
  } cases[] = {
      {"host=127.0.0.1,127.0.0.1 port=1,2 user=postgres connect_timeout=5", "SELECT 1",
       "Connection refused Is the server running"},
      {testDatabaseUrl(),
       "DO $$BEGIN RAISE EXCEPTION 'first%second', E'\\n\\t' USING DETAIL = E'a detail\\non two lines', "
       "HINT = E'a\\thint'; END$$",
       "first second"},
      {testDatabaseUrl(), "SELECT 1/0", "division by zero"},
  };
  for (const auto& c : cases) {
    const auto database = openDatabase(c.connectionString);
    const auto rows = runTask(database.query(c.sql, {}));
    // Stops here if the statement succeeded, since there would be no error to read below.
    ASSERT_FALSE(rows) << c.sql;
    const std::string& message = rows.error().message;
    EXPECT_NE(message.find(c.part), std::string::npos) << message;
    EXPECT_EQ(message.find_first_of("\r\n\t\v\f"), std::string::npos) << message;
    EXPECT_FALSE(message.ends_with(' ')) << message;
    // Also catches a leading space, which the checks above let through.
    EXPECT_EQ(message, oneLine(message)) << "folding twice changes nothing";
  }
}

}  // namespace
}  // namespace tavo::pg
