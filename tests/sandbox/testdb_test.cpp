// The database helpers, against the private server that the sandbox's
// settings point at.
#include "testdb.h"

#include <string>
#include <vector>

#include "devbox.h"

namespace {

using Rows = std::vector<testdb::Row>;

const std::string kFixture = GW_SOURCE_DIR "/tests/sandbox/fixtures/testdb_fixture.sql";

class TestDb : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    ASSERT_TRUE(testdb::load_fixture(kFixture)) << testdb::last_error();
  }
};

TEST_F(TestDb, FixtureLoadsAndRowsReadBack) {
  // A ';' inside a line does not end the statement; NULL reads as "NULL";
  // the connection speaks the settings' character set.
  EXPECT_EQ((Rows{{"1", "first", "NULL"}, {"2", "with;semicolon", "ünïcode"}}),
            testdb::query_rows("SELECT id, name, note FROM devbox_fixture ORDER BY id"));
  ASSERT_TRUE(testdb::exec("UPDATE devbox_fixture SET note = 'x' WHERE id = 1"));
  EXPECT_EQ((Rows{{"x"}}), testdb::query_rows("SELECT note FROM devbox_fixture WHERE id = 1"));
  // Reloading the fixture starts over.
  ASSERT_TRUE(testdb::load_fixture(kFixture)) << testdb::last_error();
  EXPECT_EQ((Rows{{"NULL"}}), testdb::query_rows("SELECT note FROM devbox_fixture WHERE id = 1"));
  EXPECT_EQ((Rows{{"acconfig"}}), testdb::query_rows("SELECT DATABASE()"));
}

TEST_F(TestDb, FailuresAreReported) {
  EXPECT_FALSE(testdb::exec("INSERT INTO devbox_fixture VALUES (1, 'dup', NULL)"));
  EXPECT_NE(std::string::npos, testdb::last_error().find("Duplicate")) << testdb::last_error();
  EXPECT_TRUE(testdb::query_rows("SELECT * FROM no_such_table").empty());
  EXPECT_FALSE(testdb::last_error().empty());
  // The connection stays usable after an error.
  EXPECT_EQ((Rows{{"2"}}), testdb::query_rows("SELECT COUNT(*) FROM devbox_fixture"));
  EXPECT_TRUE(testdb::last_error().empty());

  EXPECT_FALSE(testdb::load_fixture("/nonexistent.sql"));
  ASSERT_TRUE(devbox::write_file("/tmp/bad.sql", "SELECT 1;\nSELEC broken;\nSELECT 2;\n"));
  EXPECT_FALSE(testdb::load_fixture("/tmp/bad.sql"));
  EXPECT_NE(std::string::npos, testdb::last_error().find("SELEC broken")) << testdb::last_error();
}

}  // namespace
