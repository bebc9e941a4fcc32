/*
 * Runs the image and album statements against a real PostgreSQL server and checks the rows, the
 * substitutes for nulls and the error messages they give. The fixture builds a fresh schema from
 * schema.sql and opens a database whose search path points at it, so SetUp has to succeed before a
 * test asks for that database. Tests plant rows through a separate admin session, run one
 * statement to its end with runTask, then compare the returned value or look at the stored row
 * through the admin session. The two failure tests at the end do without the fixture: they run a
 * list of all the statements against a refused connection and against an empty schema.
 */
#include "service/catalogue.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"

namespace tavo::service {
namespace {

using namespace std::chrono;
using test::runTask;

// db/schema.sql, found from this file so the tests need no installed copy.
std::string schemaText() {
  // This file lies in tests/unit/service, so three steps up reach the folder that holds db. If the
  // compiler was given a relative path, __FILE__ is relative too and the lookup starts from the
  // working directory. Moving this file to another depth means changing the number of steps.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../db/schema.sql";
  std::ifstream file(path);
  // Without this check an unreadable file would give an empty text, and the tests would fail later
  // on missing tables instead of naming the path.
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The instant is in UTC and the offset only says in which zone it is written, so two values with
// the same instant and different offsets have equal seconds.
Timestamp at(sys_time<microseconds> instant, int offsetSeconds = 0) {
  return Timestamp::fromInstant(instant, offsetSeconds);
}

// Each test gets a schema of its own holding the real tables, so tests run in parallel and may
// loosen constraints to plant the rows that only a foreign writer could leave.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name goes unquoted into the SQL here, in TearDown and in the helpers, so it has to be a
    // plain identifier.
    schema_ = test::uniqueName("catalogue");
    // The search path is set before the schema text runs, so that tables it names without a schema
    // are created in the new one.
    admin_.execute("CREATE SCHEMA " + schema_ + "; SET search_path TO " + schema_ + ";" + schemaText());
    // Sessions report times in UTC, so the offsets read back are predictable.
    const auto database = pg::open("postgres",
                                   test::withSearchPath(test::testDatabaseUrl(), schema_, "-c TimeZone=UTC"), {});
    // A fatal failure here makes GoogleTest skip the test body but still call TearDown, so the
    // schema made above is dropped all the same.
    ASSERT_TRUE(database);
    database_.emplace(*database);
  }

  // CASCADE is needed because the schema still holds its tables. The tested database is still open
  // at this point, so a transaction left open on those tables would make the DROP wait for its
  // locks.
  void TearDown() override { admin_.execute("DROP SCHEMA " + schema_ + " CASCADE"); }

  // Runs test setup statements against this test's schema.
  void plant(const std::string& sql) { admin_.execute("SET search_path TO " + schema_ + "; " + sql); }
  // Sets the search path itself, so it does not depend on an earlier plant. Callers shape the
  // query to give one text value, casting booleans and times, because the answer is compared as a
  // string.
  std::string scalar(const std::string& sql) {
    admin_.execute("SET search_path TO " + schema_);
    return admin_.scalar(sql);
  }

  // Valid only once SetUp has filled the optional.
  pg::Database& database() { return *database_; }

  // Constructed with the fixture, so it is there when SetUp creates the schema. Members are
  // destroyed in reverse order, so database_ goes before this session.
  test::SqlSession admin_{test::testDatabaseUrl()};
  std::string schema_;
  // Optional because it cannot be opened until SetUp has chosen and created the schema.
  std::optional<pg::Database> database_;
};

TEST_F(Catalogue, InsertsAnImageAndReadsItBack) {
  // The title and description are filled in to show that insertImage does not store them. The time
  // is 14:02:07.5 UTC written at +02:00: the half second has to survive the round trip, while the
  // offset does not and comes back as 0.
  Image image{"Qm3x_w",
              "ignored",
              "ignored",
              at(sys_days{year{2021} / 3 / 5} + 14h + 2min + 7s + 500ms, 7200),
              "holiday photo.jpg",
              "image/jpeg"};
  const auto inserted = runTask(insertImage(database(), image, "owner-1"));
  ASSERT_TRUE(inserted) << inserted.error().message;

  // Title and description stay null; updated_at equals created_at.
  EXPECT_EQ(scalar("SELECT (title IS NULL AND description IS NULL AND updated_at = created_at)::text FROM images"),
            "true");

  const auto read = runTask(selectImage(database(), "Qm3x_w"));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->has_value());
  // The first star unwraps the statement's result, which may be an error, and the second the
  // optional, which is empty when no row matched. Both were asserted above, since dereferencing
  // either one empty is undefined.
  const OwnedImage& owned = **read;
  EXPECT_EQ(owned.Owner, "owner-1");
  EXPECT_EQ(owned.Image.Id, "Qm3x_w");
  EXPECT_EQ(owned.Image.Title, "");
  EXPECT_EQ(owned.Image.Description, "");
  EXPECT_EQ(owned.Image.CreatedAt.seconds, image.CreatedAt.seconds);
  EXPECT_EQ(owned.Image.CreatedAt.nanoseconds, image.CreatedAt.nanoseconds);
  EXPECT_EQ(owned.Image.CreatedAt.offsetSeconds, 0);  // as the server reports it
  EXPECT_EQ(owned.Image.OriginalName, "holiday photo.jpg");
  EXPECT_EQ(owned.Image.MimeType, "image/jpeg");
}

