/*
 * The automation runtime of the driver: the value, string and array types that cross the host boundary, the
 * late-bound call interfaces, and the functions that allocate, copy, convert and free them.
 *
 * Contract: a host written in C, C++ or any language with a C foreign-function interface links this runtime
 * (libdct_automation.so) and the driver module links the same one, so every string and array is allocated and
 * freed by one allocator whichever side made it. Structures are standard layout; interfaces are tables of
 * function pointers whose first argument is the object, in the order declared here.
 */
#ifndef DCT_AUTOMATION_H
#define DCT_AUTOMATION_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define AUT_API __attribute__((visibility("default")))
#else
#define AUT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scalars ---------------------------------------------------------------------------------------- */

typedef int32_t HRESULT;
typedef int32_t DISPID;
typedef int32_t SCODE;
typedef uint32_t LCID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE; /* days since 1899-12-30, the fraction is the time of day */
#ifdef __cplusplus
typedef char16_t OLECHAR;
#else
typedef uint16_t OLECHAR;
#endif
/* A length-prefixed UTF-16 string: the 32-bit byte length lies just before the first character, and a NUL
 * follows the last one. A null BSTR is the empty string. */
typedef OLECHAR *BSTR;

/* Currency: the value times 10000 in a signed 64-bit integer. */
typedef struct CY {
  int64_t int64;
} CY;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

/* ---- Result codes ----------------------------------------------------------------------------------- */

#define AUT_HR(x) ((HRESULT)(uint32_t)(x))
#define S_OK AUT_HR(0x00000000u)
#define S_FALSE AUT_HR(0x00000001u)
#define E_NOTIMPL AUT_HR(0x80004001u)
#define E_NOINTERFACE AUT_HR(0x80004002u)
#define E_POINTER AUT_HR(0x80004003u)
#define E_FAIL AUT_HR(0x80004005u)
#define E_UNEXPECTED AUT_HR(0x8000FFFFu)
#define E_OUTOFMEMORY AUT_HR(0x8007000Eu)
#define E_INVALIDARG AUT_HR(0x80070057u)
#define DISP_E_MEMBERNOTFOUND AUT_HR(0x80020003u)
#define DISP_E_TYPEMISMATCH AUT_HR(0x80020005u)
#define DISP_E_UNKNOWNNAME AUT_HR(0x80020006u)
#define DISP_E_EXCEPTION AUT_HR(0x80020009u)
#define DISP_E_OVERFLOW AUT_HR(0x8002000Au)
#define DISP_E_BADINDEX AUT_HR(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED AUT_HR(0x8002000Du)
#define DISP_E_BADVARTYPE AUT_HR(0x80020008u)
#define CLASS_E_NOAGGREGATION AUT_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE AUT_HR(0x80040111u)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* ---- GUID ------------------------------------------------------------------------------------------- */

typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

/* Fills *guid with a new random (version 4) GUID. */
AUT_API void AutCreateGuid(GUID *guid);
/* Writes the 38-character text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex) and a NUL into
 * text, which must hold 39 characters. */
AUT_API void AutGuidToString(const GUID *guid, char text[39]);
/* Parses the 38-character text form (either letter case); S_OK, or E_INVALIDARG leaving *guid unchanged. */
AUT_API HRESULT AutGuidFromString(const char *text, GUID *guid);
AUT_API int AutGuidEqual(const GUID *a, const GUID *b);

extern AUT_API const IID IID_IUnknown;
extern AUT_API const IID IID_IDispatch;
extern AUT_API const IID IID_ISupportErrorInfo;
extern AUT_API const IID IID_IClassFactory;
extern AUT_API const IID IID_NULL;

/* ---- BSTR ------------------------------------------------------------------------------------------- */

/* Allocates a copy of the NUL-terminated text; NULL for a NULL argument or when memory runs out. */
AUT_API BSTR AutSysAllocString(const OLECHAR *text);
/* Allocates length characters copied from text (text may be NULL: the characters are then zero). */
AUT_API BSTR AutSysAllocStringLen(const OLECHAR *text, uint32_t length);
/* Allocates the UTF-16 form of length bytes of UTF-8 text; invalid sequences become U+FFFD. */
AUT_API BSTR AutSysAllocStringUtf8(const char *utf8, size_t length);
/* Frees a string made by this runtime; NULL is allowed. */
AUT_API void AutSysFreeString(BSTR text);
/* Number of UTF-16 code units; 0 for NULL. */
AUT_API uint32_t AutSysStringLen(BSTR text);

/* ---- SAFEARRAY -------------------------------------------------------------------------------------- */

typedef struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
} SAFEARRAYBOUND;

