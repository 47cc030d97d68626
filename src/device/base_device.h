// TBaseDevice: the base of every device driver object. On top of the component object it keeps the link to
// the host's equipment manager, the device identity and folders, the life-cycle state and the device
// description; it offers the ten standard host methods (Init, Open, Close, ShowSettingsDlg, GetDeviceInfo,
// Enable, Disable, GetSettings, SetSettings, CheckHealth), the three common settings, the calls back to the
// host (events, dialogs, progress, event log) and the debug log header. Device classes override the hooks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base_object.h"
#include "device/device_info.h"
#include "platform/message_queue.h"

namespace dct {

class TBaseDevice : public TBaseObject {
 public:
  explicit TBaseDevice(IUnknown* outer = nullptr);
  ~TBaseDevice() override;

  // Initialisation: the component's own, then debug log off, default description (OnSetDeviceInfo), methods,
  // settings, no manager and no device ID, empty folders, state dsCreated, OnCreate, the message window.
  void Initialize() override;
  // Disable (OnDisable runs, debug log off), the message window closed, OnDestroy.
  void BeforeDestruction() override;

  // ---- Properties ----
  TDeviceState DeviceState() const noexcept { return FDeviceState.load(); }
  const TDeviceInfoStruct& DeviceInfo() const noexcept { return FDeviceInfo; }
  // The manager link (an object reference) or Empty. Safe from any thread.
  Variant EqManager() const;
  // The device identifier given by Open, or empty. Safe from any thread.
  std::string DeviceID() const;
  bool Enabled() const noexcept { return DeviceState() == dsEnabled; }
  // Enables or disables the device when the value differs from the current one.
  void SetEnabled(bool enabled);
  int32_t DefaultTimeOut() const { return GetSettingValueInt("DefaultTimeOut"); }
  void SetDefaultTimeOut(int32_t value) { SetSettingValue("DefaultTimeOut", Variant(value)); }
  bool EventLogEnabled() const { return GetSettingValueBool("EventLogEnabled"); }
  void SetEventLogEnabled(bool value) { SetSettingValue("EventLogEnabled", Variant(value)); }
  int SettingsCount() const { return static_cast<int>(SettingList().Count()); }
  PSettingStruct Settings(int index) { return GetSetting(index); }
  int AddActionsCount() const noexcept { return static_cast<int>(FAdditionalActions.size()); }
  const TAdditionalAction* AddActions(int index) const { return GetAddAction(index); }
  std::string ModelFolder() const { return GetModelFolder(); }
  // The device's folder as Open found it ("" when none); the debug log folder after Enable.
  const std::string& DeviceFolder() const noexcept { return FDeviceFolder; }
  // The host's interface language as Init found it.
  const std::string& Language() const noexcept { return FLanguage; }
  WindowHandle DeviceHandle() const noexcept { return FMessageWindow ? FMessageWindow->Handle() : 0; }

  // ---- Operations for device classes and the settings windows ----
  // A property of the host application through the manager; "" when the manager answers false. Raises
  // "Менеджер оборудования недоступен" without a manager.
  std::string GetAppProperty(std::string_view name);
  // "DevicesFolder" + "/" + device ID + "/", or "" when either is empty.
  std::string GetDeviceFolder();
  // The models folder + ModelID + "/".
  std::string GetModelFolder() const;
  std::string GetLanguage() { return GetAppProperty("Language"); }
  PSettingStruct FindSetting(std::string_view id) { return SettingList().Find(id); }
  PSettingStruct GetSetting(int index) { return SettingList().Item(index); }
  // Snapshot of every setting's value, or of the listed ones (Empty for an ID that names none).
  void StoreSettings();
  void StoreSettings(std::span<const std::string> ids);
  // Puts the snapshot's values back and empties it.
  void RestoreSettings();
  const TAdditionalAction* GetAddAction(int index) const;

