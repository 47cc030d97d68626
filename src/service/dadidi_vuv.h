// TDadidiVUV: the implementation of the terminal interface IDadidiVUV. ExecuteCommand runs one terminal
// command on the processor that the request names; SetSingleDeviceParams lets a terminal announce itself.
// Both always answer, with the outcome in ResultCode and ResultDescription. A new object serves each call.
//
// The terminal service of the process: the web module with IDadidiVUV behind the listener on TCP port 7211,
// which the command processors start with the first enabled processor and stop with the last.
#pragma once

#include <cstdint>
#include <string>

#include "service/soap_dispatcher.h"
#include "service/xml_encoder.h"

namespace dct {

inline constexpr uint16_t kTerminalServicePort = 7211;

class TDadidiVUV {
 public:
  bool ExecuteCommand(const std::string& DeviceID, const std::string& CommandName,
                      const std::string& InputParameters, std::string& OutputParameters, int32_t& ResultCode,
                      std::string& ResultDescription);
  bool SetSingleDeviceParams(bool OnLineMode, bool DemoMode, bool AutoClearDocs, bool AutoClearItems,
                             const std::string& LicenseID, const std::string& DeviceID,
                             const std::string& AppVersion, const std::string& AppName, int32_t& ResultCode,
                             std::string& ResultDescription);

 private:
  TXMLEncoder FXMLEncoder;
};

// IDadidiVUV as the SOAP layer publishes it, each call served by a new TDadidiVUV.
SoapInterface IDadidiVUVInterface();

// The web module of the terminal service (IDadidiVUV registered); created on first use.
const SoapDispatcher& TerminalServiceDispatcher();

// Creates the process-wide listener on port 7211 and installs it as the processors' shared listener; later
// calls do nothing. Raises what starting the listener raises when processors are already enabled.
void InstallTerminalService();

}  // namespace dct
