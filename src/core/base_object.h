// TBaseObject: the automation object a host creates and calls by name. Descendants register host methods
// (public: the equipment protocol InData/OutData/TimeOut answering true or false with a failure array;
// private: free argument lists answering any value) and settings; the object dispatches host calls to them,
// writes by-reference arguments back, turns escaped errors into the host's exception answer and keeps the
// daily debug log. Reference counted, aggregatable under an outer object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/com_ptr.h"
#include "core/settings.h"
#include "dct_automation.h"
#include "platform/variant.h"

namespace dct {

// A public handler: InData, OutData, TimeOut, and a description cleared by the caller; returns the result code
// (0 = success).
using TPublicMethod =
    std::function<int32_t(Variant& InData, Variant& OutData, int32_t TimeOut, std::string& ResultDescription)>;
// A private handler: the argument array (one dimension, lower bound 0, element i = the host's i-th argument);
// returns the result of the host's call. Elements it replaces reach the host's by-reference arguments.
using TPrivateMethod = std::function<Variant(Variant& paParams)>;

struct TMethodStruct {
  std::string Name;  // at most 255 characters
  bool IsPublic = false;
  TPrivateMethod PrivateMethod;
  TPublicMethod PublicMethod;
};
using TMethodArray = std::vector<TMethodStruct>;

// DISPIDs from this value up are refused by Invoke with E_FAIL.
inline constexpr DISPID kMaxDispId = 100000;

class TBaseObject : public IDispatch, public ISupportErrorInfo {
 public:
  // outer: the controlling object when this one is aggregated, else nullptr.
  explicit TBaseObject(IUnknown* outer = nullptr);
  virtual ~TBaseObject();
  TBaseObject(const TBaseObject&) = delete;
  TBaseObject& operator=(const TBaseObject&) = delete;

  // Creates a T, runs its initialisation and returns it with no reference handed out yet (the caller owns it
  // until HandOut). An error of the initialisation propagates; the object is then freed.
  template <class T, class... Args>
  static std::unique_ptr<T> New(IUnknown* outer, Args&&... args) {
    auto object = std::make_unique<T>(outer, std::forward<Args>(args)...);
    object->Initialize();
    return object;
  }
  // Hands out the interface riid of a new object (through its own, non-delegating QueryInterface). On success
  // the reference count owns the object; on failure the object is freed and *out is null.
  static HRESULT HandOut(std::unique_ptr<TBaseObject> object, const IID* riid, void** out);
  // A new, initialised, not aggregated T holding one reference.
  template <class T, class... Args>
  static ComPtr<T> Make(Args&&... args) {
    auto object = New<T>(nullptr, std::forward<Args>(args)...);
    object->AddRef();
    return ComPtr<T>::Adopt(object.release());
  }
  // Number of objects alive in the process (for the module's unload check). Atomic.
  static long LiveObjects() noexcept;

  // The non-delegating IUnknown that an aggregating outer object holds.
  IUnknown* InnerUnknown() noexcept { return &inner_; }

  // Initialisation, run once after construction: the instance identifier. Descendants call the inherited one
  // first.
  virtual void Initialize();
  // Runs when the last reference goes, before the destructor, with the whole object still alive.
  virtual void BeforeDestruction() {}

  // IUnknown: delegates to the controlling object.
  HRESULT QueryInterface(const IID* riid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // IDispatch.
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const IID* riid, OLECHAR** names, uint32_t count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, const IID* riid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr) override;
  // ISupportErrorInfo.
  HRESULT InterfaceSupportsErrorInfo(const IID* riid) override;

  const std::string& InstanceID() const noexcept { return FInstanceID; }
  const TMethodArray& MethodList() const noexcept { return FMethodList; }

