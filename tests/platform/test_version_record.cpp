// The module version record: written into the module as an ELF note, read back from the file.
#include "platform/version_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/module_version.h"
#include "platform/module_info.h"
#include "support/temp_dir.h"

namespace dct {
namespace {

// ReadFileVersion with an empty path must give the same version as ReadDriverFileVersion, and the
// record read from the module's own file carries fixed numbers and texts.
TEST(VersionRecord, TheDriversOwnRecordReadsBack) {
  EXPECT_EQ(ReadDriverFileVersion(), (FileVersion{1, 1, 0, 19}));
  EXPECT_EQ(ReadFileVersion(""), (FileVersion{1, 1, 0, 19}));
  // texts maps each named string of the record to its value.
  auto record = ReadVersionRecord(ModuleFilePath());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->product, (FileVersion{1, 0, 0, 0}));
  EXPECT_EQ(record->texts["FileDescription"], "Драйвер мобильных терминалов сбора данных");
  EXPECT_EQ(record->texts["InternalName"], "dct_lomarmobilev41.so");
  EXPECT_EQ(record->texts["OriginalFilename"], "dct_lomarmobilev41.so");
  EXPECT_EQ(record->texts["FileVersion"], "1.1.0.19");
}

// A text file, a missing path and a directory all give an all-zero FileVersion, and
// ReadVersionRecord gives an empty result for a file without a record.
TEST(VersionRecord, FilesWithoutRecordGiveZeros) {
  test::TempDir dir;
  const std::string text = dir.Path() + "/text";
  std::ofstream(text) << "not an ELF file";
  EXPECT_FALSE(ReadVersionRecord(text));
  EXPECT_EQ(ReadFileVersion(text), FileVersion{});
  EXPECT_EQ(ReadFileVersion(dir.Path() + "/missing"), FileVersion{});
  EXPECT_EQ(ReadFileVersion(dir.Path()), FileVersion{});
}

TEST(VersionRecord, TruncatedAndDamagedFilesAreReadSafely) {
  const std::string self = test::ReadFileText(ModuleFilePath());
  // A size over 4096 bytes makes the fixed lengths 4, 64 and 1000 real truncations of the file.
  ASSERT_GT(self.size(), 4096u);
  test::TempDir dir;
  const std::string copy = dir.Path() + "/copy";
  // From a few bytes up to one byte short, every truncated copy must read as an all-zero version.
  for (std::size_t length : {std::size_t{4}, std::size_t{64}, std::size_t{1000}, self.size() / 2, self.size() - 1}) {
    std::ofstream(copy, std::ios::binary | std::ios::trunc).write(self.data(), static_cast<std::streamsize>(length));
    EXPECT_EQ(ReadFileVersion(copy), FileVersion{}) << length;
  }
  // Every byte of the ELF header in turn set to 0xFF: no crash, no endless loop.
  for (std::size_t i = 0; i < 64; ++i) {
    std::string damaged = self;
    damaged[i] = static_cast<char>(0xFF);
    std::ofstream(copy, std::ios::binary | std::ios::trunc).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    // The result is ignored; the case passes as long as the read returns.
    ReadVersionRecord(copy);
  }
}

}  // namespace
}  // namespace dct
