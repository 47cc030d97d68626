// The equipment result codes shared by all device classes and their standard texts (UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dct {

// Result codes the driver uses by name.
enum : int32_t {
  kResultOk = 0,
  kResultNotEnabled = 70,
  kResultTimeout = 74,
  kResultCancelled = 201,
  kResultUnknownError = 1001,
  kResultUnknownCommand = 1002,
  kResultNotSupported = 1003,
  kResultBadParameters = 1004,
  kResultNotInitialized = 1005,
  kResultLibraryNotFound = 1006,
  kResultDeviceNotFound = 1013,
};

// The standard text of a code; "Неизвестная ошибка" for a code not in the table.
const char* EquipmentResultText(int32_t code) noexcept;
// description when it is not empty, otherwise the standard text of the code.
std::string GetEquipmentResultText(int32_t code, std::string_view description);

}  // namespace dct