/* An array of VARIANTs with 1 to AUT_MAX_DIMS dimensions. rgsabound[0] describes the first dimension (the
 * first index of an index vector). Elements are stored with the first index varying fastest. */
#define AUT_MAX_DIMS 60
typedef struct SAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  uint32_t cbElements;
  uint32_t cLocks;
  void *pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

/* ---- VARIANT ---------------------------------------------------------------------------------------- */

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF
};

#ifdef __cplusplus
struct IUnknown;
struct IDispatch;
#else
typedef struct IUnknown IUnknown;
typedef struct IDispatch IDispatch;
#endif

/* Room for a record reference; records are not supported, the member keeps the layout. */
typedef struct AUT_RECORD {
  void *pvRecord;
  void *pRecInfo;
} AUT_RECORD;

typedef struct VARIANT VARIANT;
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    int32_t lVal;
    uint8_t bVal;
    int16_t iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown *punkVal;
    IDispatch *pdispVal;
    SAFEARRAY *parray;
    int8_t cVal;
    uint16_t uiVal;
    uint32_t ulVal;
    uint64_t ullVal;
    int32_t intVal;
    uint32_t uintVal;
    uint8_t *pbVal;
    int16_t *piVal;
    int32_t *plVal;
    int64_t *pllVal;
    float *pfltVal;
    double *pdblVal;
    VARIANT_BOOL *pboolVal;
    SCODE *pscode;
    CY *pcyVal;
    DATE *pdate;
    BSTR *pbstrVal;
    IUnknown **ppunkVal;
    IDispatch **ppdispVal;
    SAFEARRAY **pparray;
    VARIANT *pvarVal;
    void *byref;
    int8_t *pcVal;
    uint16_t *puiVal;
    uint32_t *pulVal;
    uint64_t *pullVal;
    AUT_RECORD brecVal;
  };
};
typedef VARIANT VARIANTARG;

/* Sets vt to VT_EMPTY without looking at the old content. */
AUT_API void AutVariantInit(VARIANT *v);
/* Frees what v owns (string, array, object reference) and leaves it Empty. References (VT_BYREF) own
 * nothing. */
AUT_API HRESULT AutVariantClear(VARIANT *v);
/* dest := a deep copy of src (dest is cleared first); references are copied as references. */
AUT_API HRESULT AutVariantCopy(VARIANT *dest, const VARIANT *src);
/* dest := a deep copy of the value that src refers to, following chains of references to Variants. */
AUT_API HRESULT AutVariantCopyInd(VARIANT *dest, const VARIANT *src);
/* dest := src converted to vt by the automation conversion rules (dest may equal src). S_OK, or
 * DISP_E_TYPEMISMATCH / DISP_E_OVERFLOW / DISP_E_BADVARTYPE with dest unchanged. */
AUT_API HRESULT AutVariantChangeType(VARIANT *dest, const VARIANT *src, uint16_t flags, VARTYPE vt);

/* Creates an array of VARIANTs (vt must be VT_VARIANT) with cDims dimensions, every element Empty; NULL when
 * the arguments are invalid or the element count overflows. */
AUT_API SAFEARRAY *AutSafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND *bounds);
/* Clears every element and frees the array; NULL is allowed. */
AUT_API HRESULT AutSafeArrayDestroy(SAFEARRAY *psa);
AUT_API HRESULT AutSafeArrayCopy(const SAFEARRAY *psa, SAFEARRAY **out);
AUT_API uint32_t AutSafeArrayGetDim(const SAFEARRAY *psa);
/* Bounds of dimension nDim, counted from 1. DISP_E_BADINDEX for a dimension that does not exist. */
AUT_API HRESULT AutSafeArrayGetLBound(const SAFEARRAY *psa, uint32_t nDim, int32_t *lbound);
AUT_API HRESULT AutSafeArrayGetUBound(const SAFEARRAY *psa, uint32_t nDim, int32_t *ubound);
/* Address of the element at the index vector (one index per dimension, first dimension first);
 * DISP_E_BADINDEX when an index is outside its bounds. */
AUT_API HRESULT AutSafeArrayPtrOfIndex(const SAFEARRAY *psa, const int32_t *indices, void **element);
/* *out := a copy of the element (out is overwritten, not cleared). */
AUT_API HRESULT AutSafeArrayGetElement(const SAFEARRAY *psa, const int32_t *indices, void *out);
/* The element := a copy of *value (the old element is cleared). */
AUT_API HRESULT AutSafeArrayPutElement(SAFEARRAY *psa, const int32_t *indices, const void *value);

/* ---- Calls ------------------------------------------------------------------------------------------ */

