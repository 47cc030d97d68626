/*
 * Base behaviour of a driver object that the host drives through named methods and a settings
 * table. Initialize registers the host-callable methods and the common settings, then runs the
 * OnCreate hook. The host then calls Init to link the equipment manager, Open to set the device ID
 * and folder, Enable/Disable to move between states, and Close to drop the link. The manager link
 * and device ID are guarded by link_mutex_, because calls toward the host (events, dialogs, log,
 * properties) can come from another thread than the host's Close. Derived classes work through the
 * On* hooks, and results are reported as equipment result codes with description texts.
 */
#include "device/base_device.h"

#include "core/dispatch_call.h"
#include "core/log_text.h"
#include "core/module_version.h"
#include "core/value_helpers.h"
#include "device/result_codes.h"
#include "platform/errors.h"
#include "platform/foreground_window.h"
#include "platform/text.h"

namespace dct {
namespace {

constexpr std::size_t kShortStringChars = 255;
constexpr const char* kNoManager = "Менеджер оборудования недоступен";
constexpr const char* kNotSupported = "Команда не поддерживаеся устройством";

std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The number of elements of a private method's argument array (the host may pass fewer than it should).
int32_t ArgumentCount(const Variant& params) { return params.IsArray() ? static_cast<int32_t>(params.Count()) : 0; }

// Builds a by-reference VARIANT that points at the caller's int, so the host can read or write it.
// The int must outlive the call that uses the VARIANT.
VARIANT RefToInt(int32_t& value) {
  VARIANT ref;
  AutVariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  return ref;
}

}  // namespace

TBaseDevice::TBaseDevice(IUnknown* outer) : TBaseObject(outer) {}

TBaseDevice::~TBaseDevice() = default;

// ---- Life cycle ---------------------------------------------------------------------------------------

void TBaseDevice::Initialize() {
  // The debug log is switched off before anything else runs, so the setup steps write nothing. It
  // is switched on only by Enable.
  TBaseObject::Initialize();
  SetDebugLogEnabled(false);
  SetDefaultDeviceInfo();
  RegisterMethods();
  RegisterSettings();
  SetManager(nullptr);
  SetDeviceID({});
  FWindows.clear();
  SetDebugLogDir({});
  FModelsFolder.clear();
  FDeviceState = dsCreated;
  OnCreate();
  // The message window is created last, after OnCreate, so messages reach WndProc only once the
  // object is fully set up.
  FMessageWindow = std::make_unique<MessageWindow>([this](WindowMessage& message) { WndProc(message); });
}

void TBaseDevice::BeforeDestruction() {
  try {
    // Disable runs before the message window and OnDestroy are torn down, so the device still has
    // them while it stops.
    Disable();
  } catch (...) {
    // The object goes away whatever its device answers; the debug log is off either way.
  }
  FMessageWindow.reset();
  try {
    OnDestroy();
  } catch (...) {
    // Nothing can be reported once the host has released the object.
  }
  // The manager link is dropped last, so both hooks above can still reach the host.
  SetManager(nullptr);
}

void TBaseDevice::SetDefaultDeviceInfo() {
  const FileVersion version = ReadDriverFileVersion();
  FDeviceInfo = TDeviceInfoStruct{};
  FDeviceInfo.MajorVersion = version.major;
  FDeviceInfo.MinorVersion = version.minor;
  FDeviceInfo.BuildVersion = version.build;
  FDeviceInfo.DeveloperName = kDeveloperName;
  FDeviceInfo.CI_email = kDeveloperEmail;
  FDeviceInfo.CI_www = kDeveloperWeb;
  FDeviceInfo.CI_Phones = kDeveloperPhones;
  FDeviceInfo.CI_address = kDeveloperAddress;
  OnSetDeviceInfo();
}

void TBaseDevice::RegisterMethods() {
  AddPrivateMethod("Init", &TBaseDevice::HostInit);
  AddPrivateMethod("Open", &TBaseDevice::HostOpen);
  AddPrivateMethod("Close", &TBaseDevice::HostClose);
  AddPublicMethod("ShowSettingsDlg", &TBaseDevice::HostShowSettingsDlg);
  AddPublicMethod("GetDeviceInfo", &TBaseDevice::HostGetDeviceInfo);
  AddPublicMethod("Enable", &TBaseDevice::HostEnable);
  AddPublicMethod("Disable", &TBaseDevice::HostDisable);
  AddPublicMethod("GetSettings", &TBaseDevice::HostGetSettings);
  AddPublicMethod("SetSettings", &TBaseDevice::HostSetSettings);
  AddPublicMethod("CheckHealth", &TBaseDevice::HostCheckHealth);
}

void TBaseDevice::RegisterSettings() {
  AddSetting("DefaultTimeOut", dtNumber, Variant(120), false, "Таймаут по умолчанию",
             "Таймаут по умолчанию. Используется в случае, если при вызове метода параметр Timeout равен 0");
  AddSetting("EventLogEnabled", dtBoolean, Variant(false), false, "Журнал событий",
             "Если равно True, ведется журнал критических событий и ошибок");
  AddSetting("DebugLogEnabled", dtBoolean, Variant(false), false, "Отладочный лог",
             "Если равно True, ведется отладочный лог");
}

// ---- Link and identity --------------------------------------------------------------------------------

Variant TBaseDevice::EqManager() const {
  std::lock_guard lock(link_mutex_);
  return FEqManager;
}

std::string TBaseDevice::DeviceID() const {
  std::lock_guard lock(link_mutex_);
  return FDeviceID;
}

ComPtr<IDispatch> TBaseDevice::LinkedManager() const {
  std::lock_guard lock(link_mutex_);
  // Gives a null pointer for an unlinked manager. Manager() turns that case into an error, whereas
  // WriteLog simply skips the host call.
  return ComPtr<IDispatch>(FEqManager.Type() == VT_DISPATCH ? FEqManager.ToDispatch() : nullptr);
}

ComPtr<IDispatch> TBaseDevice::Manager() const {
  ComPtr<IDispatch> manager = LinkedManager();
  if (!manager) throw Error(kNoManager);
  return manager;
}

void TBaseDevice::SetManager(IDispatch* manager) {
  // The new Variant is built before the lock is taken. value is declared before the lock_guard, so
  // it is destroyed after the guard; the previous reference therefore swapped into it is released
  // only once the mutex is free.
  Variant value = manager ? Variant::Dispatch(manager) : Variant();
  std::lock_guard lock(link_mutex_);
  std::swap(FEqManager, value);  // the old reference is released outside the lock
}

void TBaseDevice::SetDeviceID(std::string id) {
  std::lock_guard lock(link_mutex_);
  FDeviceID = std::move(id);
}

// ---- Enabling -----------------------------------------------------------------------------------------

void TBaseDevice::SetEnabled(bool enabled) {
  if (enabled == Enabled()) return;
  if (enabled)
    Enable();
  else
    Disable();
}

int32_t TBaseDevice::Enable(std::string& description) {
  description.clear();
  // The log folder and switch are set before OnEnable, so that OnEnable's own work is logged. A
  // failing OnEnable leaves the log settings in place.
  SetDebugLogDir(FDeviceFolder);
  SetDebugLogEnabled(GetSettingValueBool("DebugLogEnabled"));
  const int32_t code = OnEnable(description);
  if (code == kResultOk)
    FDeviceState = dsEnabled;
  else if (description.empty())
    description = GetDriverResultDescription(code);
  return code;
}

int32_t TBaseDevice::Enable() {
  std::string description;
  return Enable(description);
}

int32_t TBaseDevice::Disable() {
  std::string description;
  return InternalDisable(description);
}

int32_t TBaseDevice::InternalDisable(std::string& description) {
  description.clear();
  int32_t code;
  try {
    code = OnDisable(description);
  } catch (...) {
    // The debug log is switched off on every path, including when OnDisable throws. The state
    // falls back to dsInited only on success.
    SetDebugLogEnabled(false);
    throw;
  }
  if (code == kResultOk) FDeviceState = dsInited;
  SetDebugLogEnabled(false);
  return code;
}

int32_t TBaseDevice::HostEnable(Variant&, Variant&, int32_t, std::string& description) {
  return Enable(description);
}

int32_t TBaseDevice::HostDisable(Variant&, Variant&, int32_t, std::string& description) {
  return InternalDisable(description);
}

int32_t TBaseDevice::DoCheckHealth(std::string& description) {
  const bool was_enabled = Enabled();
  // An object that is not yet enabled is enabled just for this check. The description is then
  // replaced by the generic text of the code, and Disable runs whenever the object started out
  // disabled, even if Enable failed.
  const int32_t code = was_enabled ? kResultOk : Enable(description);
  description = GetDriverResultDescription(code);
  if (!was_enabled) Disable();
  return code;
}

bool TBaseDevice::DeviceTest(std::string& description) {
  description = kNotSupported;
  return false;
}

int32_t TBaseDevice::RunAdditionalAction(const std::string&, std::string& description) {
  description.clear();
  return kResultOk;
}

// ---- Host methods -------------------------------------------------------------------------------------

Variant TBaseDevice::HostInit(Variant& params) {
  // The previous link is dropped first, so a failed Init leaves no manager. Only a non-null
  // dispatch argument counts as a manager, and anything else keeps the bad-parameters code.
  SetManager(nullptr);
  int32_t code = kResultBadParameters;
  std::string description;
  const int32_t count = ArgumentCount(params);
  if (count > 0) {
    Variant manager = params.At(0);
    if (manager.Type() == VT_DISPATCH && manager.ToDispatch()) {
      SetManager(manager.ToDispatch());
      code = OnInit(description);
    }
  }
  // A host that passes no second argument gets the result without the text, not an index error.
  if (count > 1) params.Put(1, Variant(GetEquipmentResultText(code, description)));
  if (code == kResultOk) {
    FDeviceState = dsInited;
    // WithTrailingSlash turns a missing ModelsFolder property, which arrives as an empty string,
    // into "/".
    FModelsFolder = WithTrailingSlash(GetAppProperty("ModelsFolder"));
    FLanguage = GetAppProperty("Language");
  }
  return Variant(code == kResultOk);
}

Variant TBaseDevice::HostOpen(Variant& params) {
  SetDeviceID({});
  int32_t code = kResultBadParameters;
  std::string description;
  const int32_t count = ArgumentCount(params);
  if (count > 0) {
    Variant id = params.At(0);
    if (id.Type() == VT_BSTR) {
      // The ID must be a string. It is cut to 255 characters, and the device folder is resolved
      // before OnOpen so that OnOpen can use it.
      SetDeviceID(TruncateUtf8(id.ToString(), kShortStringChars));
      FDeviceFolder = GetDeviceFolder();
      code = OnOpen(description);
    }
  }
  if (count > 1) params.Put(1, Variant(GetEquipmentResultText(code, description)));
  return Variant(code == kResultOk);
}

Variant TBaseDevice::HostClose(Variant&) {
  // OnClose runs while the ID and manager are still set, so it can still call the host. OnClosed
  // runs after both are cleared. Close always reports success.
  OnClose();
  SetDeviceID({});
  SetManager(nullptr);
  OnClosed();
  return Variant(true);
}

int32_t TBaseDevice::HostShowSettingsDlg(Variant&, Variant&, int32_t, std::string&) {
  if (!FDeviceInfo.IsSettingsDlgExist) return kResultNotSupported;
  return OnShowSettingsDlg() ? kResultOk : kResultCancelled;
}

int32_t TBaseDevice::HostGetDeviceInfo(Variant&, Variant& out_data, int32_t, std::string&) {
  const TDeviceInfoStruct& info = FDeviceInfo;
  // Fifteen elements in this fixed order. The host reads them by position.
  out_data = Variant::ArrayOf({Variant(info.TypeName), Variant(info.ModelID), Variant(info.ModelName),
                               Variant(info.MajorVersion), Variant(info.MinorVersion), Variant(info.BuildVersion),
                               Variant(info.ProcessorName), Variant(info.ProcessorType),
                               Variant(info.IsSettingsDlgExist), Variant(info.Description),
                               Variant(info.DeveloperName), Variant(info.CI_email), Variant(info.CI_www),
                               Variant(info.CI_Phones), Variant(info.CI_address)});
  return kResultOk;
}

int32_t TBaseDevice::HostGetSettings(Variant&, Variant& out_data, int32_t, std::string&) {
  const std::vector<TSettingStruct> settings = SettingList().Copy();
  // The table is 7 rows by one column per setting. Row 0 holds IDs, row 1 values, row 2 type
  // names, then default, read-only flag, name and description. The settings are read from a copy
  // of the list.
  Variant table = Variant::Array2(7, static_cast<uint32_t>(settings.size()));
  for (std::size_t n = 0; n < settings.size(); ++n) {
    const auto& s = settings[n];
    const auto j = static_cast<int32_t>(n);
    table.Put(0, j, Variant(s.ID));
    table.Put(1, j, s.Value);
    table.Put(2, j, Variant(DataTypeName(s.ValueType)));
    table.Put(3, j, s.Default);
    table.Put(4, j, Variant(s.ReadOnly));
    table.Put(5, j, Variant(s.Name));
    table.Put(6, j, Variant(s.Description));
  }
  out_data = Variant::ArrayOf({std::move(table)});
  return kResultOk;
}

int32_t TBaseDevice::HostSetSettings(Variant& in_data, Variant&, int32_t, std::string&) {
  if (!in_data.IsArray()) return kResultBadParameters;
  // The first element is read as a table in the GetSettings layout, using only rows 0 (ID) and 1
  // (value). IDs that match no setting are skipped silently.
  const Variant table = in_data.At(0);
  const int32_t first = table.LBound(2), last = table.UBound(2);
  // The loop counter is 64-bit, so ++j cannot overflow when the upper bound is the largest int32_t
  // value.
  for (int64_t j = first; j <= last; ++j) {
    const auto column = static_cast<int32_t>(j);
    const std::string id = TruncateUtf8(table.At(0, column).ToString(), kShortStringChars);
    if (FindSetting(id)) SetSettingValue(id, table.At(1, column));
  }
  OnSetSettings();
  return kResultOk;
}

int32_t TBaseDevice::HostCheckHealth(Variant&, Variant&, int32_t, std::string& description) {
  return DoCheckHealth(description);
}

// ---- Folders and settings snapshot --------------------------------------------------------------------

std::string TBaseDevice::GetAppProperty(std::string_view name) {
  ComPtr<IDispatch> manager = Manager();
  Variant device_id(DeviceID()), property(name), value{std::string_view()};
  const VARIANT args[] = {ReferenceToValue(device_id), ReferenceToValue(property), ReferenceToValue(value)};
  // The value is passed by reference for the host to fill. When the call answers false, the result
  // is empty whatever the host wrote.
  const bool found = CallByName(manager.Get(), "GetAppProperty", args).ToBool();
  return found ? value.ToString() : std::string();
}

std::string TBaseDevice::GetDeviceFolder() {
  const std::string devices = GetAppProperty("DevicesFolder");
  const std::string id = DeviceID();
  if (devices.empty() || id.empty()) return {};
  // Example: "/data/devices" and ID "X1" give "/data/devices/X1/". An empty folder property or
  // empty ID gives an empty result rather than a partial path.
  return WithTrailingSlash(devices) + id + "/";
}

std::string TBaseDevice::GetModelFolder() const { return WithTrailingSlash(FModelsFolder + FDeviceInfo.ModelID); }

void TBaseDevice::StoreSettings() {
  FBufSettings.clear();
  // Fills the buffer with a snapshot of every setting's ID and value, replacing any earlier
  // snapshot.
  for (const auto& s : SettingList().Copy()) FBufSettings.push_back(TShortSettingStruct{s.ID, s.Value});
}

void TBaseDevice::StoreSettings(std::span<const std::string> ids) {
  FBufSettings.clear();
  for (const auto& id : ids) {
    const std::string short_id = TruncateUtf8(id, kShortStringChars);
    // An ID that matches no setting is buffered with an Empty value, which RestoreSettings then
    // skips because the lookup fails again.
    Variant value = FindSetting(short_id) ? GetSettingValue(short_id) : Variant();
    FBufSettings.push_back(TShortSettingStruct{short_id, std::move(value)});
  }
}

void TBaseDevice::RestoreSettings() {
  for (const auto& entry : FBufSettings)
    if (FindSetting(entry.ID)) SetSettingValue(entry.ID, entry.Value);
  FBufSettings.clear();
}

const TAdditionalAction* TBaseDevice::GetAddAction(int index) const {
  // Negative or out-of-range indexes give nullptr instead of raising.
  if (index < 0 || static_cast<std::size_t>(index) >= FAdditionalActions.size()) return nullptr;
  return &FAdditionalActions[static_cast<std::size_t>(index)];
}

// ---- Calls toward the host ----------------------------------------------------------------------------

bool TBaseDevice::DataEvent(std::string_view event, std::string_view data, const Variant& ext_data) {
  ComPtr<IDispatch> manager = Manager();
  // The extra data is copied into ext and passed by reference. The log line is built after the
  // call, so it shows ext as the host left it.
  Variant device_id(DeviceID()), event_name(event), event_data(data), ext = ResolvedCopy(ext_data);
  const VARIANT args[] = {device_id.Raw(), event_name.Raw(), event_data.Raw(), ReferenceToVariant(ext)};
  const bool answer = CallByName(manager.Get(), "DataEvent", args).ToBool();
  std::string text = "Event=" + std::string(event) + "; Data: " + std::string(data);
  if (!ext.IsEmpty()) text += "; ExtData: " + VariantToLogText(ext);
  WriteDebugLog("<-DataEvent", text);
  return answer;
}

bool TBaseDevice::ErrorEvent(std::string_view error_name, std::string_view description, const Variant& ext_data) {
  ComPtr<IDispatch> manager = Manager();
  Variant device_id(DeviceID()), name(error_name), text(description), ext = ResolvedCopy(ext_data);
  const VARIANT args[] = {device_id.Raw(), name.Raw(), text.Raw(), ReferenceToVariant(ext)};
  return CallByName(manager.Get(), "ErrorEvent", args).ToBool();
}

int32_t TBaseDevice::ShowMessageDlg(std::string_view text, int32_t type, int32_t buttons, int32_t timeout) {
  ComPtr<IDispatch> manager = Manager();
  Variant device_id(DeviceID()), message(text);
  // type, buttons and timeout are by-value parameters, so the by-reference VARIANTs point at this
  // call's own copies.
  const VARIANT args[] = {device_id.Raw(), message.Raw(), RefToInt(type), RefToInt(buttons), RefToInt(timeout)};
  return CallByName(manager.Get(), "MessageDlg", args).ToInt32();
}

std::string TBaseDevice::InputDataDlg(std::string_view caption, std::string_view default_data,
                                      std::string_view description, std::string_view mask, bool password,
                                      int32_t timeout) {
  ComPtr<IDispatch> manager = Manager();
  Variant device_id(DeviceID()), title(caption), preset(default_data), text(description), input_mask(mask),
      secret(password);
  const VARIANT args[] = {device_id.Raw(), title.Raw(),  preset.Raw(),     text.Raw(),
                          input_mask.Raw(), secret.Raw(), RefToInt(timeout)};
  return CallByName(manager.Get(), "InputDataDlg", args).ToString();
}

bool TBaseDevice::TaskState(int32_t percent, std::string_view description) {
  ComPtr<IDispatch> manager = Manager();
  // percent goes by reference and may be written through during the call. The copy keeps the value
  // that was passed, so that value is the one logged.
  const int32_t shown_percent = percent;
  Variant device_id(DeviceID()), text(description);
  const VARIANT args[] = {device_id.Raw(), RefToInt(percent), text.Raw()};
  const bool answer = CallByName(manager.Get(), "TaskState", args).ToBool();
  WriteLog("TaskState",
           "Percent=" + std::to_string(shown_percent) + "; Description=" + std::string(description) +
               "; Result=" + (answer ? "True" : "False"),
           1);
  return answer;
}

bool TBaseDevice::WriteLog(std::string_view name, std::string_view text, int32_t event_type) {
  // The debug log gets every entry. The host's event log gets it only when enabled and linked, and
  // otherwise the result is false.
  WriteDebugLog(name, text);
  if (!EventLogEnabled()) return false;
  // Taken once: the host's thread may Close between a check and the call.
  ComPtr<IDispatch> manager = LinkedManager();
  if (!manager) return false;
  Variant device_id(DeviceID()), entry_name(name), entry_text(text);
  const VARIANT args[] = {device_id.Raw(), entry_name.Raw(), entry_text.Raw(), RefToInt(event_type)};
  return CallByName(manager.Get(), "WriteLog", args).ToBool();
}

void TBaseDevice::StoreFocus() {
  auto windows = CurrentForegroundWindows();
  const WindowHandle window = windows->Foreground();
  // A null foreground handle is pushed as well, so that each StoreFocus pairs with one
  // RestoreFocus on this stack.
  FWindows.push_back(window);
  if (window) windows->EnableInput(window, false);
}

void TBaseDevice::RestoreFocus() {
  if (FWindows.empty()) return;
  const WindowHandle window = FWindows.back();
  if (window) {
    auto windows = CurrentForegroundWindows();
    windows->EnableInput(window, true);
    // The window is raised and focused only when it is no longer in front. Input is re-enabled
    // either way before the entry is popped.
    if (windows->Foreground() != window) {
      windows->BringToFront(window);
      windows->GiveFocus(window);
    }
  }
  FWindows.pop_back();
}

// ---- Debug log header ---------------------------------------------------------------------------------

void TBaseDevice::BeginDebugLog() {
  const FileVersion version = ReadDriverFileVersion();
  // A header of a blank line, a banner, the driver version, the device ID and every setting value,
  // written in that order.
  WriteDebugLog(std::string(40, ' '), "", true);
  WriteDebugLog("============Begin debug log=============", "", true);
  WriteDebugLog("driver ver.", std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                                   std::to_string(version.build));
  WriteDebugLog("device ID", DeviceID());
  WriteDebugLog("----------------Settings----------------", "", true);
  for (const auto& s : SettingList().Copy()) WriteDebugLog(s.ID, VariantToLogText(s.Value));
  WriteDebugLog(std::string(40, '-'), "", true);
}

}  // namespace dct
