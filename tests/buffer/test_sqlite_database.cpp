/*
 * Exercises the SQLite wrapper against a real database file. SetUp makes a fresh temporary folder,
 * opens test.db in it and creates table t, with a text primary key k and an integer n. TearDown
 * closes the database and then deletes the folder, so the file is released before its folder goes.
 * The cases cover binding parameters by name and by position, reading fields by column name, the
 * first-row integer query, the rule of one open transaction with its scoped guard, and the wording
 * of failure texts. Open must precede any Execute, because Execute on a closed database throws.
 */
#include "buffer/sqlite_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace dct {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X characters in place. That is why the pattern is a
    // mutable string passed through data(), and why it afterwards names the folder that was
    // created.
    std::string pattern = (std::filesystem::temp_directory_path() / "dct_sqlite_XXXXXX").string();
    // An assertion in SetUp stops the case before any database work if no folder could be made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    db_.Open(folder_ + "/test.db");
    db_.Execute("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)");
  }
  void TearDown() override {
    db_.Close();
    std::filesystem::remove_all(folder_);
  }

  std::string folder_;
  SqliteDatabase db_;
};

TEST_F(SqliteDatabaseTest, LibraryIsPresentAndDescribed) {
  EXPECT_TRUE(SqliteLibrary::Present());
  EXPECT_THAT(SqliteLibrary::Describe(), HasSubstr("libsqlite3"));
}

TEST_F(SqliteDatabaseTest, NamedAndPositionalParametersAndFieldsByName) {
  // One statement mixes the named parameter :k with the numbered ?2. ParameterCount is therefore
  // 2, and both binding styles address the same statement.
  SqliteStatement insert = db_.Prepare("INSERT INTO t (k, n) VALUES (:k, ?2)");
  // The key holds both quote characters. They must come back unchanged, since the value is bound
  // rather than spliced into SQL text.
  insert.Bind(":k", "a'b\"c");
  // 1 << 40 is 1099511627776, which is above 32 bits, so it round-trips only through a 64-bit
  // binding and read.
  insert.Bind(2, int64_t{1} << 40);
  insert.Execute();
  // After ClearBindings parameter 2 is unbound, so the second row stores NULL in n.
  insert.ClearBindings();
  insert.Bind(":k", std::string_view("x\0y", 3));
  insert.Execute();
  EXPECT_EQ(insert.ParameterCount(), 2);
  EXPECT_THROW(insert.ParameterIndex(":missing"), SqliteError);

  SqliteStatement select = db_.Prepare("SELECT k, n FROM t ORDER BY rowid");
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.Text("k"), "a'b\"c");
  // "N" in upper case still finds column n, so field look-up by name ignores letter case.
  EXPECT_EQ(select.Int64("N"), int64_t{1} << 40);
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.Text("k"), std::string("x\0y", 3));
  EXPECT_TRUE(select.IsNull(select.ColumnIndex("n")));
  // Reading a NULL column as Int64 yields 0 rather than an error.
  EXPECT_EQ(select.Int64("n"), 0);
  // Step returns false once the rows are used up.
  EXPECT_FALSE(select.Step());
  EXPECT_THROW(select.ColumnIndex("nothing"), SqliteError);
}

TEST_F(SqliteDatabaseTest, FirstColumnOfFirstRow) {
  // On an empty table QueryInt64 returns 0 instead of throwing.
  EXPECT_EQ(db_.QueryInt64("SELECT n FROM t"), 0);
  db_.Execute("INSERT INTO t VALUES ('a', 7), ('b', 9)");
  EXPECT_EQ(db_.QueryInt64("SELECT count(*) FROM t"), 2);
  // Only the first column of the first row is returned, so with ORDER BY n DESC the answer is 9,
  // not 7.
  EXPECT_EQ(db_.QueryInt64("SELECT n FROM t ORDER BY n DESC"), 9);
}

