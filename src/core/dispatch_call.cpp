/*
 * Performs late-bound IDispatch method calls. CallByName looks up the dispatch ID by name, and
 * ArgumentSlots copies the arguments into reversed slots for DISPPARAMS. The result and the
 * exception info are collected before any failure is raised. TakeText and HexCode turn the
 * callee's error information into message text. The remaining helpers build by-reference VARIANTs
 * that point into a caller's Variant, and turn such references back into an owned copy.
 */
#include "core/dispatch_call.h"

#include <cstdio>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace dct {
namespace {

class ArgumentSlots {
 public:
  explicit ArgumentSlots(std::span<const VARIANT> args) : slots_(args.size()) {
    for (auto& slot : slots_) AutVariantInit(&slot);
    for (std::size_t i = 0; i < args.size(); ++i) {
      // DISPPARAMS lists arguments last-first, so args[i] goes to slot size-1-i; with three
      // arguments, args[0] lands in slot 2.
      HRESULT hr = AutVariantCopy(&slots_[args.size() - 1 - i], &args[i]);
      if (FAILED(hr)) throw VariantTypeCastError("Недопустимый аргумент вызова", hr);
    }
  }
  ~ArgumentSlots() {
    for (auto& slot : slots_) AutVariantClear(&slot);
  }
  ArgumentSlots(const ArgumentSlots&) = delete;
  ArgumentSlots& operator=(const ArgumentSlots&) = delete;
  VARIANT* Data() noexcept { return slots_.data(); }
  uint32_t Count() const noexcept { return static_cast<uint32_t>(slots_.size()); }

 private:
  std::vector<VARIANT> slots_;
};

// Frees the string and nulls the caller's pointer in every case, so each EXCEPINFO string is
// released once whether or not its text is kept.
std::string TakeText(BSTR& text) {
  std::string out = text ? Utf16ToUtf8(std::u16string_view(text, AutSysStringLen(text))) : std::string();
  AutSysFreeString(text);
  text = nullptr;
  return out;
}

std::string HexCode(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

}  // namespace

Variant CallByName(IDispatch* object, std::string_view name, std::span<const VARIANT> args) {
  if (!object) throw Error("Объект для вызова метода \"" + std::string(name) + "\" не задан");
  std::u16string wide = Utf8ToUtf16(name);
  OLECHAR* names[] = {wide.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(&IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) throw Error("Объект не поддерживает метод \"" + std::string(name) + "\"");

  ArgumentSlots slots(args);
  DISPPARAMS params{slots.Data(), nullptr, slots.Count(), 0};
  VARIANT result;
  AutVariantInit(&result);
  EXCEPINFO info{};
  hr = object->Invoke(id, &IID_NULL, 0, DISPATCH_METHOD, &params, &result, &info, nullptr);
  // The result is attached before anything can throw, so it is released even when the call failed.
  Variant answer = Variant::Attach(result);
  // Deferred fill-in runs only on failure, and before the description is read.
  if (FAILED(hr) && info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
  std::string description = TakeText(info.bstrDescription);
  TakeText(info.bstrSource);
  TakeText(info.bstrHelpFile);
  if (FAILED(hr)) {
    if (description.empty())
      description = "Ошибка вызова метода \"" + std::string(name) + "\": " + HexCode(hr);
    throw Error(description);
  }
  return answer;
}

VARIANT ReferenceToValue(Variant& target) noexcept {
  VARIANT ref;
  AutVariantInit(&ref);
  VARIANT* raw = target.RawPtr();
  ref.vt = static_cast<VARTYPE>(VT_BYREF | raw->vt);
  ref.byref = &raw->llVal;  // every member of the value union starts at this address
  return ref;
}

VARIANT ReferenceToVariant(Variant& target) noexcept {
  VARIANT ref;
  AutVariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = target.RawPtr();
  return ref;
}

Variant ResolvedCopy(const Variant& value) {
  if (!(value.Raw().vt & VT_BYREF)) return value;
  VARIANT raw;
  AutVariantInit(&raw);
  HRESULT hr = AutVariantCopyInd(&raw, &value.Raw());
  if (FAILED(hr)) throw VariantTypeCastError("Недопустимая ссылка на значение", hr);
  return Variant::Attach(raw);
}

}  // namespace dct