TEST_F(Catalogue, SelectImageYieldsNothingForAnUnknownId) {
  plant("INSERT INTO images (id, owner) VALUES ('known', 'o')");
  // Ids are compared exactly: another case or a trailing space makes another id. Finding nothing
  // is a success that holds no value, not an error.
  for (const std::string id : {"unknown", "", "KNOWN", "known "}) {
    const auto read = runTask(selectImage(database(), id));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->has_value()) << id;
  }
}

TEST_F(Catalogue, NullImageColumnsReadAsTheirSubstitutes) {
  // The columns left out of the INSERT are null in this row, which is how the test gets its nulls.
  plant("INSERT INTO images (id, owner) VALUES ('bare', 'o')");
  const auto one = runTask(selectImage(database(), "bare"));
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(one->has_value());
  const auto list = runTask(selectOwnerImages(database(), "o"));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 1u);
  // The same row is read by id and through the owner's list, and both ways must give the same
  // substitutes: empty texts and the epoch. The braces copy both images, so the loop does not
  // refer into the results.
  for (const Image& image : {(*one)->Image, (**list)[0]}) {
    EXPECT_EQ(image.Id, "bare");
    EXPECT_EQ(image.Title, "");
    EXPECT_EQ(image.Description, "");
    EXPECT_EQ(image.OriginalName, "");
    EXPECT_EQ(image.MimeType, "");
    EXPECT_EQ(image.CreatedAt, unixEpoch());
  }
}

