// A C++ implementation of IDispatch called by a host written in C through the C function table.
#include <gtest/gtest.h>

#include <string>

#include "dct_automation.h"

// Takes an object through its IDispatch pointer, a method name and one integer, and fills result;
// the test expects it to hand back the HRESULT of the name lookup or of the call.
extern "C" HRESULT CHostCall(IDispatch* object, const OLECHAR* name, int32_t argument, VARIANT* result);

namespace {

// Answers only the name Double, as DISPID 7, and doubles its single argument; Release never frees,
// because the object lives on the test's stack.
class Doubler : public IDispatch {
 public:
  HRESULT QueryInterface(const IID*, void** object) override {
    *object = this;
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Only names[0] is read; an unknown name gets DISPID_UNKNOWN and E_NOTIMPL, which the host call
  // passes back to the test.
  HRESULT GetIDsOfNames(const IID*, OLECHAR** names, uint32_t, LCID, DISPID* ids) override {
    *ids = std::u16string(names[0]) == u"Double" ? 7 : DISPID_UNKNOWN;
    return *ids == 7 ? S_OK : E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, const IID*, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 uint32_t*) override {
    if (id != 7 || !(flags & DISPATCH_METHOD) || params->cArgs != 1) return E_FAIL;
    result->vt = VT_I4;
    result->lVal = params->rgvarg[0].lVal * 2;
    return S_OK;
  }
  uint32_t refs = 1;
};

TEST(CAbi, HostInCCallsThroughTheFunctionTable) {
  Doubler object;
  VARIANT result;
  ASSERT_EQ(CHostCall(&object, u"Double", 21, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  // The count is back at its start value of 1, so every AddRef the host made was matched by a
  // Release.
  EXPECT_EQ(object.refs, 1u);
  EXPECT_EQ(CHostCall(&object, u"Triple", 1, &result), E_NOTIMPL);
}

}  // namespace
