/*
 * Checks how the SQLite shared library is located at run time. Api loads it on the first request
 * and afterwards returns the same table of entry points, and Describe reports the loaded file and
 * its version. The fresh-process cases set the list of candidate files with
 * SetCandidatesForTesting before anything asks for the library, because the first look-up fixes
 * the result for the rest of the process. Each such body runs in a child under EXPECT_EXIT and
 * reports only through its exit code, 0 meaning every check held.
 */
#include "buffer/sqlite_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "buffer/sqlite_database.h"

namespace dct {
namespace {

using ::testing::HasSubstr;

TEST(SqliteLibrary, LoadsTheSystemLibraryOnce) {
  const SqliteApi* first = SqliteLibrary::Api();
  ASSERT_NE(first, nullptr);
  // A second call returns the same pointer, so loading happens once per process.
  EXPECT_EQ(SqliteLibrary::Api(), first);
  EXPECT_THAT(SqliteLibrary::Describe(), HasSubstr("SQLite 3."));
}

// Each case runs in a fresh process, where the library has not been looked for yet.
class SqliteLibraryFreshProcess : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for the child instead of forking the current
  // state. The child therefore starts with no library loaded by earlier cases.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SqliteLibraryFreshProcess, MissingLibraryIsReportedNotFatal) {
  EXPECT_EXIT(
      {
        SqliteLibrary::SetCandidatesForTesting({"/nonexistent/libsqlite3.so.0", "libdct-no-such-sqlite.so"});
        const bool present = SqliteLibrary::Present();
        const std::string text = SqliteLibrary::Describe();
        bool raised = false;
        try {
          SqliteDatabase db;
          // Open is the first use that needs the library, so an absent library must surface here
          // as an Error with a readable text, not a crash.
          db.Open("/tmp/never-created.db");
        } catch (const Error& e) {
          // The child counts only the specific "not found" text, not just any Error.
          raised = std::string(e.what()).find("SQLite library not found") != std::string::npos;
        }
        std::exit(!present && raised && text.find("/nonexistent/libsqlite3.so.0") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SqliteLibraryFreshProcess, FallsBackToTheNextCandidate) {
  EXPECT_EXIT(
      {
        SqliteLibrary::SetCandidatesForTesting({"/nonexistent/libsqlite3.so.0", "libsqlite3.so.0"});
        std::exit(SqliteLibrary::Present() && SqliteLibrary::Describe().rfind("libsqlite3.so.0 (", 0) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dct