TEST_F(Catalogue, ANullOwnerFailsTheImageRead) {
  // The real table forbids a null owner, so the constraint is dropped first, in this test's schema
  // alone. Unlike the other image columns the owner has no substitute, so the read fails instead
  // of giving an empty owner.
  plant("ALTER TABLE images ALTER COLUMN owner DROP NOT NULL; INSERT INTO images (id) VALUES ('orphan')");
  const auto read = runTask(selectImage(database(), "orphan"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "column \"owner\" of row 0 is null");
}

TEST_F(Catalogue, OwnerImagesComeNewestFirstWithNullTimesBeforeAll) {
  plant(
      "INSERT INTO images (id, owner, created_at, title) VALUES "
      "('old', 'me', '2020-01-01 00:00:00+00', 'old one'), "
      "('new', 'me', '2022-06-01 12:00:00+02', 'new one'), "
      "('mid', 'me', '2021-01-01 00:00:00+00', NULL), "
      "('none', 'me', NULL, NULL), "
      "('theirs', 'them', '2023-01-01 00:00:00+00', NULL), "
      "('case', 'ME', '2023-01-01 00:00:00+00', NULL)");
  const auto images = runTask(selectOwnerImages(database(), "me"));
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_TRUE(images->has_value());
  std::vector<std::string> ids;
  for (const Image& image : **images) ids.push_back(image.Id);
  // The row without a time comes first, as PostgreSQL puts nulls first in descending order. The
  // two rows of 2023 would otherwise lead the dated ones, but 'them' and 'ME' are other owners
  // than 'me'.
  EXPECT_EQ(ids, (std::vector<std::string>{"none", "new", "mid", "old"}));
  EXPECT_EQ((**images)[0].CreatedAt, unixEpoch());
  // 12:00 at +02 is 10:00 UTC, and the session reports UTC, so the offset is 0 as well.
  EXPECT_EQ((**images)[1].CreatedAt, at(sys_days{year{2022} / 6 / 1} + 10h));
  EXPECT_EQ((**images)[1].Title, "new one");
  EXPECT_EQ((**images)[2].Title, "");
}

TEST_F(Catalogue, OwnerImagesAreAbsentForAnOwnerWithout) {
  plant("INSERT INTO images (id, owner) VALUES ('a', 'someone')");
  for (const std::string owner : {"nobody", "", "Someone"}) {
    const auto images = runTask(selectOwnerImages(database(), owner));
    ASSERT_TRUE(images) << images.error().message;
    // An owner with no rows gives an absent list rather than an empty one, so a caller has to test
    // the optional before using the vector.
    EXPECT_FALSE(images->has_value()) << owner;
  }
}

TEST_F(Catalogue, OwnerImagesWithEqualTimesAreAllRead) {
  plant(
      "INSERT INTO images (id, owner, created_at) VALUES ('x', 'me', '2021-01-01 00:00:00+00'), "
      "('y', 'me', '2021-01-01 00:00:00+00'), ('z', 'me', '2021-01-01 00:00:00+00')");
  const auto images = runTask(selectOwnerImages(database(), "me"));
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_TRUE(images->has_value());
  // Only the number is checked, because the creation time alone does not settle the order of rows
  // that share it.
  EXPECT_EQ((*images)->size(), 3u);
}

TEST_F(Catalogue, SelectAlbumReadsTheAlbumAndItsOwner) {
  // This INSERT has no column list, so it relies on the table's column order: id, owner, title,
  // description, creation time. Reordering the columns in schema.sql means changing these rows
  // too.
  plant(
      "INSERT INTO albums VALUES ('trip', 'owner-2', 'Trip', 'Summer', '2021-07-01 08:00:00+00'), "
      "('bare', 'owner-3', NULL, NULL, NULL)");
  const struct {
    std::string id;
    bool found;
    std::string owner, title, description;
    Timestamp createdAt;
  } cases[] = {
      {"trip", true, "owner-2", "Trip", "Summer", at(sys_days{year{2021} / 7 / 1} + 8h)},
      {"bare", true, "owner-3", "", "", unixEpoch()},
      {"missing", false, "", "", "", {}},
      {"", false, "", "", "", {}},
  };
  for (const auto& c : cases) {
    const auto album = runTask(selectAlbum(database(), c.id));
    ASSERT_TRUE(album) << album.error().message;
    ASSERT_EQ(album->has_value(), c.found) << c.id;
    // For the ids that are not found the remaining fields of the case are only fillers, and there
    // is no album to dereference.
    if (!c.found) continue;
    EXPECT_EQ((*album)->Owner, c.owner);
    EXPECT_EQ((*album)->Album.Id, c.id);
    EXPECT_EQ((*album)->Album.Title, c.title);
    EXPECT_EQ((*album)->Album.Description, c.description);
    EXPECT_EQ((*album)->Album.CreatedAt, c.createdAt);
    // The album's images stay unset here, not empty: they are read by a statement of their own,
    // selectAlbumImages.
    EXPECT_FALSE((*album)->Album.Images.has_value());
  }
}

TEST_F(Catalogue, ANullAlbumOwnerFailsTheAlbumRead) {
  plant("ALTER TABLE albums ALTER COLUMN owner DROP NOT NULL; INSERT INTO albums (id) VALUES ('orphan')");
  const auto album = runTask(selectAlbum(database(), "orphan"));
  ASSERT_FALSE(album);
  EXPECT_EQ(album.error().message, "column \"owner\" of row 0 is null");
}

TEST_F(Catalogue, AlbumImagesComeByAscendingPosition) {
  // The positions disagree with both the order of insertion and the order of ids, so only a sort
  // by position gives i2, i3, i1. A negative position and one near the top of the signed 64-bit
  // range show that neither is cut short or rejected.
  plant(
      "INSERT INTO albums (id, owner) VALUES ('a', 'o'), ('b', 'o'), ('empty', 'o'); "
      "INSERT INTO images (id, owner) VALUES ('i1', 'o'), ('i2', 'o'), ('i3', 'o'), ('i4', 'o'); "
      "INSERT INTO album_images (album, image, title, description, position) VALUES "
      "('a', 'i1', 'third', 'c', 9000000000000000000), ('a', 'i2', 'first', '', -5), "
      "('a', 'i3', 'second', 'b', 2), ('b', 'i4', 'other album', '', 1)");
  const auto entries = runTask(selectAlbumImages(database(), "a"));
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_TRUE(entries->has_value());
  ASSERT_EQ((*entries)->size(), 3u);
  const auto& list = **entries;
  EXPECT_EQ(list[0].Id, "i2");
  // The texts belong to the album entry: the image rows planted here have no title or description
  // at all.
  EXPECT_EQ(list[0].Title, "first");
  EXPECT_EQ(list[0].Description, "");
  EXPECT_EQ(list[0].Position, -5);
  EXPECT_EQ(list[1].Id, "i3");
  EXPECT_EQ(list[1].Description, "b");
  EXPECT_EQ(list[1].Position, 2);
  EXPECT_EQ(list[2].Id, "i1");
  EXPECT_EQ(list[2].Position, 9000000000000000000);

  // An album without entries and an album that does not exist give the same absent list, so this
  // call cannot tell a caller whether the album is there.
  for (const std::string album : {"empty", "missing"}) {
    const auto none = runTask(selectAlbumImages(database(), album));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value()) << album;
  }
}

