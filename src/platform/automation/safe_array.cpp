// Arrays of VARIANTs: header and bounds in one block, elements in another, first index varying fastest.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dct_automation.h"

namespace {

constexpr uint16_t kFeatureVariant = 0x0800;

// Number of elements; false when it does not fit in memory addressing.
bool ElementCount(const SAFEARRAY* psa, size_t& count) {
  size_t n = 1;
  for (uint32_t d = 0; d < psa->cDims; ++d) {
    const size_t c = psa->rgsabound[d].cElements;
    // The check keeps count times sizeof(VARIANT) within size_t, so the element allocation size
    // cannot wrap; a zero-length dimension skips the check and makes the count 0.
    if (c != 0 && n > std::numeric_limits<size_t>::max() / sizeof(VARIANT) / c) return false;
    n *= c;
  }
  count = n;
  return true;
}

// The header already holds one bound, so only cDims - 1 more follow it in the same block.
size_t HeaderSize(uint32_t dims) { return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND); }

}  // namespace

extern "C" {

SAFEARRAY* AutSafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds) {
  if (vt != VT_VARIANT || cDims == 0 || cDims > AUT_MAX_DIMS || !bounds) return nullptr;
  // calloc leaves pvData null and cLocks 0; an array with no elements keeps the null pvData.
  auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, HeaderSize(cDims)));
  if (!psa) return nullptr;
  psa->cDims = static_cast<uint16_t>(cDims);
  psa->fFeatures = kFeatureVariant;
  psa->cbElements = sizeof(VARIANT);
  for (uint32_t d = 0; d < cDims; ++d) {
    psa->rgsabound[d] = bounds[d];
    // The last index must stay representable: lLbound + cElements - 1 <= INT32_MAX.
    if (bounds[d].cElements > 0 &&
        int64_t{bounds[d].lLbound} + bounds[d].cElements - 1 > std::numeric_limits<int32_t>::max()) {
      std::free(psa);
      return nullptr;
    }
  }
  size_t count;
  if (!ElementCount(psa, count)) {
    std::free(psa);
    return nullptr;
  }
  if (count > 0) {
    psa->pvData = std::calloc(count, sizeof(VARIANT));  // all-zero bytes are VT_EMPTY
    if (!psa->pvData) {
      std::free(psa);
      return nullptr;
    }
  }
  return psa;
}

HRESULT AutSafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  // A locked array is left untouched and the error is returned.
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  size_t count = 0;
  ElementCount(psa, count);
  auto* elements = static_cast<VARIANT*>(psa->pvData);
  // Clearing each element releases the strings, arrays and objects it owns before the element
  // block is freed.
  for (size_t i = 0; i < count; ++i) AutVariantClear(&elements[i]);
  std::free(psa->pvData);
  std::free(psa);
  return S_OK;
}

// A null source gives a null copy and S_OK; out is set to null first, so no failure leaves a stale
// pointer in it.
HRESULT AutSafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!psa) return S_OK;
  // The copy takes the source's dimensions and bounds; if an element copy fails, the partial copy
  // is destroyed, and its untouched elements are still Empty.
  SAFEARRAY* copy = AutSafeArrayCreate(VT_VARIANT, psa->cDims, psa->rgsabound);
  if (!copy) return E_OUTOFMEMORY;
  size_t count = 0;
  ElementCount(psa, count);
  const auto* from = static_cast<const VARIANT*>(psa->pvData);
  auto* to = static_cast<VARIANT*>(copy->pvData);
  for (size_t i = 0; i < count; ++i) {
    const HRESULT hr = AutVariantCopy(&to[i], &from[i]);
    if (FAILED(hr)) {
      AutSafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

uint32_t AutSafeArrayGetDim(const SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

HRESULT AutSafeArrayGetLBound(const SAFEARRAY* psa, uint32_t nDim, int32_t* lbound) {
  if (!psa || !lbound) return E_INVALIDARG;
  // Dimensions are numbered from 1.
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *lbound = psa->rgsabound[nDim - 1].lLbound;
  return S_OK;
}

HRESULT AutSafeArrayGetUBound(const SAFEARRAY* psa, uint32_t nDim, int32_t* ubound) {
  if (!psa || !ubound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  // Computed in 64 bits: lower bound 0 with 5 elements gives 4, and with no elements it gives -1.
  const SAFEARRAYBOUND& b = psa->rgsabound[nDim - 1];
  *ubound = static_cast<int32_t>(int64_t{b.lLbound} + b.cElements - 1);
  return S_OK;
}

// indices holds one index per dimension, in dimension order; the first dimension varies fastest,
// so with 3 elements from 0 and 4 from 1, indices {2, 3} give offset 2 + 2 * 3 = 8.
HRESULT AutSafeArrayPtrOfIndex(const SAFEARRAY* psa, const int32_t* indices, void** element) {
  if (!psa || !indices || !element) return E_INVALIDARG;
  size_t offset = 0;
  size_t stride = 1;
  for (uint32_t d = 0; d < psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = psa->rgsabound[d];
    const int64_t rel = int64_t{indices[d]} - b.lLbound;
    // An index outside its dimension gives DISP_E_BADINDEX before any element is touched.
    if (rel < 0 || rel >= int64_t{b.cElements}) return DISP_E_BADINDEX;
    offset += static_cast<size_t>(rel) * stride;
    stride *= b.cElements;
  }
  *element = static_cast<VARIANT*>(psa->pvData) + offset;
  return S_OK;
}

HRESULT AutSafeArrayGetElement(const SAFEARRAY* psa, const int32_t* indices, void* out) {
  void* element;
  const HRESULT hr = AutSafeArrayPtrOfIndex(psa, indices, &element);
  if (FAILED(hr)) return hr;
  auto* dest = static_cast<VARIANT*>(out);
  // out is treated as holding no value: it is reset, not cleared, before the copy.
  AutVariantInit(dest);
  return AutVariantCopy(dest, static_cast<const VARIANT*>(element));
}

HRESULT AutSafeArrayPutElement(SAFEARRAY* psa, const int32_t* indices, const void* value) {
  void* element;
  const HRESULT hr = AutSafeArrayPtrOfIndex(psa, indices, &element);
  if (FAILED(hr)) return hr;
  // The copy is made first, so a failed copy leaves the element as it was; only then is the old
  // value cleared and the copy moved in bytewise.
  VARIANT copy;
  AutVariantInit(&copy);
  const HRESULT chr = AutVariantCopy(&copy, static_cast<const VARIANT*>(value));
  if (FAILED(chr)) return chr;
  AutVariantClear(static_cast<VARIANT*>(element));
  std::memcpy(element, &copy, sizeof copy);
  return S_OK;
}

}  // extern "C"
