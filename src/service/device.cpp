/*
 * Runs the terminal command processors and the shared state they depend on. The constructor
 * registers the command handlers and adds the processor to a process-wide registry. FindDevice and
 * FirstDevice return DeviceHandles that raise the processor's users_ count, and the destructor
 * waits for that count to reach zero. Enable opens the buffer under CommandLock() and then takes a
 * share of the listener; Disable gives the share back. ExecuteCommand looks up a handler by name,
 * and the handlers decode their Variant parameters, call the buffer, and record failure text
 * through FromBuffer. Locks are taken in this order: lifecycle_mutex_, then CommandLock(); the
 * registry mutex before a fields mutex; the service mutex never under CommandLock().
 */
#include "service/device.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "buffer/sqlite_library.h"
#include "device/result_codes.h"
#include "platform/text.h"
#include "service/service_listener.h"

namespace dct {
namespace {

// All processors of the process. `mutex` guards `devices` and every processor's users_ count; it is never
// held while taking the command lock, and it is taken before a processor's fields mutex.
struct Registry {
  std::mutex mutex;
  // Signalled when some processor's users_ drops to zero. notify_all is used because destructors
  // of several processors may be waiting at once, each on its own count.
  std::condition_variable released;
  std::vector<TDevice*> devices;
};

// A function-local static is built on first use with thread-safe initialisation, so a processor
// constructed from any translation unit finds the registry ready.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The shared listener and the number of enabled processors; `mutex` guards both. It is never taken under
// the command lock, so a listener's Stop may wait for running requests.
struct Service {
  std::mutex mutex;
  // Not owned here; installed through SetSharedServiceListener. While it is null, shares are still
  // counted so a later install can start it.
  ServiceListener* listener = nullptr;
  // Number of enabled processors; the listener runs while this is above zero.
  int shares = 0;
};

Service& TheService() {
  static Service service;
  return service;
}

void StartService() {
  Service& service = TheService();
  std::lock_guard lock(service.mutex);
  // The share is counted only after Start returns, so a throwing Start leaves shares unchanged;
  // Enable's catch path relies on this and calls no StopService.
  if (service.listener != nullptr && !service.listener->Active()) service.listener->Start();
  ++service.shares;
}

void StopService() noexcept {
  Service& service = TheService();
  std::lock_guard lock(service.mutex);
  // The guard keeps shares from going negative. Example: with two processors enabled, shares is 2;
  // the first Disable leaves 1 and the listener keeps running, and the second brings it to 0 and
  // stops it.
  if (service.shares > 0) --service.shares;
  if (service.shares <= 0 && service.listener != nullptr && service.listener->Active()) service.listener->Stop();
}

// The decoded parameter array of a command: one dimension; element i counts from the lower bound.
class Input {
 public:
  // Checks the shape once so the accessors only index; the throw is caught by ReadInputs and
  // becomes 1004.
  explicit Input(const Variant& v) : v_(v) {
    if (!v.IsArray()) throw VariantNotArrayError("The command parameters are not an array");
    if (v.Dims() != 1) throw VariantBadIndexError("The command parameters must have one dimension");
  }
  uint32_t Count() const { return v_.Count(1); }
  // i counts from 0 whatever the array's lower bound: with a lower bound of 1, At(0) reads element
  // 1.
  Variant At(uint32_t i) const { return v_.At(v_.LBound(1) + static_cast<int32_t>(i)); }
  std::string Text(uint32_t i) const { return At(i).ToString(); }
  int32_t Integer(uint32_t i) const { return At(i).ToInt32(); }
  // Keeps only the low 8 bits: 258 gives 2, and -1 gives 255.
  uint8_t Byte(uint32_t i) const { return static_cast<uint8_t>(At(i).ToInt32() & 0xFF); }

