/* A host written in C: looks a method up by name and calls it through the interface's function table. */
#include "dct_automation.h"

HRESULT CHostCall(IDispatch *object, const OLECHAR *name, int32_t argument, VARIANT *result) {
  OLECHAR *names[1] = {(OLECHAR *)name};
  DISPID id = 0;
  HRESULT hr = object->lpVtbl->GetIDsOfNames(object, &IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  VARIANT arg;
  AutVariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = argument;
  DISPPARAMS params = {&arg, 0, 1, 0};
  AutVariantInit(result);
  hr = object->lpVtbl->Invoke(object, id, &IID_NULL, 0, DISPATCH_METHOD, &params, result, 0, 0);
  object->lpVtbl->AddRef(object);
  object->lpVtbl->Release(object);
  return hr;
}