  // ---- Calls toward the host (each raises "Менеджер оборудования недоступен" without a manager) ----
  bool DataEvent(std::string_view event, std::string_view data, const Variant& ext_data = Variant());
  bool ErrorEvent(std::string_view error_name, std::string_view description, const Variant& ext_data = Variant());
  int32_t ShowMessageDlg(std::string_view text, int32_t type, int32_t buttons, int32_t timeout);
  std::string InputDataDlg(std::string_view caption, std::string_view default_data, std::string_view description,
                           std::string_view mask, bool password, int32_t timeout);
  bool TaskState(int32_t percent, std::string_view description);
  // Writes a debug log line; forwards to the host's event log while EventLogEnabled is on and a manager is
  // linked, answering the host's answer, else false.
  bool WriteLog(std::string_view name, std::string_view text, int32_t event_type);
  // Puts the foreground window aside (disabled for input) and brings it back; calls nest.
  void StoreFocus();
  void RestoreFocus();

  // ---- Enabling ----
  // Debug log folder and switch from the settings (the header when it goes on), then OnEnable.
  virtual int32_t Enable(std::string& description);
  virtual int32_t Enable();
  virtual int32_t Disable();
  // What the settings window offers.
  virtual bool DeviceTest(std::string& description);
  virtual int32_t RunAdditionalAction(const std::string& id, std::string& description);

 protected:
  virtual int32_t HostEnable(Variant& in_data, Variant& out_data, int32_t timeout, std::string& description);
  virtual int32_t InternalDisable(std::string& description);
  virtual int32_t HostDisable(Variant& in_data, Variant& out_data, int32_t timeout, std::string& description);
  virtual void RegisterSettings();
  virtual void RegisterMethods();
  virtual void OnSetSettings() {}
  virtual void OnSetDeviceInfo() {}
  virtual int32_t OnEnable(std::string&) { return 0; }
  virtual int32_t OnDisable(std::string&) { return 0; }
  virtual int32_t DoCheckHealth(std::string& description);
  virtual bool OnShowSettingsDlg() { return false; }
  virtual void OnCreate() {}
  virtual void OnDestroy() {}
  virtual int32_t OnInit(std::string&) { return 0; }
  virtual int32_t OnOpen(std::string&) { return 0; }
  virtual void OnClosed() {}
  virtual void OnClose() {}
  virtual void WndProc(WindowMessage&) {}

  void BeginDebugLog() override;

  TDeviceInfoStruct FDeviceInfo;
  std::vector<TAdditionalAction> FAdditionalActions;

 private:
  // Host method handlers.
  Variant HostInit(Variant& params);
  Variant HostOpen(Variant& params);
  Variant HostClose(Variant& params);
  int32_t HostShowSettingsDlg(Variant& in_data, Variant& out_data, int32_t timeout, std::string& description);
  int32_t HostGetDeviceInfo(Variant& in_data, Variant& out_data, int32_t timeout, std::string& description);
  int32_t HostGetSettings(Variant& in_data, Variant& out_data, int32_t timeout, std::string& description);
  int32_t HostSetSettings(Variant& in_data, Variant& out_data, int32_t timeout, std::string& description);
  int32_t HostCheckHealth(Variant& in_data, Variant& out_data, int32_t timeout, std::string& description);

  void SetDefaultDeviceInfo();
  // The manager with a reference of its own, or null when there is no link.
  ComPtr<IDispatch> LinkedManager() const;
  // The manager with a reference of its own, or the "no manager" error.
  ComPtr<IDispatch> Manager() const;
  void SetManager(IDispatch* manager);
  void SetDeviceID(std::string id);

  std::atomic<TDeviceState> FDeviceState{dsCreated};
  std::vector<WindowHandle> FWindows;  // StoreFocus stack; the host's thread only
  std::string FModelsFolder;
  std::vector<TShortSettingStruct> FBufSettings;
  mutable std::mutex link_mutex_;  // guards FEqManager and FDeviceID, read by service threads
  Variant FEqManager;
  std::string FDeviceID;
  std::string FDeviceFolder;
  std::string FLanguage;
  std::unique_ptr<MessageWindow> FMessageWindow;
};

}  // namespace dct
