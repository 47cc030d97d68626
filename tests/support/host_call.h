// Calls an automation object the way a host does: the method name looked up with GetIDsOfNames, the arguments
// stored last-first in DISPPARAMS, the result and the exception information read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dct_automation.h"
#include "platform/variant.h"

namespace dct::test {

struct HostAnswer {
  HRESULT hr = S_OK;
  Variant result;
  SCODE scode = 0;
  std::string description;  // EXCEPINFO, UTF-8
  std::string source;
};

// The DISPID of a name (UTF-8); DISPID_UNKNOWN when the object does not know it.
DISPID LookUp(IDispatch* object, std::string_view name, HRESULT* hr = nullptr);
// Invokes id with the arguments in call order. The VARIANTs stay the caller's: by-value ones are passed as they
// are, by-reference ones point at the caller's variables.
HostAnswer InvokeId(IDispatch* object, DISPID id, std::vector<VARIANT> args, uint16_t flags = DISPATCH_METHOD);
// LookUp + InvokeId; a name the object does not know gives the answer DISP_E_UNKNOWNNAME.
HostAnswer CallHost(IDispatch* object, std::string_view name, std::vector<VARIANT> args,
                    uint16_t flags = DISPATCH_METHOD);

// A reference to a Variant (VT_BYREF | VT_VARIANT).
VARIANT RefTo(Variant& target);
// A reference to a typed value.
VARIANT RefI4(int32_t& target);
VARIANT RefI2(int16_t& target);
VARIANT RefBool(VARIANT_BOOL& target);
VARIANT RefBstr(BSTR& target);
VARIANT RefR8(double& target);
// The raw value of a Variant, to pass by value (still owned by the Variant).
inline VARIANT ByValue(const Variant& value) { return value.Raw(); }

}  // namespace dct::test
