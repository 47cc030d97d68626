#include "core/module_version.h"

#include "platform/module_info.h"

namespace dct {
namespace {

constexpr char kTexts[] =
    "CompanyName\0dct_lomarmobile developers\0"
    "FileDescription\0Драйвер мобильных терминалов сбора данных\0"
    "FileVersion\0" "1.1.0.19\0"
    "InternalName\0dct_lomarmobilev41.so\0"
    "OriginalFilename\0dct_lomarmobilev41.so\0"
    "ProductName\0dct_lomarmobile\0"
    "ProductVersion\0" "1.0.0\0";

DCT_VERSION_NOTE_ATTRIBUTES const auto kVersionNote =
    MakeVersionNote(kDriverFileVersion, kDriverProductVersion, kTexts);

}  // namespace

FileVersion ReadDriverFileVersion() {
  // Touching the note keeps it in the link even where the linker drops unused data.
  static_cast<void>(*static_cast<const volatile uint32_t*>(&kVersionNote.type));
  return ReadFileVersion(ModuleFilePath());
}

}  // namespace dct