TEST_F(Catalogue, ANullAlbumImageColumnFailsTheRead) {
  plant(
      "ALTER TABLE album_images ALTER COLUMN image DROP NOT NULL, ALTER COLUMN title DROP NOT NULL, "
      "ALTER COLUMN description DROP NOT NULL, ALTER COLUMN position DROP NOT NULL; "
      "INSERT INTO albums (id, owner) VALUES ('a', 'o'); INSERT INTO images (id, owner) VALUES ('i', 'o')");
  const struct {
    std::string values;  // image, title, description, position of the second entry
    std::string message;
  } cases[] = {
      {"NULL, 't', 'd', 2", "column \"image\" of row 1 is null"},
      {"'i', NULL, 'd', 2", "column \"title\" of row 1 is null"},
      {"'i', 't', NULL, 2", "column \"description\" of row 1 is null"},
      // Nulls sort last in ascending order.
      {"'i', 't', 'd', NULL", "column \"position\" of row 1 is null"},
  };
  for (const auto& c : cases) {
    // Each case starts from an emptied table and adds one good entry at position 1 and one with a
    // null. The bad one sorts second, hence row 1 in the messages, which count from 0. The good
    // row before it does not rescue the read: one null fails the whole list.
    plant(
        "DELETE FROM album_images; INSERT INTO album_images (album, image, title, description, position) VALUES "
        "('a', 'i', 'fine', 'fine', 1), ('a', " +
        c.values + ")");
    const auto entries = runTask(selectAlbumImages(database(), "a"));
    ASSERT_FALSE(entries) << c.values;
    EXPECT_EQ(entries.error().message, c.message);
  }
}

TEST_F(Catalogue, UpdateWritesTextsForTheOwnerOnly) {
  plant(
      "INSERT INTO images (id, owner, created_at, updated_at) VALUES "
      "('img', 'me', '2021-01-01 00:00:00+00', '2021-01-01 00:00:00+00')");

  // Someone else's update changes nothing.
  ASSERT_TRUE(runTask(updateImage(database(), "stolen", "stolen", "img", "you")));
  // The update above succeeds although no row matched id and owner, so its result says nothing
  // about whether something changed; only the stored row does.
  EXPECT_EQ(scalar("SELECT (title IS NULL AND description IS NULL)::text FROM images"), "true");

  // An update from a form that lacked the fields writes empty texts, not nulls.
  ASSERT_TRUE(runTask(updateImage(database(), "", "", "img", "me")));
  EXPECT_EQ(scalar("SELECT (title = '' AND description = '')::text FROM images"), "true");

  // Quotes, a parameter mark, a comment sign and characters outside ASCII, and below a line break
  // and a whole statement. Both texts must come back unchanged, which holds only if they travel as
  // values and not as part of the SQL.
  const std::string title = "O'Reilly's \"best\" $1 -- ünï 😀";
  const std::string description = "line one\nline two; DROP TABLE images;";
  ASSERT_TRUE(runTask(updateImage(database(), title, description, "img", "me")));
  const auto read = runTask(selectImage(database(), "img"));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->Image.Title, title);
  EXPECT_EQ((*read)->Image.Description, description);
  // Three updates later the time is still the planted one: updateImage leaves updated_at alone.
  EXPECT_EQ(scalar("SELECT updated_at::text FROM images"), "2021-01-01 00:00:00+00");
}