 private:
  // A reference, so an Input must not outlive its Variant; ReadInputs builds it as a temporary for
  // the length of one call.
  const Variant& v_;
};

// Runs read over the parameters; false when an element is missing or does not convert (result 1004).
template <typename F>
bool ReadInputs(const Variant& input, F&& read) noexcept {
  // Any throw from decoding becomes false. Locals the lambda already assigned keep their values,
  // but every caller returns 1004 without using them.
  try {
    read(Input(input));
    return true;
  } catch (...) {
    return false;
  }
}

// A one-element array holding value, moved in (ArrayOf would copy it, and an items table is large).
Variant One(Variant value) {
  Variant out = Variant::Array(1);
  out.Put(0, std::move(value));
  return out;
}

}  // namespace

// One mutex for the whole process, so a command on one processor also blocks commands on every
// other processor.
std::mutex& CommandLock() {
  static std::mutex lock;
  return lock;
}

void SetSharedServiceListener(ServiceListener* listener) {
  Service& service = TheService();
  std::lock_guard lock(service.mutex);
  // Reinstalling the same listener does nothing. Swapping listeners stops the old one if it is
  // running and starts the new one if any processor is enabled, so the shares carry over. Passing
  // null stops the current listener and keeps the count.
  if (service.listener == listener) return;
  if (service.listener != nullptr && service.listener->Active()) service.listener->Stop();
  service.listener = listener;
  if (listener != nullptr && service.shares > 0 && !listener->Active()) listener->Start();
}

int ServiceShareCount() {
  Service& service = TheService();
  std::lock_guard lock(service.mutex);
  // A snapshot; it may change as soon as the lock is released.
  return service.shares;
}

// ---- DeviceHandle -----------------------------------------------------------------------------------------

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
  // Without the self-check, Release would clear device_ and the handle would then copy its own
  // null pointer, dropping a count it never gave back.
  if (this != &other) {
    Release();
    device_ = other.device_;
    other.device_ = nullptr;
  }
  return *this;
}

void DeviceHandle::Release() noexcept {
  if (device_ == nullptr) return;
  Registry& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    // Decremented under the same mutex the destructor waits with, so a notification cannot fall
    // between its predicate check and its wait.
    if (--device_->users_ == 0) registry.released.notify_all();
  }
  device_ = nullptr;
}

// ---- Registry -----------------------------------------------------------------------------------------

TDevice::TDevice() {
  // Registration order is the order in which CheckIn reports the names. The last five public names
  // differ from their handler names.
  AddSvcMethod("Echo", &TDevice::Echo);
  AddSvcMethod("CheckIn", &TDevice::CheckIn);
  AddSvcMethod("DownloadItems", &TDevice::DownloadItems);
  AddSvcMethod("ClearData", &TDevice::ClearData);
  AddSvcMethod("GetItemInfo", &TDevice::GetItemInfo);
  AddSvcMethod("GetDocuments", &TDevice::GetDocuments);
  AddSvcMethod("PushDocumentData", &TDevice::PushDocumentData);
  AddSvcMethod("SaveItemsToBuff", &TDevice::SaveItemsCommand);
  AddSvcMethod("ReadDocFromBuff", &TDevice::ReadDocCommand);
  AddSvcMethod("ReadDocsHeadersFromBuff", &TDevice::ReadDocsHeadersCommand);
  AddSvcMethod("DeleteDocFromBuffer", &TDevice::DeleteDocCommand);
  AddSvcMethod("ClearItemsFromBuffer", &TDevice::ClearItemsCommand);

  Registry& registry = TheRegistry();
  // Registry mutex before fields mutex, the same order FindDevice uses.
  std::lock_guard lock(registry.mutex);
  std::lock_guard fields(fields_mutex_);
  // The ID is the registry size at construction: with two processors already registered, the third
  // gets "2".
  FDeviceID = std::to_string(registry.devices.size());
  registry.devices.push_back(this);
}

TDevice::~TDevice() {
  Registry& registry = TheRegistry();
  {
    std::unique_lock lock(registry.mutex);
    auto& devices = registry.devices;
    const auto it = std::find(devices.begin(), devices.end(), this);
    if (it != devices.end()) {
      *it = devices.back();  // the last entry moves into the freed position
      devices.pop_back();
    }
    // Removed from the registry first, so no new handle can appear; the predicate is re-checked
    // after spurious wakeups. Requests already holding a handle finish before the processor is
    // disabled.
    registry.released.wait(lock, [&] { return users_ == 0; });
  }
  try {
    // Runs after the registry mutex is released, because Disable takes CommandLock(), which must
    // never be taken under that mutex.
    Disable();
  } catch (...) {
    // Destruction goes on; the buffer closes with its owner.
  }
}

