/*
 * Tests how the shared application data folder is chosen. When DCT_COMMON_APPDATA is set, it is
 * the only candidate; otherwise /var/lib comes first, then the user data folder taken from an
 * absolute XDG_DATA_HOME or from HOME. ChooseWritableFolder takes the first candidate below which
 * the subpath can be created and returns that path with a trailing slash. When no candidate works,
 * it still returns the path below the given candidate. Each test runs in its own temporary
 * directory, and ScopedEnv restores any changed variable when it goes out of scope.
 */
#include "platform/shell_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace dct {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  // Saves the previous value before changing it so the destructor can put it back; a null value
  // removes the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ShellFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path of the
    // created directory.
    std::string pattern = (fs::temp_directory_path() / "dct_folders_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(ShellFoldersTest, OverrideIsTheOnlyPlaceAndIsCreated) {
  ScopedEnv env("DCT_COMMON_APPDATA", root_.c_str());
  EXPECT_EQ(CommonAppDataCandidates(), std::vector<std::string>{root_});
  const std::string folder = CommonAppDataFolder("dct_lomarmobile/DataBuffer");
  EXPECT_EQ(folder, root_ + "/dct_lomarmobile/DataBuffer/");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ShellFoldersTest, WithoutOverrideSystemFolderThenUserDataFolder) {
  ScopedEnv no_override("DCT_COMMON_APPDATA", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(CommonAppDataCandidates(), (std::vector<std::string>{"/var/lib", "/data/xdg"}));
  }
  // A relative XDG_DATA_HOME is skipped, so the HOME fallback supplies the second candidate.
  ScopedEnv relative_xdg("XDG_DATA_HOME", "relative/ignored");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(CommonAppDataCandidates(), (std::vector<std::string>{"/var/lib", "/home/someone/.local/share"}));
}

TEST_F(ShellFoldersTest, FirstWritablePlaceWins) {
  std::ofstream(root_ + "/plain-file") << "x";
  const std::string blocked = root_ + "/plain-file";  // nothing can be created below a file
  const std::string usable = root_ + "/user";
  EXPECT_EQ(ChooseWritableFolder({blocked, usable}, "a/b"), usable + "/a/b/");
  EXPECT_TRUE(fs::is_directory(usable + "/a/b"));
  EXPECT_EQ(ChooseWritableFolder({blocked}, "a/b"), blocked + "/a/b/");
}

TEST_F(ShellFoldersTest, OpensAFolderToAllUsers) {
  const std::string folder = root_ + "/shared";
  ASSERT_TRUE(fs::create_directory(folder));
  // Starts from owner-only permissions so the test can see OpenFolderToAllUsers widen them to
  // 0777.
  chmod(folder.c_str(), 0700);
  OpenFolderToAllUsers(folder);
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777u);
  OpenFolderToAllUsers(root_ + "/missing");  // ignored
}

}  // namespace
}  // namespace dct