typedef struct DISPPARAMS {
  VARIANTARG *rgvarg; /* the arguments, last first */
  DISPID *rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
} DISPPARAMS;

typedef struct EXCEPINFO {
  uint16_t wCode;
  uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  uint32_t dwHelpContext;
  void *pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct EXCEPINFO *);
  SCODE scode;
} EXCEPINFO;

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_UNKNOWN (-1)

/* ---- Interfaces ------------------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */

/* The interfaces as abstract classes: no data, no virtual destructor, so the object's first word points to a
 * table of the functions in declaration order, the layout a C host sees through lpVtbl. */
struct IUnknown {
  virtual HRESULT QueryInterface(const IID *riid, void **object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

struct ITypeInfo; /* never implemented: type information is not offered */

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(uint32_t *count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo **info) = 0;
  virtual HRESULT GetIDsOfNames(const IID *riid, OLECHAR **names, uint32_t count, LCID lcid, DISPID *ids) = 0;
  virtual HRESULT Invoke(DISPID id, const IID *riid, LCID lcid, uint16_t flags, DISPPARAMS *params,
                         VARIANT *result, EXCEPINFO *excepInfo, uint32_t *argErr) = 0;
};

struct ISupportErrorInfo : IUnknown {
  virtual HRESULT InterfaceSupportsErrorInfo(const IID *riid) = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown *outer, const IID *riid, void **object) = 0;
  virtual HRESULT LockServer(int lock) = 0;
};

extern "C" {
#else /* C */

typedef struct ITypeInfo ITypeInfo;

typedef struct IUnknownVtbl {
  HRESULT (*QueryInterface)(IUnknown *self, const IID *riid, void **object);
  uint32_t (*AddRef)(IUnknown *self);
  uint32_t (*Release)(IUnknown *self);
} IUnknownVtbl;
struct IUnknown {
  const IUnknownVtbl *lpVtbl;
};

typedef struct IDispatchVtbl {
  HRESULT (*QueryInterface)(IDispatch *self, const IID *riid, void **object);
  uint32_t (*AddRef)(IDispatch *self);
  uint32_t (*Release)(IDispatch *self);
  HRESULT (*GetTypeInfoCount)(IDispatch *self, uint32_t *count);
  HRESULT (*GetTypeInfo)(IDispatch *self, uint32_t index, LCID lcid, ITypeInfo **info);
  HRESULT (*GetIDsOfNames)(IDispatch *self, const IID *riid, OLECHAR **names, uint32_t count, LCID lcid,
                           DISPID *ids);
  HRESULT (*Invoke)(IDispatch *self, DISPID id, const IID *riid, LCID lcid, uint16_t flags, DISPPARAMS *params,
                    VARIANT *result, EXCEPINFO *excepInfo, uint32_t *argErr);
} IDispatchVtbl;
struct IDispatch {
  const IDispatchVtbl *lpVtbl;
};

typedef struct ISupportErrorInfo ISupportErrorInfo;
typedef struct ISupportErrorInfoVtbl {
  HRESULT (*QueryInterface)(ISupportErrorInfo *self, const IID *riid, void **object);
  uint32_t (*AddRef)(ISupportErrorInfo *self);
  uint32_t (*Release)(ISupportErrorInfo *self);
  HRESULT (*InterfaceSupportsErrorInfo)(ISupportErrorInfo *self, const IID *riid);
} ISupportErrorInfoVtbl;
struct ISupportErrorInfo {
  const ISupportErrorInfoVtbl *lpVtbl;
};

typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
  HRESULT (*QueryInterface)(IClassFactory *self, const IID *riid, void **object);
  uint32_t (*AddRef)(IClassFactory *self);
  uint32_t (*Release)(IClassFactory *self);
  HRESULT (*CreateInstance)(IClassFactory *self, IUnknown *outer, const IID *riid, void **object);
  HRESULT (*LockServer)(IClassFactory *self, int lock);
} IClassFactoryVtbl;
struct IClassFactory {
  const IClassFactoryVtbl *lpVtbl;
};
#endif

/* ---- Dates ------------------------------------------------------------------------------------------ */

/* Date number from calendar fields (local time, no zone); E_INVALIDARG for fields out of range. */
AUT_API HRESULT AutDateFromParts(int year, int month, int day, int hour, int minute, int second, int msec,
                                 DATE *date);
/* Calendar fields of a date number (milliseconds rounded); E_INVALIDARG outside years 1 to 9999. */
AUT_API HRESULT AutDateToParts(DATE date, int *year, int *month, int *day, int *hour, int *minute, int *second,
                               int *msec);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DCT_AUTOMATION_H */