DeviceHandle TDevice::FindDevice(std::string_view id) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (TDevice* device : registry.devices) {
    // Each processor's fields mutex is taken because SetDeviceID may rename it concurrently. The
    // comparison is exact and letter case counts.
    std::lock_guard fields(device->fields_mutex_);
    if (device->FDeviceID == id) {
      // The count rises before the registry mutex is released, so a destructor cannot finish
      // between the lookup and the creation of the handle.
      ++device->users_;
      return DeviceHandle(device);
    }
  }
  return {};
}

DeviceHandle TDevice::FirstDevice() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.devices.empty()) return {};
  TDevice* device = registry.devices.front();
  ++device->users_;
  return DeviceHandle(device);
}

void TDevice::AddSvcMethod(std::string name, int32_t (TDevice::*handler)(const Variant&, Variant&)) {
  // The lambda binds this object. TDevice cannot be copied or moved, so the captured pointer stays
  // valid for the table's lifetime.
  FSvcMethodList.push_back(
      {std::move(name), [this, handler](const Variant& in, Variant& out) { return (this->*handler)(in, out); }});
}

// ---- Fields -------------------------------------------------------------------------------------------

std::string TDevice::DeviceID() const {
  std::lock_guard lock(fields_mutex_);
  return FDeviceID;
}
void TDevice::SetDeviceID(std::string id) {
  std::lock_guard lock(fields_mutex_);
  FDeviceID = std::move(id);
}
bool TDevice::AutoClearItems() const {
  std::lock_guard lock(fields_mutex_);
  return FAutoClearItems;
}
void TDevice::SetAutoClearItems(bool value) {
  std::lock_guard lock(fields_mutex_);
  FAutoClearItems = value;
}
std::string TDevice::LicenseID() const {
  std::lock_guard lock(fields_mutex_);
  return FLicenseID;
}
void TDevice::SetLicenseID(std::string id) {
  std::lock_guard lock(fields_mutex_);
  FLicenseID = std::move(id);
}
std::string TDevice::AppName() const {
  std::lock_guard lock(fields_mutex_);
  return FAppName;
}
void TDevice::SetAppName(std::string name) {
  std::lock_guard lock(fields_mutex_);
  FAppName = std::move(name);
}
std::string TDevice::AppVersion() const {
  std::lock_guard lock(fields_mutex_);
  return FAppVersion;
}
void TDevice::SetAppVersion(std::string version) {
  std::lock_guard lock(fields_mutex_);
  FAppVersion = std::move(version);
}
void TDevice::SetGetItemInfo(TGetItemInfo callback) {
  std::lock_guard lock(fields_mutex_);
  FGetItemInfo = std::move(callback);
}
void TDevice::SetSetDocumentInfo(TSetDocumentInfo callback) {
  std::lock_guard lock(fields_mutex_);
  FSetDocumentInfo = std::move(callback);
}
void TDevice::SetResultDescription(std::string text) {
  std::lock_guard lock(fields_mutex_);
  FResultDescription = std::move(text);
}
std::string TDevice::ResultDescription() const {
  std::lock_guard lock(fields_mutex_);
  return FResultDescription;
}

std::string TDevice::GetResultDescription(int32_t result_code) const {
  // For 1001 the stored text of the last host-facing operation is preferred; an empty text falls
  // back to the generic description.
  if (result_code == kResultUnknownError) {
    std::string text = ResultDescription();
    return text.empty() ? GetDCTResultDescription(result_code) : text;
  }
  return GetDCTResultDescription(result_code);
}

std::string TDevice::DatabaseFile() {
  // FDataBuffer is guarded by CommandLock(), even for this read.
  std::lock_guard lock(CommandLock());
  return FDataBuffer.DatabaseFile();
}

// ---- Enabling -------------------------------------------------------------------------------------------

