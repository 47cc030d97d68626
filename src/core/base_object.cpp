/*
 * Implements the automation object: identity and reference counting through an inner IUnknown,
 * lookup of names, dispatch of host calls, marshalling of arguments in both directions, error
 * answers, the debug log and settings passed through to the settings list. A call flows from
 * GetIDsOfNames to Invoke, where BuildArguments copies the host's reversed arguments into a
 * zero-based array, CallMethod routes to CallPublic or CallPrivate, WriteBack copies elements into
 * by-reference arguments and the answer is detached into the host's result. Any exception escaping
 * that path becomes DISP_E_EXCEPTION through ReportError. A DISPID is a position shared by
 * FMethodList and method_keys_, so both vectors are always appended together.
 */
#include "core/base_object.h"

#include <cfloat>
#include <chrono>
#include <cmath>

#include "core/debug_log.h"
#include "core/log_text.h"
#include "device/result_codes.h"
#include "platform/errors.h"
#include "platform/module_info.h"
#include "platform/text.h"

namespace dct {
namespace {

constexpr std::size_t kShortStringChars = 255;
// Bounds how far WriteBack follows chains of variant references, so a cyclic chain raises instead
// of looping forever.
constexpr int kMaxReferenceHops = 64;
// The scode placed in EXCEPINFO for every error answer.
constexpr int32_t kExceptionScode = 1001;
constexpr const char* kWriteBackFailure = "Ошибка входных параметров команды";

std::atomic<long> g_live_objects{0};  // objects alive in the process

// The types accepted for the TimeOut argument of a public call; any other type, empty included,
// makes CallPublic answer E_INVALIDARG.
bool IsIntegerOrBoolean(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// Number of elements of the argument array that can be read (0 when a method replaced it by something else).
uint32_t ArgumentCount(const Variant& params) {
  const SAFEARRAY* array = params.ArrayPtr();
  // A private method may assign a different value to the whole array; only a one-dimensional,
  // zero-based array counts, otherwise 0 makes ElementOrEmpty answer empty and WriteBack write
  // nothing.
  if (!array || AutSafeArrayGetDim(array) != 1 || params.LBound() != 0) return 0;
  return params.Count();
}

Variant ElementOrEmpty(const Variant& params, uint32_t index) {
  // A public call with only two host arguments reads index 2 as empty, so its TimeOut is refused.
  return index < ArgumentCount(params) ? params.At(static_cast<int32_t>(index)) : Variant();
}

// The argument array of a call: element i is the host's i-th argument, a resolved copy, I2 widened to I4.
Variant BuildArguments(const DISPPARAMS* dp) {
  const uint32_t count = dp ? dp->cArgs : 0;
  Variant params = Variant::Array(count, 0);
  for (uint32_t i = 0; i < count; ++i) {
    VARIANT& element = params.Mut(static_cast<int32_t>(i));
    // DISPPARAMS holds arguments in reverse order: with cArgs 3, element 0 takes rgvarg[2]. The
    // copy follows references, so the element holds a value and no pointer into the host's memory.
    HRESULT hr = AutVariantCopyInd(&element, &dp->rgvarg[count - 1 - i]);
    if (FAILED(hr)) throw VariantTypeCastError("Недопустимый тип аргумента " + std::to_string(i + 1), hr);
    // Widening lets handlers see one integer type: a host's 16-bit 5 reads as a 32-bit 5.
    if (element.vt == VT_I2) {
      int32_t widened = element.iVal;
      element.vt = VT_I4;
      element.lVal = widened;
    }
  }
  return params;
}

// One value prepared for write-back: everything that can fail is done before anything is stored.
struct PendingWrite {
  VARIANT* target;  // the host's Variant (plain target) or the typed reference
  Variant value;    // the value to store, already of the referenced type
};

Variant ConvertForReference(const Variant& element, VARTYPE type) {
  switch (type) {
    case VT_I2:
      // Going through uint16_t keeps the low 16 bits: 70000 becomes 4464, 40000 becomes -25536.
      return Variant::I2(static_cast<int16_t>(static_cast<uint16_t>(element.ToInt32())));
    case VT_UI2:
      // A UI2 is carried in an I4 value; StoreThroughReference takes its low 16 bits from lVal.
      return Variant(static_cast<int32_t>(static_cast<uint16_t>(element.ToInt32())));
    case VT_I4:
    case VT_UI4:
      return Variant(element.ToInt32());
    case VT_UI1:
      return Variant::UI1(static_cast<uint8_t>(element.ToInt32()));
    case VT_R4: {
      double value = element.ToDouble();
      // Finite values beyond the float range are refused; infinities and NaN pass to the cast.
      if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
        throw VariantOverflowError("Значение вне диапазона типа Single");
      return Variant::R4(static_cast<float>(value));
    }
    case VT_R8:
      return Variant(element.ToDouble());
    case VT_DATE:
      return Variant::Date(element.ToDouble());
    case VT_CY:
      return Variant::Currency(element.ToCurrency());
    case VT_BSTR:
      return Variant(element.ToU16String());
    case VT_DISPATCH:
      return Variant::Dispatch(element.ToDispatch());
    case VT_BOOL:
      return Variant(element.ToBool());
    default:
      // Any other referenced type raises, which WriteBack turns into its own failure before
      // anything is stored.
      throw Error(kWriteBackFailure);
  }
}

void StoreThroughReference(VARIANT& reference, Variant& prepared) {
  // Detach moves ownership of the converted value into raw; each case then moves its payload into
  // the host's storage.
  VARIANT raw = prepared.Detach();
  // Each case reads the member ConvertForReference filled for that type, which is why UI2 and UI4
  // read lVal.
  switch (reference.vt & ~VT_BYREF) {
    case VT_I2:
      *reference.piVal = raw.iVal;
      break;
    case VT_UI2:
      *reference.puiVal = static_cast<uint16_t>(raw.lVal);
      break;
    case VT_I4:
      *reference.plVal = raw.lVal;
      break;
    case VT_UI4:
      *reference.pulVal = static_cast<uint32_t>(raw.lVal);
      break;
    case VT_UI1:
      *reference.pbVal = raw.bVal;
      break;
    case VT_R4:
      *reference.pfltVal = raw.fltVal;
      break;
    case VT_R8:
      *reference.pdblVal = raw.dblVal;
      break;
    case VT_DATE:
      *reference.pdate = raw.date;
      break;
    case VT_CY:
      *reference.pcyVal = raw.cyVal;
      break;
    case VT_BSTR:
      // The host's old string is freed first; the reference then owns the string that raw held.
      AutSysFreeString(*reference.pbstrVal);
      *reference.pbstrVal = raw.bstrVal;
      break;
    case VT_DISPATCH: {
      // The old interface is released only after the new one is stored, so the slot never points
      // at a released object.
      IDispatch* old = *reference.ppdispVal;
      *reference.ppdispVal = raw.pdispVal;
      if (old) old->Release();
      break;
    }
    case VT_BOOL:
      *reference.pboolVal = raw.boolVal;
      break;
    default:
      // Clearing raw frees whatever it holds when the type has no case.
      AutVariantClear(&raw);
      break;
  }
}

// Writes the elements of the argument array back into the host's by-reference arguments. Arguments passed by
// value belong to the host and are left alone. Raises an Error when any element cannot be stored, before
// anything is written.
void WriteBack(const Variant& params, DISPPARAMS* dp) {
  const uint32_t count = dp ? dp->cArgs : 0;
  const uint32_t available = ArgumentCount(params);
  std::vector<PendingWrite> pending;
  try {
    // Stopping at available means nothing is written back when a private method replaced the
    // argument array.
    for (uint32_t i = 0; i < count && i < available; ++i) {
      VARIANT* argument = &dp->rgvarg[count - 1 - i];
      if (!(argument->vt & VT_BYREF)) continue;
      int hops = 0;
      // Follows variant-in-variant references to the innermost VARIANT; a reference to a host
      // Variant variable ends on that variable, which is then a plain target.
      while (argument->vt == (VT_BYREF | VT_VARIANT)) {
        if (!argument->pvarVal || ++hops > kMaxReferenceHops) throw Error(kWriteBackFailure);
        argument = argument->pvarVal;
      }
      Variant element = params.At(static_cast<int32_t>(i));
      // A plain target takes the element as it is; a typed reference needs the element converted
      // to its type first.
      if (!(argument->vt & VT_BYREF)) {
        pending.push_back(PendingWrite{argument, std::move(element)});
      } else {
        // Null pointers and references to arrays are refused.
        if (!argument->byref || (argument->vt & VT_ARRAY)) throw Error(kWriteBackFailure);
        pending.push_back(PendingWrite{argument, ConvertForReference(element, argument->vt & ~VT_BYREF)});
      }
    }
  } catch (const std::exception&) {
    // Every conversion error becomes the same failure; pending values are destroyed unstored, so
    // the host's arguments keep their old contents.
    throw Error(kWriteBackFailure);
  }
  // Storing starts only after every element was converted, so a failure leaves all arguments as
  // they were.
  for (auto& write : pending) {
    if (write.target->vt & VT_BYREF) {
      StoreThroughReference(*write.target, write.value);
    } else {
      // Clearing first frees any string or interface the old value held.
      AutVariantClear(write.target);
      *write.target = write.value.Detach();
    }
  }
}

}  // namespace

// ---- Life and identity --------------------------------------------------------------------------------

TBaseObject::TBaseObject(IUnknown* outer) : controlling_(outer ? outer : &inner_) { ++g_live_objects; }

TBaseObject::~TBaseObject() { --g_live_objects; }

long TBaseObject::LiveObjects() noexcept { return g_live_objects.load(); }

// Each object gets a new GUID as its text identifier, which tags every debug log line it writes.
void TBaseObject::Initialize() {
  GUID guid;
  AutCreateGuid(&guid);
  char text[39];
  AutGuidToString(&guid, text);
  FInstanceID = text;
}

// Uses inner_ directly, so even an aggregated object hands out its own interface; the AddRef
// inside QueryInterface raises refs_ to 1 before release hands the object to the count. On failure
// the unique_ptr frees it.
HRESULT TBaseObject::HandOut(std::unique_ptr<TBaseObject> object, const IID* riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_POINTER;
  HRESULT hr = object->inner_.QueryInterface(riid, out);
  if (SUCCEEDED(hr)) object.release();  // the reference count owns it now
  return hr;
}

HRESULT TBaseObject::Inner::QueryInterface(const IID* riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!riid) return E_INVALIDARG;
  IUnknown* answer = nullptr;
  // IUnknown answers the inner object itself; the other two are the owner's interfaces, whose
  // AddRef goes through controlling_, to the outer object when aggregated.
  if (AutGuidEqual(riid, &IID_IUnknown))
    answer = this;
  else if (AutGuidEqual(riid, &IID_IDispatch))
    answer = static_cast<IDispatch*>(owner_);
  else if (AutGuidEqual(riid, &IID_ISupportErrorInfo))
    answer = static_cast<ISupportErrorInfo*>(owner_);
  else
    return E_NOINTERFACE;
  answer->AddRef();
  *object = answer;
  return S_OK;
}

uint32_t TBaseObject::Inner::AddRef() { return ++owner_->refs_; }

uint32_t TBaseObject::Inner::Release() {
  uint32_t left = --owner_->refs_;
  if (left == 0) {
    // Held at one while the object takes leave, so references taken and dropped meanwhile cannot free it twice.
    owner_->refs_ = 1;
    owner_->BeforeDestruction();
    delete owner_;  // the reference count owns the object (HandOut / Make)
  }
  // left is a local copy: after the delete, reading refs_ would touch freed memory.
  return left;
}

HRESULT TBaseObject::QueryInterface(const IID* riid, void** object) {
  // controlling_ is the outer object when aggregated, so interfaces of this object share the
  // outer's identity and reference count.
  return controlling_->QueryInterface(riid, object);
}

uint32_t TBaseObject::AddRef() { return controlling_->AddRef(); }

uint32_t TBaseObject::Release() { return controlling_->Release(); }

HRESULT TBaseObject::InterfaceSupportsErrorInfo(const IID* riid) {
  // Claims error information for the same three interfaces QueryInterface answers.
  if (riid && (AutGuidEqual(riid, &IID_IUnknown) || AutGuidEqual(riid, &IID_IDispatch) ||
               AutGuidEqual(riid, &IID_ISupportErrorInfo)))
    return S_OK;
  return S_FALSE;
}

// ---- Method table and dispatch ------------------------------------------------------------------------

void TBaseObject::AddPrivateMethod(std::string_view name, TPrivateMethod method) {
  // The key is built from the truncated name, so lookup matches the stored Name.
  std::string short_name = TruncateUtf8(name, kShortStringChars);
  // Appended in the same order as FMethodList, so index i in both vectors is DISPID i.
  method_keys_.push_back(FoldCase(Utf8ToUtf16(short_name)));
  FMethodList.push_back(TMethodStruct{std::move(short_name), false, std::move(method), {}});
}

void TBaseObject::AddPublicMethod(std::string_view name, TPublicMethod method) {
  std::string short_name = TruncateUtf8(name, kShortStringChars);
  method_keys_.push_back(FoldCase(Utf8ToUtf16(short_name)));
  FMethodList.push_back(TMethodStruct{std::move(short_name), true, {}, std::move(method)});
}

HRESULT TBaseObject::GetTypeInfoCount(uint32_t* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT TBaseObject::GetTypeInfo(uint32_t, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT TBaseObject::GetIDsOfNames(const IID*, OLECHAR** names, uint32_t count, LCID, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  // Only the first name is resolved; names of arguments are ignored. ids[0] is preset so an
  // unknown name leaves DISPID_UNKNOWN.
  ids[0] = DISPID_UNKNOWN;
  if (!names[0]) return E_NOTIMPL;
  try {
    std::u16string key = FoldCase(std::u16string_view(names[0]));
    // Linear search where the first match wins: after registering "Open" then "OPEN", both fold to
    // one key and DISPID 0 is always answered.
    for (std::size_t i = 0; i < method_keys_.size(); ++i) {
      if (method_keys_[i] == key) {
        ids[0] = static_cast<DISPID>(i);
        return S_OK;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return E_NOTIMPL;
}

HRESULT TBaseObject::Invoke(DISPID id, const IID*, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO* excepInfo, uint32_t*) {
  // DISPIDs from kMaxDispId up and calls without DISPATCH_METHOD, such as property reads, get
  // E_FAIL; negative or past-the-end ids get DISP_E_MEMBERNOTFOUND.
  if (id >= kMaxDispId || !(flags & DISPATCH_METHOD)) return E_FAIL;
  if (id < 0 || static_cast<std::size_t>(id) >= FMethodList.size()) return DISP_E_MEMBERNOTFOUND;
  // Null params counts as no arguments; a non-zero count without an array is refused.
  if (params && params->cArgs > 0 && !params->rgvarg) return E_POINTER;
  try {
    Variant arguments = BuildArguments(params);
    Variant answer;
    HRESULT hr = CallMethod(id, answer, arguments);
    // A public call with a bad TimeOut returns E_INVALIDARG here, with no write-back and result
    // untouched.
    if (hr != S_OK) return hr;
    // Runs before the result is stored, so a write-back failure leaves result untouched and the
    // host gets the exception answer.
    WriteBack(arguments, params);
    if (result) {
      // The result is an out value: whatever the caller left there is overwritten, not freed.
      if (answer.Raw().vt & VT_BYREF) {
        AutVariantInit(result);
        hr = AutVariantCopyInd(result, &answer.Raw());
        if (FAILED(hr)) throw VariantTypeCastError("Недопустимый тип результата", hr);
      } else {
        *result = answer.Detach();
      }
    }
    return S_OK;
  } catch (const std::exception& e) {
    // Every escaped exception, the write-back failure included, becomes the exception answer with
    // its type and message.
    return ReportError(ErrorTypeName(e), e.what(), excepInfo);
  } catch (...) {
    // Exceptions not derived from std::exception get a generic type name and the equipment text of
    // kResultUnknownError.
    return ReportError("Exception", EquipmentResultText(kResultUnknownError), excepInfo);
  }
}

HRESULT TBaseObject::ReportError(const char* type_name, const std::string& message, EXCEPINFO* excepInfo) const {
  if (excepInfo) {
    excepInfo->scode = kExceptionScode;
    // Both strings are newly allocated for the host, which owns them afterwards.
    excepInfo->bstrDescription = AutSysAllocStringUtf8(message.data(), message.size());
    excepInfo->bstrSource = AutSysAllocStringUtf8(type_name, std::char_traits<char>::length(type_name));
  }
  try {
    WriteDebugLog("EXCEPTION", std::string(type_name) + ": " + message);
  } catch (...) {
    // The host must still get the exception answer; a log that cannot be written changes nothing here.
  }
  return DISP_E_EXCEPTION;
}

HRESULT TBaseObject::CallMethod(DISPID index, Variant& result, Variant& params) {
  // Read once so a call writes its closing line only when it wrote its opening one; the closing
  // check also rereads the flag, since the log may go off during the call.
  const bool log = DebugLogEnabled();
  const TMethodStruct& method = FMethodList[static_cast<std::size_t>(index)];
  // A public call answers S_OK or E_INVALIDARG; errors of a private call propagate to Invoke as
  // exceptions.
  if (method.IsPublic) return CallPublic(method, result, params, log);
  CallPrivate(method, result, params, log);
  return S_OK;
}

HRESULT TBaseObject::CallPublic(const TMethodStruct& method, Variant& result, Variant& params, bool log) {
  // Positions of the public protocol: 0 InData, 1 OutData, 2 TimeOut. in_data is a copy and only
  // slot 1 is put back, so a handler's changes to InData never reach the host.
  Variant in_data = ElementOrEmpty(params, 0);
  Variant out_data;
  Variant timeout = ElementOrEmpty(params, 2);
  // Cleared so a failure answer carries only extra data set during this call.
  FExtData = Variant();
  if (log) WriteDebugLog("> " + method.Name, "InData: " + VariantToLogText(in_data));
  HRESULT answer = S_OK;
  // A bad TimeOut skips the handler and leaves slot 1 of the arguments unwritten.
  if (!IsIntegerOrBoolean(timeout.Type())) {
    answer = E_INVALIDARG;
  } else {
    const int32_t timeout_ms = timeout.ToInt32();
    std::string description;
    int32_t code;
    try {
      // An exception from the handler is not rethrown: it becomes kResultUnknownError with its
      // message as description, and the host still gets false.
      code = method.PublicMethod(in_data, out_data, timeout_ms, description);
    } catch (const std::exception& e) {
      description = e.what();
      code = kResultUnknownError;
    } catch (...) {
      description.clear();
      code = kResultUnknownError;
    }
    if (code != kResultOk) {
      // The failure array is [code, text] or [code, text, FExtData]; with an empty description the
      // text comes from GetDriverResultDescription, which descendants may override.
      if (description.empty()) description = GetDriverResultDescription(code);
      const bool with_ext = !FExtData.IsEmpty();
      Variant failure = Variant::Array(with_ext ? 3 : 2, 0);
      failure.Put(0, Variant(code));
      failure.Put(1, Variant(GetEquipmentResultText(code, description)));
      if (with_ext) failure.Put(2, FExtData);
      out_data = std::move(failure);
    }
    // Placing OutData in slot 1 lets WriteBack deliver it when the host passed that argument by
    // reference.
    params.Put(1, out_data);
    result = Variant(code == kResultOk);
  }
  if (log && DebugLogEnabled())
    WriteDebugLog("< " + method.Name,
                  "Result=" + VariantToLogText(result) + "; OutData: " + VariantToLogText(out_data));
  return answer;
}

void TBaseObject::CallPrivate(const TMethodStruct& method, Variant& result, Variant& params, bool log) {
  if (log) WriteDebugLog("> " + method.Name, "Params: " + VariantToLogText(params));
  try {
    // The handler works on the argument array in place; elements it replaces reach the host
    // through WriteBack.
    result = method.PrivateMethod(params);
  } catch (const std::exception& e) {
    try {
      WriteDebugLog("EXCEPTION", e.what());
    } catch (...) {
      // The method's own error is the one the host must see.
    }
    // The same exception is rethrown, so Invoke reports it with its own type and message.
    throw;
  }
  if (log && DebugLogEnabled())
    WriteDebugLog("< " + method.Name,
                  "Result=" + VariantToLogText(result) + "; Params: " + VariantToLogText(params));
}

std::string TBaseObject::GetDriverResultDescription(int32_t code) { return EquipmentResultText(code); }

// ---- Debug log ----------------------------------------------------------------------------------------

void TBaseObject::SetDebugLogEnabled(bool enabled) {
  // Setting the current value returns here, so BeginDebugLog runs only on a real switch from off
  // to on.
  if (FDebugLogEnabled.load() == enabled) return;
  // Stored before BeginDebugLog, so log lines it writes through WriteDebugLog pass the enabled
  // check.
  FDebugLogEnabled.store(enabled);
  if (!enabled) return;
  try {
    BeginDebugLog();
  } catch (...) {
    // A log whose start cannot be written stays off; left on, every later call would fail on its first line.
    FDebugLogEnabled.store(false);
    throw;
  }
}

std::string TBaseObject::DebugLogDir() const {
  // The lock lets another thread change the folder while a line is written; a copy is returned
  // under it.
  std::lock_guard lock(log_dir_mutex_);
  return FDebugLogDir;
}

void TBaseObject::SetDebugLogDir(std::string folder) {
  std::lock_guard lock(log_dir_mutex_);
  FDebugLogDir = std::move(folder);
}

void TBaseObject::WriteDebugLog(std::string_view tag, std::string_view text, bool no_text) const {
  if (!FDebugLogEnabled.load()) return;
  std::string folder = DebugLogDir();
  // A folder that does not exist, an empty one included, falls back to the folder of the module
  // file.
  if (!DirectoryExists(folder)) folder = ModuleFolder();
  // One timestamp chooses both the log file and the time on the line, so the two always agree,
  // even around midnight.
  const LocalTime now = ToLocalTime(std::chrono::system_clock::now());
  AppendDebugLogLine(DebugLogFilePath(folder, now), FormatDebugLogLine(now, FInstanceID, tag, text, no_text));
}

// ---- Settings -----------------------------------------------------------------------------------------

void TBaseObject::AddSetting(std::string_view id, TDataType type, const Variant& default_value, bool read_only,
                             std::string_view name, std::string_view description) {
  FSettingList.Add(id, type, default_value, read_only, name, description);
}

Variant TBaseObject::GetSettingValue(std::string_view id, bool use_default) const {
  // With use_default the setting's default is answered instead of its current value; the typed
  // readers below always use the current value.
  return FSettingList.GetValue(id, use_default);
}
bool TBaseObject::GetSettingValueBool(std::string_view id) const { return GetSettingValue(id).ToBool(); }
int32_t TBaseObject::GetSettingValueInt(std::string_view id) const { return GetSettingValue(id).ToInt32(); }
int64_t TBaseObject::GetSettingValueCurr(std::string_view id) const { return GetSettingValue(id).ToCurrency(); }
double TBaseObject::GetSettingValueDbl(std::string_view id) const { return GetSettingValue(id).ToDouble(); }
std::string TBaseObject::GetSettingValueStr(std::string_view id) const { return GetSettingValue(id).ToString(); }
double TBaseObject::GetSettingValueDate(std::string_view id) const { return GetSettingValue(id).ToDate(); }
bool TBaseObject::GetSettingReadOnly(std::string_view id) const { return FSettingList.GetReadOnly(id); }
void TBaseObject::SetSettingValue(std::string_view id, const Variant& value) { FSettingList.SetValue(id, value); }
void TBaseObject::SetAllSettingsDefault() { FSettingList.SetAllDefault(); }

}  // namespace dct
