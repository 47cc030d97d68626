/*
 * Serves the IDadidiVUV operations over SOAP. ExecuteCommand looks up the device and decodes the
 * XML input into a Variant. It runs the command under the shared CommandLock and encodes the
 * result back into XML. SetSingleDeviceParams stores the application's settings on the first
 * device. IDadidiVUVInterface binds both methods to a SoapOperation description.
 * TerminalServiceDispatcher builds the dispatcher once, and InstallTerminalService creates the
 * HTTP listener once and publishes it for the command processors.
 */
#include "service/dadidi_vuv.h"

#include <mutex>

#include "device/result_codes.h"
#include "service/device.h"
#include "service/http_listener.h"
#include "service/service_listener.h"

namespace dct {

bool TDadidiVUV::ExecuteCommand(const std::string& DeviceID, const std::string& CommandName,
                                const std::string& InputParameters, std::string& OutputParameters,
                                int32_t& ResultCode, std::string& ResultDescription) {
  OutputParameters.clear();
  ResultDescription.clear();
  // Each step runs only when the previous one succeeded. The first failure sets ResultCode, and
  // the last line turns that code into its description.
  ResultCode = kResultOk;

  DeviceHandle device = TDevice::FindDevice(DeviceID);
  if (!device) {
    ResultCode = kResultDeviceNotFound;
  } else if (!device->Enabled()) {
    ResultCode = kResultNotEnabled;
  } else {
    Variant input;
    bool decoded = true;
    try {
      input = FXMLEncoder.Decode(InputParameters);
    } catch (const std::exception&) {
      decoded = false;
      // Any exception from the decoder is reported as bad parameters, and the command is not run.
      ResultCode = kResultBadParameters;
    }
    if (decoded) {
      Variant output;
      {
        // Only the command itself runs under the lock. Decoding and encoding run outside it.
        std::lock_guard lock(CommandLock());
        ResultCode = device->ExecuteCommand(CommandName, input, output, ResultDescription);
      }
      // Releases the decoded input before the result is encoded.
      input = Variant();
      if (ResultCode == kResultOk) {
        // A result the codec cannot write is the command's failure, not a broken reply.
        try {
          OutputParameters = FXMLEncoder.Encode(output);
        } catch (const std::exception& e) {
          OutputParameters.clear();
          ResultCode = kResultUnknownError;
          ResultDescription = e.what();
        }
      }
    }
  }
  // The code and any description gathered so far go to GetEquipmentResultText, so a failure still
  // gets a description.
  ResultDescription = GetEquipmentResultText(ResultCode, ResultDescription);
  return ResultCode == kResultOk;
}

// The first three flags are accepted for the interface and ignored. The settings go to the first
// device whatever DeviceID names, and DeviceID itself is stored as one of those settings.
bool TDadidiVUV::SetSingleDeviceParams(bool /*OnLineMode*/, bool /*DemoMode*/, bool /*AutoClearDocs*/,
                                       bool AutoClearItems, const std::string& LicenseID,
                                       const std::string& DeviceID, const std::string& AppVersion,
                                       const std::string& AppName, int32_t& ResultCode,
                                       std::string& ResultDescription) {
  ResultDescription.clear();
  ResultCode = kResultOk;
  DeviceHandle device = TDevice::FirstDevice();
  if (!device) {
    ResultCode = kResultDeviceNotFound;
  } else {
    device->SetAutoClearItems(AutoClearItems);
    device->SetLicenseID(LicenseID);
    device->SetDeviceID(DeviceID);
    device->SetAppVersion(AppVersion);
    device->SetAppName(AppName);
  }
  ResultDescription = GetEquipmentResultText(ResultCode, "");
  return ResultCode == kResultOk;
}

SoapInterface IDadidiVUVInterface() {
  // Each operation lists its input parts, then its output parts, then the return type. invoke
  // receives the inputs in the declared order.
  SoapInterface interface{"IDadidiVUV", "uSvcIntf", {}};

  SoapOperation execute{"ExecuteCommand",
                        {{"DeviceID", SoapType::String},
                         {"CommandName", SoapType::String},
                         {"InputParameters", SoapType::String}},
                        {{"OutputParameters", SoapType::String},
                         {"ResultCode", SoapType::Int},
                         {"ResultDescription", SoapType::String}},
                        SoapType::Boolean,
                        {}};
  execute.invoke = [](std::vector<SoapValue>& in) {
    std::string output, description;
    int32_t code = 0;
    // std::get relies on the dispatcher having filled each input with its declared type. A
    // mismatch throws std::bad_variant_access.
    bool result = TDadidiVUV().ExecuteCommand(std::get<std::string>(in[0]), std::get<std::string>(in[1]),
                                              std::get<std::string>(in[2]), output, code, description);
    // Frees the request's strings before the reply is built.
    in.clear();
    std::vector<SoapValue> out;
    out.reserve(4);
    // The reply holds the return value first, then the outputs in their declared order.
    out.emplace_back(result);
    out.emplace_back(std::move(output));
    out.emplace_back(code);
    out.emplace_back(std::move(description));
    return out;
  };

  SoapOperation params{"SetSingleDeviceParams",
                       {{"OnLineMode", SoapType::Boolean},
                        {"DemoMode", SoapType::Boolean},
                        {"AutoClearDocs", SoapType::Boolean},
                        {"AutoClearItems", SoapType::Boolean},
                        {"LicenseID", SoapType::String},
                        {"DeviceID", SoapType::String},
                        {"AppVersion", SoapType::String},
                        {"AppName", SoapType::String}},
                       {{"ResultCode", SoapType::Int}, {"ResultDescription", SoapType::String}},
                       SoapType::Boolean,
                       {}};
  params.invoke = [](std::vector<SoapValue>& in) {
    std::string description;
    int32_t code = 0;
    bool result = TDadidiVUV().SetSingleDeviceParams(
        std::get<bool>(in[0]), std::get<bool>(in[1]), std::get<bool>(in[2]), std::get<bool>(in[3]),
        std::get<std::string>(in[4]), std::get<std::string>(in[5]), std::get<std::string>(in[6]),
        std::get<std::string>(in[7]), code, description);
    // Holds the same order for this operation: result, then ResultCode, then ResultDescription.
    return std::vector<SoapValue>{result, code, std::move(description)};
  };

  interface.operations = {std::move(execute), std::move(params)};
  return interface;
}

const SoapDispatcher& TerminalServiceDispatcher() {
  // A function-local static, so it is built once, on the first call, even when several threads
  // call at once.
  static const SoapDispatcher dispatcher = [] {
    SoapDispatcher d;
    d.Register(IDadidiVUVInterface());
    return d;
  }();
  return dispatcher;
}

namespace {

// The process-wide listener as the command processors see it.
class TerminalServiceListener : public ServiceListener {
 public:
  // Every request the listener accepts goes straight to the shared dispatcher's Handle.
  TerminalServiceListener()
      : listener_(kTerminalServicePort,
                  [dispatcher = &TerminalServiceDispatcher()](HttpRequest& r) { return dispatcher->Handle(r); }) {}
  void Start() override { listener_.Start(); }
  void Stop() override { listener_.Stop(); }
  bool Active() const override { return listener_.Active(); }

 private:
  HttpListener listener_;
};

}  // namespace

void InstallTerminalService() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)ServiceShareCount();  // constructs the processors' service state first, so that it outlives ours
    struct Installed {
      TerminalServiceListener listener;
      // The destructor body runs before the listener member is destroyed. The pointer is therefore
      // withdrawn before it can dangle.
      ~Installed() { SetSharedServiceListener(nullptr); }
    };
    // Created once under call_once, and it lives until the program ends.
    static Installed installed;
    SetSharedServiceListener(&installed.listener);
  });
}

}  // namespace dct