int32_t TDevice::Enable() {
  std::lock_guard life(lifecycle_mutex_);
  // Re-enabling first gives back the processor's existing share, so an enabled processor never
  // holds two shares.
  DisableUnderLifecycle();
  const std::string device_id = DeviceID();
  {
    std::lock_guard lock(CommandLock());
    FDataBuffer.SetDBID(device_id);
    // Checked after SetDBID; 1006 returns with the processor disabled and FResultDescription not
    // updated.
    if (!SqliteLibrary::Present()) return kResultLibraryNotFound;
    const int32_t result = FDataBuffer.Enable();
    SetResultDescription(FDataBuffer.ResultDescription());
    if (result != kResultOk) return result;
  }
  // Started outside CommandLock(), because a listener's Stop may wait for requests that hold it.
  // On failure the buffer is closed, enabled_ stays false and no share was taken.
  try {
    StartService();
  } catch (...) {
    std::lock_guard lock(CommandLock());
    FDataBuffer.Disable();
    throw;
  }
  std::lock_guard lock(CommandLock());
  // Set last, under CommandLock(), so a command never sees the processor enabled while its buffer
  // is closed.
  enabled_ = true;
  return kResultOk;
}

void TDevice::Disable() {
  std::lock_guard life(lifecycle_mutex_);
  DisableUnderLifecycle();
}

void TDevice::DisableUnderLifecycle() {
  bool was_enabled = false;
  {
    std::lock_guard lock(CommandLock());
    // exchange makes only a processor that was enabled give back its share; a second Disable
    // leaves shares alone.
    was_enabled = enabled_.exchange(false);
    FDataBuffer.Disable();
  }
  // Stopped after CommandLock() is released, since Stop may wait for running requests.
  if (was_enabled) StopService();
}

// ---- Host-facing buffer operations ----------------------------------------------------------------------

template <typename F>
int32_t TDevice::HostOperation(F&& operation) {
  // The buffer's text is copied into FResultDescription under the same lock, for a later
  // GetResultDescription(1001).
  std::lock_guard lock(CommandLock());
  const int32_t result = operation();
  SetResultDescription(FDataBuffer.ResultDescription());
  return result;
}

// Mode 0 clears and saves in one transaction, so a failure or a crash never leaves the terminals an empty
// or half catalogue.
int32_t TDevice::SaveItemsUnlocked(uint8_t mode, const TItemsArray& items) {
  return mode == 0 ? FDataBuffer.ReplaceItems(items) : FDataBuffer.SaveItems(items);
}

int32_t TDevice::SaveItemsToBuff(uint8_t mode, const TItemsArray& items) {
  return HostOperation([&] { return SaveItemsUnlocked(mode, items); });
}

int32_t TDevice::SaveDocToBuff(const TDocument& doc, bool update) {
  // Replacing deletes and saves in one transaction: the stored document is never lost on the way.
  return HostOperation([&] { return update ? FDataBuffer.SaveDoc(doc) : FDataBuffer.ReplaceDoc(doc); });
}

int32_t TDevice::ReadDocFromBuff(const TStringArray& doc_ids, TDocument& doc) {
  return HostOperation([&] { return FDataBuffer.ReadDoc(doc_ids, doc); });
}

int32_t TDevice::ReadDocsHeadersFromBuff(int32_t doc_source, TDocuments& docs) {
  return HostOperation([&] { return FDataBuffer.ReadDocsHeaders(doc_source, docs); });
}

int32_t TDevice::DeleteDocFromBuffer(const TStringArray& doc_ids) {
  return HostOperation([&] { return FDataBuffer.DeleteDoc(doc_ids); });
}

int32_t TDevice::ClearDocsFromBuffer() {
  return HostOperation([&] { return FDataBuffer.ClearDocs(); });
}

int32_t TDevice::ClearItemsFromBuffer() {
  return HostOperation([&] { return FDataBuffer.ClearItems(); });
}

// ---- Terminal commands ----------------------------------------------------------------------------------

