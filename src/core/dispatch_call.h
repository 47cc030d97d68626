// Late-bound calls on another automation object (the host's equipment manager): the method looked up by name,
// the arguments passed last-first, failures raised as errors carrying the callee's description.
#pragma once

#include <span>
#include <string_view>

#include "dct_automation.h"
#include "platform/variant.h"

namespace dct {

// Calls method name with the arguments in call order and returns its result. By-value arguments are passed
// as copies that are cleared afterwards, whatever the callee left in them; by-reference arguments point at the
// caller's variables. Raises Error when the name is unknown or the call fails.
Variant CallByName(IDispatch* object, std::string_view name, std::span<const VARIANT> args);

// A typed reference to the value a Variant holds (VT_BYREF | its type); valid while the Variant lives and keeps
// its type. The callee may replace a referenced string, which the Variant then owns.
VARIANT ReferenceToValue(Variant& target) noexcept;
// A reference to the Variant itself (VT_BYREF | VT_VARIANT).
VARIANT ReferenceToVariant(Variant& target) noexcept;
// A copy that holds the value itself: references are replaced by the value referred to.
Variant ResolvedCopy(const Variant& value);

}  // namespace dct