TEST_F(Catalogue, DeleteCountsTheOwnersRowsOnly) {
  plant("INSERT INTO images (id, owner) VALUES ('img', 'me'), ('other', 'me')");
  const struct {
    std::string id, owner;
    // The steps run in order on the same rows. The third removes 'img', so the fourth, which is
    // the same call, counts 0. Matching nothing is a success with the count 0, not an error.
    std::int64_t deleted;
  } steps[] = {{"img", "you", 0}, {"img", "ME", 0}, {"img", "me", 1}, {"img", "me", 0}, {"missing", "me", 0}};
  for (const auto& step : steps) {
    const auto deleted = runTask(deleteImage(database(), step.id, step.owner));
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, step.deleted) << step.id << " " << step.owner;
  }
  // Joins the ids that are left, so the one expected value shows both that 'img' is gone and that
  // the owner's other image was not touched.
  EXPECT_EQ(scalar("SELECT string_agg(id, ',') FROM images"), "other");
}

TEST_F(Catalogue, InsertingAnExistingIdFails) {
  const Image image{"dup", "", "", at(sys_days{year{2021} / 1 / 1}), "a.png", "image/png"};
  ASSERT_TRUE(runTask(insertImage(database(), image, "me")));
  const auto again = runTask(insertImage(database(), image, "me"));
  ASSERT_FALSE(again);
  // Only a part is compared, because PostgreSQL continues this message with the name of the
  // constraint.
  EXPECT_NE(again.error().message.find("duplicate key value violates unique constraint"), std::string::npos)
      << again.error().message;
}

// Every statement, run for its failure only.
std::vector<std::function<std::string(pg::Database&)>> everyStatement() {
  // The statements return results of different types; this turns each into one string so they fit
  // in one list. Success gives an empty string, in which the callers' searches find nothing, so a
  // statement that wrongly succeeds fails the test.
  const auto failure = [](const auto& result) { return result ? std::string() : result.error().message; };
  // The lambdas below capture by value, since they are called after this function has returned and
  // its locals are gone.
  const Image image{"new", "", "", unixEpoch(), "a.png", "image/png"};
  return {
      [=](pg::Database& db) { return failure(runTask(selectImage(db, "id"))); },
      [=](pg::Database& db) { return failure(runTask(selectOwnerImages(db, "me"))); },
      [=](pg::Database& db) { return failure(runTask(selectAlbum(db, "id"))); },
      [=](pg::Database& db) { return failure(runTask(selectAlbumImages(db, "id"))); },
      [=](pg::Database& db) { return failure(runTask(insertImage(db, image, "me"))); },
      [=](pg::Database& db) { return failure(runTask(updateImage(db, "t", "d", "id", "me"))); },
      [=](pg::Database& db) { return failure(runTask(deleteImage(db, "id", "me"))); },
  };
}

TEST(CatalogueFailures, ABadConnectionStringFailsEveryStatement) {
  // Nothing is expected to listen on port 1 of the local host, so the connection is refused at
  // once; the timeout limits the wait should it not be.
  auto database = pg::open("postgres", "host=127.0.0.1 port=1 user=postgres connect_timeout=5", {});
  ASSERT_TRUE(database);  // opening never connects
  for (const auto& statement : everyStatement()) {
    const auto message = statement(*database);
    EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
  }
}

TEST(CatalogueFailures, MissingTablesFailEveryStatement) {
  const std::string schema = test::uniqueName("catalogue_empty");
  test::SqlSession admin(test::testDatabaseUrl());
  admin.execute("CREATE SCHEMA " + schema);
  // The search path names a schema without tables, so the statements reach the server and fail
  // there.
  auto database = pg::open("postgres", test::withSearchPath(test::testDatabaseUrl(), schema), {});
  ASSERT_TRUE(database);
  for (const auto& statement : everyStatement()) {
    const auto message = statement(*database);
    EXPECT_NE(message.find("does not exist"), std::string::npos) << message;
  }
  // This test has no fixture to clean up for it. The loop uses EXPECT, so a wrong message does not
  // keep control from getting here.
  admin.execute("DROP SCHEMA " + schema + " CASCADE");
}

}  // namespace
}  // namespace tavo::service