int32_t TDevice::ExecuteCommand(std::string_view command_name, const Variant& input, Variant& output,
                                std::string& result_description) {
  // Cleared first, so an unknown, disabled or failing command returns an empty output and no stale
  // text.
  output = Variant();
  result_description.clear();
  command_failure_.clear();
  int32_t result = kResultOk;
  // The first case-insensitive match wins: "echo" finds "Echo".
  const auto entry = std::find_if(FSvcMethodList.begin(), FSvcMethodList.end(), [&](const TSvcMethodStruct& m) {
    return EqualIgnoreAsciiCase(m.Name, command_name);
  });
  // The name is checked before the enabled state, so an unknown name on a disabled processor gives
  // 1002, not 70.
  if (entry == FSvcMethodList.end()) {
    result = kResultUnknownCommand;
  } else if (!Enabled()) {
    result = kResultNotEnabled;
  } else {
    try {
      result = entry->Method(input, output);
    } catch (const std::exception& e) {
      result = kResultUnknownError;
      command_failure_ = e.what();
    } catch (...) {
      result = kResultUnknownError;
      command_failure_ = "Unknown failure in the command " + entry->Name;
    }
  }
  // The text comes from the exception or from FromBuffer. A 1001 with no recorded text, such as
  // one returned by a host callback, gets the generic description.
  result_description = result == kResultUnknownError && !command_failure_.empty()
                           ? command_failure_
                           : GetDCTResultDescription(result);
  return result;
}

int32_t TDevice::FromBuffer(int32_t result) {
  // Only 1001 keeps the buffer's text; other codes are described by their number in
  // ExecuteCommand.
  if (result == kResultUnknownError) command_failure_ = FDataBuffer.ResultDescription();
  return result;
}

int32_t TDevice::Echo(const Variant& input, Variant& output) {
  output = input;
  return kResultOk;
}

int32_t TDevice::CheckIn(const Variant&, Variant& output) {
  // The names are built before the fields mutex is taken, and the four fields are then read
  // together as one consistent snapshot: name, version, commands, licence.
  Variant names = Variant::Array(static_cast<uint32_t>(FSvcMethodList.size()));
  for (size_t i = 0; i < FSvcMethodList.size(); ++i) names.Put(static_cast<int32_t>(i), Variant(FSvcMethodList[i].Name));
  std::lock_guard lock(fields_mutex_);
  output = Variant::ArrayOf({Variant(FAppName), Variant(FAppVersion), std::move(names), Variant(FLicenseID)});
  return kResultOk;
}

int32_t TDevice::DownloadItems(const Variant&, Variant& output) {
  Variant table;
  const int32_t result = FromBuffer(FDataBuffer.ReadItemsTable(table));
  if (result != kResultOk) return result;
  output = One(std::move(table));
  // The clearing runs after the output is built, and its result is ignored.
  if (AutoClearItems()) FDataBuffer.ClearItems();  // the command has succeeded whatever the clearing gives
  return kResultOk;
}

// Mode 0 clears the items first, and a failure there stops the command before documents are
// touched. A non-empty second parameter then deletes only that document; otherwise all documents
// go. Example: [1, "D5"] deletes D5 and keeps the items, while [0] clears the items and all
// documents.
int32_t TDevice::ClearData(const Variant& input, Variant&) {
  uint8_t mode = 0;
  std::string document_id;
  if (!ReadInputs(input, [&](const Input& in) {
        mode = in.Byte(0);
        if (in.Count() > 1) document_id = in.Text(1);
      })) {
    return kResultBadParameters;
  }
  if (mode == 0) {
    const int32_t result = FromBuffer(FDataBuffer.ClearItems());
    if (result != kResultOk) return result;
  }
  if (!document_id.empty()) return FromBuffer(FDataBuffer.DeleteDoc({document_id}));
  return FromBuffer(FDataBuffer.ClearDocs());
}

int32_t TDevice::GetItemInfo(const Variant& input, Variant& output) {
  int32_t mode = 0;
  std::string barcode, document_id, serial_num;
  if (!ReadInputs(input, [&](const Input& in) {
        // Mode and barcode are required, so fewer than two parameters give 1004.
        mode = in.Integer(0);
        barcode = in.Text(1);
        if (in.Count() > 2) document_id = in.Text(2);
        if (in.Count() > 3) serial_num = in.Text(3);
      })) {
    return kResultBadParameters;
  }
  TItemRec item;
  int32_t result = kResultOk;
  if (mode == 0) {
    result = FromBuffer(FDataBuffer.ReadItem(barcode, item));
  } else {
    // Copied under the fields mutex and called outside it, so a slow host neither blocks
    // SetGetItemInfo nor holds that mutex. Only a successful answer replaces the item.
    TGetItemInfo callback;
    {
      std::lock_guard lock(fields_mutex_);
      callback = FGetItemInfo;
    }
    if (!callback) return kResultNotSupported;
    TItemRec answer;
    result = callback(barcode, answer);
    if (result == kResultOk) item = std::move(answer);
  }
  if (result != kResultOk) return result;
  double counted = 0;
  // With a document ID, the counted quantity comes from that document's row, and a failed row
  // lookup fails the command; otherwise the count is 0.
  if (!document_id.empty()) {
    TDocRow row;
    result = FromBuffer(FDataBuffer.ReadDocRow(document_id, barcode, serial_num, row));
    if (result != kResultOk) return result;
    counted = row.Quantity;
  }
  output = One(ItemToRowVariant(item, counted));
  return kResultOk;
}

