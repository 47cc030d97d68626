/*
 * Builds the two display texts of a device description: the dotted version string and four
 * labelled contact lines, each ending in CRLF.
 */
#include "device/device_info.h"

namespace dct {

std::string TDeviceInfoStruct::GetVersion() const {
  return std::to_string(MajorVersion) + "." + std::to_string(MinorVersion) + "." + std::to_string(BuildVersion);
}

std::string TDeviceInfoStruct::GetContactinfo() const {
  return "E-mail:\t" + CI_email + "\r\n" + "Web:\t" + CI_www + "\r\n" + "Тел:\t" + CI_Phones + "\r\n" + "Адрес:\t" +
         CI_address + "\r\n";
}

}  // namespace dct
