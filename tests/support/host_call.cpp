/*
 * Implements host-style automation calls. LookUp resolves a UTF-8 name to a DISPID, and InvokeId
 * reverses the arguments into DISPPARAMS, invokes, and collects the result and the EXCEPINFO
 * strings as UTF-8. CallHost chains the two, and the Ref helpers build by-reference VARIANTs
 * pointing at caller variables.
 */
#include "host_call.h"

#include "platform/text.h"

namespace dct::test {
namespace {

// Converts to UTF-8 using AutSysStringLen, so embedded NULs are kept, then frees the BSTR and
// nulls the handle. A null BSTR gives "".
std::string TakeBstr(BSTR& text) {
  std::string out = text ? Utf16ToUtf8(std::u16string_view(text, AutSysStringLen(text))) : std::string();
  AutSysFreeString(text);
  text = nullptr;
  return out;
}

VARIANT Ref(VARTYPE vt, void* target) {
  VARIANT v;
  AutVariantInit(&v);
  v.vt = static_cast<VARTYPE>(VT_BYREF | vt);
  v.byref = target;
  return v;
}

}  // namespace

DISPID LookUp(IDispatch* object, std::string_view name, HRESULT* hr) {
  std::u16string wide = Utf8ToUtf16(name);
  OLECHAR* names[] = {wide.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT answer = object->GetIDsOfNames(&IID_NULL, names, 1, 0, &id);
  if (hr) *hr = answer;
  return id;
}

HostAnswer InvokeId(IDispatch* object, DISPID id, std::vector<VARIANT> args, uint16_t flags) {
  // DISPPARAMS expects the last argument first, so a call-order list (a, b, c) is stored as c, b,
  // a.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  // No named arguments are passed.
  DISPPARAMS params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
  VARIANT result;
  AutVariantInit(&result);
  EXCEPINFO info{};
  HostAnswer answer;
  answer.hr = object->Invoke(id, &IID_NULL, 0, flags, &params, &result, &info, nullptr);
  answer.result = Variant::Attach(result);
  answer.scode = info.scode;
  // Each EXCEPINFO string is freed here, including the unused help file, so none is left behind by
  // the call.
  answer.description = TakeBstr(info.bstrDescription);
  answer.source = TakeBstr(info.bstrSource);
  AutSysFreeString(info.bstrHelpFile);
  return answer;
}

HostAnswer CallHost(IDispatch* object, std::string_view name, std::vector<VARIANT> args, uint16_t flags) {
  HRESULT hr = S_OK;
  DISPID id = LookUp(object, name, &hr);
  // Any failing lookup is reported as DISP_E_UNKNOWNNAME, whatever GetIDsOfNames returned, and
  // nothing is invoked.
  if (FAILED(hr)) {
    HostAnswer answer;
    answer.hr = DISP_E_UNKNOWNNAME;
    return answer;
  }
  return InvokeId(object, id, std::move(args), flags);
}

VARIANT RefTo(Variant& target) { return Ref(VT_VARIANT, target.RawPtr()); }
VARIANT RefI4(int32_t& target) { return Ref(VT_I4, &target); }
VARIANT RefI2(int16_t& target) { return Ref(VT_I2, &target); }
VARIANT RefBool(VARIANT_BOOL& target) { return Ref(VT_BOOL, &target); }
VARIANT RefBstr(BSTR& target) { return Ref(VT_BSTR, &target); }
VARIANT RefR8(double& target) { return Ref(VT_R8, &target); }

}  // namespace dct::test
