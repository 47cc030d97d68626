// The device description a device reports to the host and shows in its settings window, its life-cycle states,
// additional actions, and the entries of the settings snapshot.
#pragma once

#include <cstdint>
#include <string>

#include "platform/variant.h"

namespace dct {

enum TDeviceState : uint8_t { dsCreated = 0, dsInited = 1, dsEnabled = 2, dsUnknown = 3 };

struct TDeviceInfoStruct {
  std::string TypeName = "Unknown";
  std::string ModelID;
  std::string ModelName;
  int32_t MajorVersion = 0;
  int32_t MinorVersion = 0;
  int32_t BuildVersion = 0;
  std::string ProcessorName;
  int32_t ProcessorType = 1;
  bool IsSettingsDlgExist = false;
  std::string Description;
  std::string DeveloperName;
  std::string CI_email;
  std::string CI_www;
  std::string CI_Phones;
  std::string CI_address;

  // "major.minor.build".
  std::string GetVersion() const;
  // Four lines "label:\tvalue\r\n" for E-mail, Web, Тел and Адрес.
  std::string GetContactinfo() const;
};

// This project's developer name and contact data, the defaults of every device description.
inline constexpr const char* kDeveloperName = "Команда разработчиков dct_lomarmobile";
inline constexpr const char* kDeveloperEmail = "support@dct-lomarmobile.example";
inline constexpr const char* kDeveloperWeb = "https://dct-lomarmobile.example";
inline constexpr const char* kDeveloperPhones = "";
inline constexpr const char* kDeveloperAddress = "";

struct TAdditionalAction {
  std::string ID;
  std::string Caption;
};

struct TShortSettingStruct {
  std::string ID;  // at most 255 characters
  Variant Value;
};

}  // namespace dct