TEST_F(SqliteDatabaseTest, OneTransactionAtATime) {
  db_.BeginTransaction();
  EXPECT_TRUE(db_.InTransaction());
  try {
    db_.BeginTransaction();
    ADD_FAILURE() << "a second transaction was opened";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "Transaction already open");
  }
  db_.Execute("INSERT INTO t VALUES ('a', 1)");
  db_.Commit();
  EXPECT_FALSE(db_.InTransaction());
  {
    // The guard is left without a commit, so leaving the scope rolls back row 'b': the count stays
    // 1 and no transaction remains open.
    SqliteTransaction abandoned(db_);
    db_.Execute("INSERT INTO t VALUES ('b', 2)");
  }
  EXPECT_FALSE(db_.InTransaction());
  EXPECT_EQ(db_.QueryInt64("SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteDatabaseTest, FailureTextsNameActionCodeStatementAndMessage) {
  // Each case pairs an action that must throw with substrings its text must contain: the action,
  // the numeric code with its name, the quoted statement, and SQLite's own message.
  const struct {
    std::function<void()> action;
    std::vector<std::string> parts;
  } cases[] = {
      {[&] { db_.Prepare("SELECT * FROM nowhere"); },
       {"Prepare statement", "SQLite error 1 (SQLITE_ERROR)", "\"SELECT * FROM nowhere\"", "no such table: nowhere"}},
      {[&] { db_.Execute("INSERT INTO t VALUES ('a', 1); INSERT INTO t VALUES ('a', 2)"); },
       {"Execute statement", "SQLITE_CONSTRAINT", "UNIQUE constraint failed: t.k"}},
      {[&] {
         SqliteStatement s = db_.Prepare("INSERT INTO t VALUES (?, 1)");
         s.Bind(1, "z");
         s.Execute();
         // Rerunning the same prepared statement inserts key z a second time. The reported code is
         // the extended 1555, which is 6 × 256 + 19; its low byte, 19, is the primary
         // SQLITE_CONSTRAINT.
         s.Execute();
       },
       {"Execute statement", "1555 (SQLITE_CONSTRAINT)", "\"INSERT INTO t VALUES (?, 1)\""}},
      {[&] { db_.Commit(); }, {"Execute statement", "\"COMMIT\"", "no transaction is active"}},
  };
  for (const auto& c : cases) {
    try {
      c.action();
      // This line is reached only if the action did not throw; front() names the failing case.
      ADD_FAILURE() << "no failure for " << c.parts.front();
    } catch (const SqliteError& e) {
      for (const std::string& part : c.parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
}

TEST_F(SqliteDatabaseTest, OpenFailureNamesTheFile) {
  SqliteDatabase other;
  try {
    // The folder chain under folder_ does not exist, so Open fails with SQLITE_CANTOPEN and the
    // text carries the path.
    other.Open(folder_ + "/no/such/folder/x.db");
    ADD_FAILURE() << "opened a file in a missing folder";
  } catch (const SqliteError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("Open database"), HasSubstr("/no/such/folder/x.db"),
                                HasSubstr("SQLITE_CANTOPEN")));
  }
  // A failed Open leaves the object closed, and a later Execute throws rather than touching a null
  // handle.
  EXPECT_FALSE(other.IsOpen());
  EXPECT_THROW(other.Execute("SELECT 1"), SqliteError);
}

TEST(SqliteCodeName, NamesPrimaryAndExtendedCodes) {
  EXPECT_EQ(SqliteCodeName(SQLITE_BUSY), "SQLITE_BUSY");
  // SQLite extended codes keep the primary code in their low 8 bits, so SQLITE_IOERR_WRITE is
  // named SQLITE_IOERR. A number with no name, such as 200, gives SQLITE_UNKNOWN.
  EXPECT_EQ(SqliteCodeName(SQLITE_IOERR_WRITE), "SQLITE_IOERR");
  EXPECT_EQ(SqliteCodeName(SQLITE_DONE), "SQLITE_DONE");
  EXPECT_EQ(SqliteCodeName(200), "SQLITE_UNKNOWN");
}

}  // namespace
}  // namespace dct