  bool DebugLogEnabled() const noexcept { return FDebugLogEnabled.load(); }
  // Switching on calls BeginDebugLog; when that raises, the log is switched off again and the error
  // propagates. Setting the current value does nothing.
  void SetDebugLogEnabled(bool enabled);
  std::string DebugLogDir() const;
  void SetDebugLogDir(std::string folder);
  // Appends one line to the debug log while it is on (no_text: the line ends after the tag). The folder is
  // DebugLogDir when it exists, otherwise the folder of the module file. Safe from any thread; raises IoError
  // when the file cannot be written.
  void WriteDebugLog(std::string_view tag, std::string_view text, bool no_text = false) const;

  // Settings (reads and writes of values are safe from any thread).
  Variant GetSettingValue(std::string_view id, bool use_default = false) const;
  bool GetSettingValueBool(std::string_view id) const;
  int32_t GetSettingValueInt(std::string_view id) const;
  int64_t GetSettingValueCurr(std::string_view id) const;  // value times 10000
  double GetSettingValueDbl(std::string_view id) const;
  std::string GetSettingValueStr(std::string_view id) const;
  double GetSettingValueDate(std::string_view id) const;
  bool GetSettingReadOnly(std::string_view id) const;
  void SetSettingValue(std::string_view id, const Variant& value);
  void SetAllSettingsDefault();
  // The entry at index (0-based), or nullptr outside the list.
  PSettingStruct GetSettingItem(int index) { return FSettingList.Item(index); }
  PSettingStruct SettingsList(int index) { return GetSettingItem(index); }

 protected:
  void AddPrivateMethod(std::string_view name, TPrivateMethod method);
  void AddPublicMethod(std::string_view name, TPublicMethod method);
  template <class T>
  void AddPrivateMethod(std::string_view name, Variant (T::*method)(Variant&)) {
    T* self = static_cast<T*>(this);
    AddPrivateMethod(name, TPrivateMethod([self, method](Variant& params) { return (self->*method)(params); }));
  }
  template <class T>
  void AddPublicMethod(std::string_view name, int32_t (T::*method)(Variant&, Variant&, int32_t, std::string&)) {
    T* self = static_cast<T*>(this);
    AddPublicMethod(name, TPublicMethod([self, method](Variant& in, Variant& out, int32_t timeout,
                                                       std::string& description) {
                      return (self->*method)(in, out, timeout, description);
                    }));
  }
  void AddSetting(std::string_view id, TDataType type, const Variant& default_value, bool read_only,
                  std::string_view name, std::string_view description);
  TSettingsList& SettingList() noexcept { return FSettingList; }
  const TSettingsList& SettingList() const noexcept { return FSettingList; }

  // Called when the debug log is switched on.
  virtual void BeginDebugLog() {}
  // The description of a failure code for the failure answer: the equipment result text.
  virtual std::string GetDriverResultDescription(int32_t code);

  // Extra data of the current public call: cleared before each, carried by its failure answer.
  Variant FExtData;

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(TBaseObject* owner) : owner_(owner) {}
    HRESULT QueryInterface(const IID* riid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

   private:
    TBaseObject* owner_;
  };

  HRESULT CallMethod(DISPID index, Variant& result, Variant& params);
  HRESULT CallPublic(const TMethodStruct& method, Variant& result, Variant& params, bool log);
  void CallPrivate(const TMethodStruct& method, Variant& result, Variant& params, bool log);
  HRESULT ReportError(const char* type_name, const std::string& message, EXCEPINFO* excepInfo) const;

  std::string FInstanceID;  // written by Initialize, read-only afterwards
  TMethodArray FMethodList;
  std::vector<std::u16string> method_keys_;  // FMethodList names, letter case folded
  TSettingsList FSettingList;
  std::atomic<bool> FDebugLogEnabled{false};
  mutable std::mutex log_dir_mutex_;  // guards FDebugLogDir
  std::string FDebugLogDir;

  Inner inner_{this};
  IUnknown* controlling_;          // the outer object, or inner_
  std::atomic<uint32_t> refs_{0};  // references held through inner_
};

}  // namespace dct
