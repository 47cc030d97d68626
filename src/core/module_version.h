// The driver module's own version record (file version, product version and the texts shown by file
// managers), carried in the module file as the version note that ReadVersionRecord reads.
#pragma once

#include "platform/version_record.h"

namespace dct {

inline constexpr FileVersion kDriverFileVersion{1, 1, 0, 19};
inline constexpr FileVersion kDriverProductVersion{1, 0, 0, 0};
inline constexpr const char* kDriverModuleFileName = "dct_lomarmobilev41.so";

// The file version read back from the module file that holds the driver's code (0.0.0.0 when unreadable).
// Linking this function also links the record into the module.
FileVersion ReadDriverFileVersion();

}  // namespace dct