int32_t TDevice::GetDocuments(const Variant&, Variant& output) {
  TDocuments docs;
  const int32_t result = FromBuffer(FDataBuffer.ReadDocs(0, docs));
  if (result != kResultOk) return result;
  output = One(TerminalDocumentsToVariant(docs));
  return kResultOk;
}

int32_t TDevice::PushDocumentData(const Variant& input, Variant& output) {
  TDocument doc;
  uint8_t online = 0;
  // All five parameters are required.
  if (!ReadInputs(input, [&](const Input& in) {
        doc.DocumentID = in.Text(0);
        doc.DocumentType = in.Byte(1);
        online = in.Byte(2);
        doc.Rows = VariantToRows(in.At(3));
        doc.Description = in.Text(4);
      })) {
    return kResultBadParameters;
  }
  doc.Source = 1;
  // The document is stored with SaveDoc, which merges rows, before any callback. It therefore
  // stays in the buffer even when the host callback is missing (1003) or fails.
  const int32_t saved = FromBuffer(FDataBuffer.SaveDoc(doc));
  if (saved != kResultOk) return saved;
  if (online == 0) {
    output = One(Variant(doc.Description));
    return kResultOk;
  }
  TSetDocumentInfo callback;
  {
    std::lock_guard lock(fields_mutex_);
    callback = FSetDocumentInfo;
  }
  if (!callback) return kResultNotSupported;
  std::string answer;
  const int32_t result = callback(doc.DocumentID, doc.DocumentType, answer);
  if (result == kResultOk) output = One(Variant(answer));
  return result;
}

int32_t TDevice::SaveItemsCommand(const Variant& input, Variant&) {
  uint8_t mode = 0;
  TItemsArray items;
  if (!ReadInputs(input, [&](const Input& in) {
        mode = in.Byte(0);
        items = VariantToItems(in.At(1));
      })) {
    return kResultBadParameters;
  }
  // Called directly because ExecuteCommand's caller already holds CommandLock(); HostOperation
  // would lock that non-recursive mutex again. FResultDescription is not updated here.
  return FromBuffer(SaveItemsUnlocked(mode, items));
}

int32_t TDevice::ReadDocCommand(const Variant& input, Variant& output) {
  TStringArray ids;
  if (!ReadInputs(input, [&](const Input& in) { ids = VariantToStringArray(in.At(0)); })) {
    return kResultBadParameters;
  }
  TDocument doc;
  const int32_t result = FromBuffer(FDataBuffer.ReadDoc(ids, doc));
  if (result != kResultOk) return result;
  output = One(DocumentToVariant(doc));
  return kResultOk;
}

int32_t TDevice::ReadDocsHeadersCommand(const Variant& input, Variant& output) {
  int32_t source = 0;
  // The source number is passed to the buffer unchanged.
  if (!ReadInputs(input, [&](const Input& in) { source = in.Integer(0); })) return kResultBadParameters;
  TDocuments docs;
  const int32_t result = FromBuffer(FDataBuffer.ReadDocsHeaders(source, docs));
  if (result != kResultOk) return result;
  output = One(DocumentsToVariant(docs));
  return kResultOk;
}

int32_t TDevice::DeleteDocCommand(const Variant& input, Variant&) {
  TStringArray ids;
  if (!ReadInputs(input, [&](const Input& in) { ids = VariantToStringArray(in.At(0)); })) {
    return kResultBadParameters;
  }
  return FromBuffer(FDataBuffer.DeleteDoc(ids));
}

// The parameters are ignored.
int32_t TDevice::ClearItemsCommand(const Variant&, Variant&) { return FromBuffer(FDataBuffer.ClearItems()); }

}  // namespace dct
