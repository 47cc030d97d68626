// TDevice: the terminal command processor. It owns the data buffer of one terminal, runs the commands that
// terminals send through the SOAP endpoint, offers the host side a few buffer operations, and holds the two
// on-line callbacks through which terminal requests reach the host. All processors of the process are listed
// in one registry, through which the endpoint finds the processor a request names, and they share one
// listener that runs while at least one processor is enabled.
//
// Threads: host-facing operations, Enable and Disable run on the host's thread; ExecuteCommand runs on the
// listener's connection threads with CommandLock() held by the caller. Host-facing buffer operations, Enable
// and Disable take CommandLock() themselves, so they never interleave with a terminal command on the
// buffer's connection. The fields a terminal may overwrite (SetSingleDeviceParams) are guarded and safe to
// read and write from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "buffer/data_buffer.h"
#include "dct/dct_records.h"
#include "platform/variant.h"

namespace dct {

// The process-wide command lock: at most one terminal command of the whole process runs at a time.
std::mutex& CommandLock();

class TDevice;

// Keeps a processor found in the registry alive: its destruction waits until every handle to it is gone.
// A thread must not destroy a processor while it holds a handle to it.
class DeviceHandle {
 public:
  DeviceHandle() = default;
  DeviceHandle(DeviceHandle&& other) noexcept : device_(other.device_) { other.device_ = nullptr; }
  DeviceHandle& operator=(DeviceHandle&& other) noexcept;
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  ~DeviceHandle() { Release(); }

  TDevice* get() const noexcept { return device_; }
  TDevice* operator->() const noexcept { return device_; }
  TDevice& operator*() const noexcept { return *device_; }
  explicit operator bool() const noexcept { return device_ != nullptr; }

 private:
  friend class TDevice;
  explicit DeviceHandle(TDevice* device) noexcept : device_(device) {}
  void Release() noexcept;

  TDevice* device_ = nullptr;
};

class TDevice {
 public:
  // Joins the registry; the device ID is the processor's position in it ("0" for the first).
  TDevice();
  // Leaves the registry, waits until no request holds a handle to it, then disables. The owner keeps the
  // callbacks' targets alive until the destructor returns.
  ~TDevice();
  TDevice(const TDevice&) = delete;
  TDevice& operator=(const TDevice&) = delete;

  // The first processor whose device ID equals id exactly (letter case counts), or an empty handle.
  static DeviceHandle FindDevice(std::string_view id);
  // The first processor of the registry, or an empty handle.
  static DeviceHandle FirstDevice();

  // ---- Host-facing operations (result codes of the data buffer; 1001 texts through GetResultDescription).
  // Disables first, then opens the buffer file named after the device ID and takes a share of the listener.
  // 1006 when the SQLite library is missing. A listener that cannot start is raised (dct::Error) and the
  // processor stays disabled.
  int32_t Enable();
  // Gives back the listener share (the last one stops it) and closes the buffer.
  void Disable();
  // Mode 0 replaces the catalogue in one transaction (a failure keeps the old one); any other mode inserts or
  // replaces item by item.
  int32_t SaveItemsToBuff(uint8_t mode, const TItemsArray& items);
  // update false replaces a stored document of the same ID as a whole, in one transaction (a failure keeps the
  // old one); true merges its rows.
  int32_t SaveDocToBuff(const TDocument& doc, bool update);
  int32_t ReadDocFromBuff(const TStringArray& doc_ids, TDocument& doc);
  int32_t ReadDocsHeadersFromBuff(int32_t doc_source, TDocuments& docs);
  int32_t DeleteDocFromBuffer(const TStringArray& doc_ids);
  int32_t ClearDocsFromBuffer();
  int32_t ClearItemsFromBuffer();
  // 1001: the failure text of the last host-facing operation; other codes: GetDCTResultDescription.
  std::string GetResultDescription(int32_t result_code) const;
  std::string ResultDescription() const;

  // ---- Terminal-facing operation. The caller holds CommandLock(). Looks the command up ignoring ASCII
  // letter case (1002 when unknown), runs it (70 while disabled) and turns every failure into 1001 with its
  // text; result_description is always the text of the result.
  int32_t ExecuteCommand(std::string_view command_name, const Variant& input, Variant& output,
                         std::string& result_description);
  bool Enabled() const noexcept { return enabled_.load(); }

  // ---- Fields; thread-safe.
  std::string DeviceID() const;
  void SetDeviceID(std::string id);
  bool AutoClearItems() const;
  void SetAutoClearItems(bool value);
  std::string LicenseID() const;
  void SetLicenseID(std::string id);
  std::string AppName() const;
  void SetAppName(std::string name);
  std::string AppVersion() const;
  void SetAppVersion(std::string version);
  // Unassigned (empty) callbacks make on-line requests answer 1003.
  void SetGetItemInfo(TGetItemInfo callback);
  void SetSetDocumentInfo(TSetDocumentInfo callback);

  // The command table, in the order terminals see it.
  const TSvcMethodArray& SvcMethods() const noexcept { return FSvcMethodList; }
  // The buffer's file (for diagnostics).
  std::string DatabaseFile();

 private:
  friend class DeviceHandle;

  void AddSvcMethod(std::string name, int32_t (TDevice::*handler)(const Variant&, Variant&));
  void DisableUnderLifecycle();
  template <typename F>
  int32_t HostOperation(F&& operation);
  // Keeps the buffer's text as the running command's failure text when a buffer call returned 1001.
  int32_t FromBuffer(int32_t result);
  void SetResultDescription(std::string text);

  // Shared by the host-facing and the command forms; the caller holds CommandLock().
  int32_t SaveItemsUnlocked(uint8_t mode, const TItemsArray& items);

  // Command handlers.
  int32_t Echo(const Variant& input, Variant& output);
  int32_t CheckIn(const Variant& input, Variant& output);
  int32_t DownloadItems(const Variant& input, Variant& output);
  int32_t ClearData(const Variant& input, Variant& output);
  int32_t GetItemInfo(const Variant& input, Variant& output);
  int32_t GetDocuments(const Variant& input, Variant& output);
  int32_t PushDocumentData(const Variant& input, Variant& output);
  int32_t SaveItemsCommand(const Variant& input, Variant& output);
  int32_t ReadDocCommand(const Variant& input, Variant& output);
  int32_t ReadDocsHeadersCommand(const Variant& input, Variant& output);
  int32_t DeleteDocCommand(const Variant& input, Variant& output);
  int32_t ClearItemsCommand(const Variant& input, Variant& output);

  // Guarded by fields_mutex_: read by connection threads, written by the host and by SetSingleDeviceParams.
  mutable std::mutex fields_mutex_;
  std::string FDeviceID;
  bool FAutoClearItems = false;
  std::string FLicenseID;
  TGetItemInfo FGetItemInfo;
  TSetDocumentInfo FSetDocumentInfo;
  std::string FAppName = "unknown";
  std::string FAppVersion = "unknown";
  std::string FResultDescription;  // of the host-facing operations

  // Written under CommandLock() and lifecycle_mutex_; read anywhere.
  std::atomic<bool> enabled_{false};
  // Serialises Enable, Disable and destruction of this processor; taken before CommandLock().
  std::mutex lifecycle_mutex_;
  // Guarded by CommandLock().
  TDataBuffer FDataBuffer;
  std::string command_failure_;  // the failure text of the running command
  // Filled in the constructor, read-only afterwards.
  TSvcMethodArray FSvcMethodList;
  // Guarded by the registry's mutex: the handles that currently keep this processor alive.
  int users_ = 0;
};

}  // namespace dct
