// The component object as a host sees it: interfaces and reference counts, aggregation, look-up by name,
// dispatch of public and private methods, write-back into by-reference arguments, errors and the debug log.
#include "core/base_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>

#include "core/debug_log.h"
#include "core/log_text.h"
#include "platform/module_info.h"
#include "support/host_call.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace dct {
namespace {

using test::CallHost;
using test::HostAnswer;
using test::InvokeId;
using test::LookUp;
using test::ByValue;
using test::RefTo;
using testing::ElementsAre;

// A component with scriptable methods: "DoPublic" (public), "DoPrivate" (private), a Cyrillic private name,
// and "DoPublic" registered a second time, which the host can never reach.
class TestObject : public TBaseObject {
 public:
  using TBaseObject::TBaseObject;

  // Base initialisation runs first, then the methods register. Look-up expects ids in registration
  // order: DoPublic 0, DoPrivate 1, the Cyrillic name 2.
  void Initialize() override {
    TBaseObject::Initialize();
    AddPublicMethod("DoPublic", &TestObject::Public);
    AddPrivateMethod("DoPrivate", &TestObject::Private);
    AddPrivateMethod("Проверка", [this](Variant&) { ++cyrillic_calls; return Variant(true); });
    // This name equals DoPublic when letter case is ignored, so look-up by name finds the earlier
    // entry; shadowed_calls lets the tests prove this body never runs.
    AddPublicMethod("DOPUBLIC", [this](Variant&, Variant&, int32_t, std::string&) {
      ++shadowed_calls;
      return 0;
    });
  }

  // Public protocol: InData, OutData, a time-out and a description, with 0 returned for success.
  // The arguments are recorded as the dispatcher handed them over, before the hook can change
  // them.
  int32_t Public(Variant& in, Variant& out, int32_t timeout, std::string& description) {
    ++public_calls;
    seen_in = in;
    seen_out = out;
    seen_timeout = timeout;
    return on_public ? on_public(in, out, description) : 0;
  }
  // Private protocol: every host argument arrives in one array, and the returned Variant becomes
  // the host's result.
  Variant Private(Variant& params) {
    ++private_calls;
    seen_params = params;
    return on_private ? on_private(params) : Variant();
  }
  // Counts calls only and writes nothing, so tests see when switching the log on triggers it.
  void BeginDebugLog() override { ++begin_calls; }
  // Sets the base's extra data, which a failed public call appends to its answer.
  void SetExtData(const Variant& value) { FExtData = value; }
  using TBaseObject::WriteDebugLog;

  // Hooks that each test sets; when empty, Public returns 0 and Private returns an empty Variant.
  std::function<int32_t(Variant&, Variant&, std::string&)> on_public;
  std::function<Variant(Variant&)> on_private;
  int public_calls = 0, private_calls = 0, cyrillic_calls = 0, shadowed_calls = 0, begin_calls = 0;
  Variant seen_in, seen_out, seen_params;
  // -1 marks "not seen", so a passed time-out of 0 is distinguishable.
  int32_t seen_timeout = -1;
};

class BaseObjectTest : public testing::Test {
 protected:
  // Make hands back one reference, held by the ComPtr. dispatch borrows the same object without a
  // reference of its own, so it must be declared after object and stays valid only while object
  // lives.
  ComPtr<TestObject> object = TBaseObject::Make<TestObject>();
  IDispatch* dispatch = object.Get();

  // Resolves the name and then invokes it; the default flags make it a plain method call.
  HostAnswer Call(std::string_view name, std::vector<VARIANT> args, uint16_t flags = DISPATCH_METHOD) {
    return CallHost(dispatch, name, std::move(args), flags);
  }
};

// ---- Interfaces, reference counts, aggregation -------------------------------------------------------

TEST_F(BaseObjectTest, AnswersItsThreeInterfacesWithOneIdentity) {
  void* unknown1 = nullptr;
  void* unknown2 = nullptr;
  void* error_info = nullptr;
  // A non-null starting value shows that a refused QueryInterface writes null to the out pointer.
  void* other = reinterpret_cast<void*>(1);
  ASSERT_EQ(dispatch->QueryInterface(&IID_IUnknown, &unknown1), S_OK);
  ASSERT_EQ(dispatch->QueryInterface(&IID_ISupportErrorInfo, &error_info), S_OK);
  auto* support = static_cast<ISupportErrorInfo*>(error_info);
  ASSERT_EQ(support->QueryInterface(&IID_IUnknown, &unknown2), S_OK);
  // The same IUnknown pointer through two different interfaces proves the object has one identity.
  EXPECT_EQ(unknown1, unknown2);
  EXPECT_EQ(dispatch->QueryInterface(&IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // A null out pointer is refused with E_POINTER and no reference is taken.
  EXPECT_EQ(dispatch->QueryInterface(&IID_IDispatch, nullptr), E_POINTER);

  EXPECT_EQ(support->InterfaceSupportsErrorInfo(&IID_IDispatch), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(&IID_IUnknown), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(&IID_ISupportErrorInfo), S_OK);
  // Only the three interfaces the object answers report error-info support; any other gets
  // S_FALSE.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(&IID_IClassFactory), S_FALSE);

  // Each successful QueryInterface added a reference. Releasing the two unknowns and then the
  // support interface leaves 1, the fixture's own.
  static_cast<IUnknown*>(unknown1)->Release();
  static_cast<IUnknown*>(unknown2)->Release();
  EXPECT_EQ(support->Release(), 1u);
}

TEST(BaseObjectLife, LastReleaseFreesTheObject) {
  // LiveObjects counts objects across the whole process, so the test compares against its own
  // starting value.
  const long before = TBaseObject::LiveObjects();
  auto object = TBaseObject::Make<TestObject>();
  EXPECT_EQ(TBaseObject::LiveObjects(), before + 1);
  // Make's reference plus this one gives 2.
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  // Reset drops the last reference, and the count returns to its start only if the object was
  // freed.
  object.Reset();
  EXPECT_EQ(TBaseObject::LiveObjects(), before);
}

TEST(BaseObjectLife, InstanceIdsAreNewGuids) {
  auto a = TBaseObject::Make<TestObject>();
  auto b = TBaseObject::Make<TestObject>();
  // The format is braces around upper-case hex in 8-4-4-4-12 groups, the same shape the debug log
  // regex expects.
  EXPECT_TRUE(std::regex_match(a->InstanceID(), std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
      << a->InstanceID();
  EXPECT_NE(a->InstanceID(), b->InstanceID());
}

// An outer object that aggregates a TestObject and counts its own references.
class Outer final : public IUnknown {
 public:
  // Answers IUnknown itself and passes every other request to the inner object, as an aggregating
  // outer must. Release only counts down, because this Outer lives on the stack.
  HRESULT QueryInterface(const IID* riid, void** object) override {
    if (AutGuidEqual(riid, &IID_IUnknown)) {
      *object = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(riid, object);  // the inner object's own interfaces
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  uint32_t refs = 1;
  IUnknown* inner = nullptr;
};

TEST(BaseObjectAggregation, InterfacesDelegateToTheOuterObject) {
  const long before = TBaseObject::LiveObjects();
  Outer outer;
  void* inner = nullptr;
  // New with an outer pointer creates an aggregated object, and HandOut gives back its own inner
  // unknown. That reference belongs to the object, so outer.refs stays at 1.
  ASSERT_EQ(TBaseObject::HandOut(TBaseObject::New<TestObject>(&outer), &IID_IUnknown, &inner), S_OK);
  outer.inner = static_cast<IUnknown*>(inner);
  EXPECT_EQ(outer.refs, 1u);  // the inner unknown's reference is the object's own

  void* dispatch = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(&IID_IDispatch, &dispatch), S_OK);
  // Interfaces obtained through the inner unknown count their references on the outer object.
  EXPECT_EQ(outer.refs, 2u);  // handed-out interfaces count on the outer object
  void* identity = nullptr;
  ASSERT_EQ(static_cast<IDispatch*>(dispatch)->QueryInterface(&IID_IUnknown, &identity), S_OK);
  // Asking the handed-out IDispatch for IUnknown returns the outer object, because the inner
  // delegates.
  EXPECT_EQ(identity, &outer);
  EXPECT_EQ(outer.refs, 3u);
  static_cast<IUnknown*>(identity)->Release();
  // Name look-up still works through the aggregated interface: DoPrivate has id 1.
  EXPECT_EQ(LookUp(static_cast<IDispatch*>(dispatch), "DoPrivate"), 1);
  static_cast<IDispatch*>(dispatch)->Release();
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(TBaseObject::LiveObjects(), before + 1);
  // Releasing the inner unknown's own reference frees the object, so the live count returns to its
  // start.
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(TBaseObject::LiveObjects(), before);
}

TEST(BaseObjectAggregation, FailedHandOutFreesTheObject) {
  const long before = TBaseObject::LiveObjects();
  void* out = reinterpret_cast<void*>(1);
  // With no outer object, a refused interface frees the new object, since no reference escaped,
  // and nulls the out pointer.
  EXPECT_EQ(TBaseObject::HandOut(TBaseObject::New<TestObject>(nullptr), &IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(TBaseObject::LiveObjects(), before);
}

// ---- Look-up by name ---------------------------------------------------------------------------------

TEST_F(BaseObjectTest, NamesMatchIgnoringLetterCase) {
  struct Case {
    const char* name;
    DISPID id;
    HRESULT hr;
  };
  // Names match whole, ignoring letter case, Cyrillic included. A trailing space, an empty name
  // and a name that was never registered all get DISPID_UNKNOWN and E_NOTIMPL.
  for (const Case& c : {Case{"DoPublic", 0, S_OK}, Case{"dopublic", 0, S_OK}, Case{"DOPUBLIC", 0, S_OK},
                        Case{"doPRIVATE", 1, S_OK}, Case{"проверка", 2, S_OK}, Case{"ПРОВЕРКА", 2, S_OK},
                        Case{"Initialize", DISPID_UNKNOWN, E_NOTIMPL}, Case{"", DISPID_UNKNOWN, E_NOTIMPL},
                        Case{"DoPublic ", DISPID_UNKNOWN, E_NOTIMPL}}) {
    HRESULT hr = S_OK;
    EXPECT_EQ(LookUp(dispatch, c.name, &hr), c.id) << c.name;
    EXPECT_EQ(hr, c.hr) << c.name;
  }
}

TEST_F(BaseObjectTest, OnlyTheFirstNameIsResolved) {
  std::u16string first = u"DoPrivate", second = u"Param";
  OLECHAR* names[] = {first.data(), second.data()};
  DISPID ids[2] = {-7, -7};
  // Only names[0] is resolved; ids[1] keeps -7, so extra names, such as parameter names, are
  // ignored rather than rejected.
  EXPECT_EQ(dispatch->GetIDsOfNames(&IID_NULL, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], -7);
  uint32_t count = 9;
  // The object offers no type information: the count is 0 and GetTypeInfo refuses.
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(dispatch->GetTypeInfo(0, 0, nullptr), E_NOTIMPL);
}

TEST_F(BaseObjectTest, ADuplicateNameIsNeverReached) {
  Variant out;
  // Public calls take InData by value, OutData by reference and a time-out; "dopublic" reaches the
  // first registration.
  auto answer = Call("dopublic", {ByValue(Variant()), RefTo(out), ByValue(Variant(0))});
  EXPECT_EQ(answer.hr, S_OK);
  EXPECT_EQ(object->public_calls, 1);
  EXPECT_EQ(object->shadowed_calls, 0);
  // The Cyrillic private method takes a call with no arguments.
  Call("Проверка", {});
  EXPECT_EQ(object->cyrillic_calls, 1);
}

// ---- The gate ----------------------------------------------------------------------------------------

TEST_F(BaseObjectTest, GateRefusesWithoutTouchingAnything) {
  struct Case {
    DISPID id;
    uint16_t flags;
    HRESULT hr;
  };
  // A refused call must not run a method, write to a by-reference argument or set a result.
  // Property get and put alone get E_FAIL, as does id 100000; unregistered ids such as 4, 99999
  // and -5 get DISP_E_MEMBERNOTFOUND.
  for (const Case& c : {Case{100000, DISPATCH_METHOD, E_FAIL}, Case{1, DISPATCH_PROPERTYGET, E_FAIL},
                        Case{1, DISPATCH_PROPERTYPUT, E_FAIL}, Case{4, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
                        Case{99999, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
                        Case{-5, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND}}) {
    Variant target("unchanged");
    auto answer = InvokeId(dispatch, c.id, {RefTo(target)}, c.flags);
    EXPECT_EQ(answer.hr, c.hr) << c.id;
    EXPECT_TRUE(answer.result.IsEmpty());
    EXPECT_EQ(target.ToString(), "unchanged");
  }
  EXPECT_EQ(object->private_calls, 0);
  // Flags that include DISPATCH_METHOD pass the gate even with DISPATCH_PROPERTYGET also set.
  auto answer = InvokeId(dispatch, 1, {}, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  EXPECT_EQ(answer.hr, S_OK);
  EXPECT_EQ(object->private_calls, 1);
}

// ---- Public protocol ---------------------------------------------------------------------------------

TEST_F(BaseObjectTest, PublicTimeOutMustBeIntegerOrBoolean) {
  struct Case {
    const char* what;
    std::vector<Variant> args;
    HRESULT hr;
    int32_t timeout;
  };
  // The third argument must be an integer or a Boolean. Missing, double, string and empty values
  // are refused with E_INVALIDARG before the method runs. Boolean true arrives as -1, the value of
  // VARIANT_TRUE, and I2 and I8 are narrowed to int32.
  const std::vector<Case> cases = {
      {"missing", {Variant(), Variant()}, E_INVALIDARG, -1},
      {"double", {Variant(), Variant(), Variant(30.0)}, E_INVALIDARG, -1},
      {"string", {Variant(), Variant(), Variant("5")}, E_INVALIDARG, -1},
      {"empty", {Variant(), Variant(), Variant()}, E_INVALIDARG, -1},
      {"zero", {Variant(), Variant(), Variant(0)}, S_OK, 0},
      {"I2", {Variant(), Variant(), Variant::I2(7)}, S_OK, 7},
      {"I8", {Variant(), Variant(), Variant::I8(9)}, S_OK, 9},
      {"Boolean", {Variant(), Variant(), Variant(true)}, S_OK, -1},
  };
  for (const auto& c : cases) {
    // The counters are reset per case so each row is judged alone.
    object->public_calls = 0;
    object->seen_timeout = -1;
    std::vector<VARIANT> raw;
    for (const auto& v : c.args) raw.push_back(ByValue(v));
    auto answer = Call("DoPublic", raw);
    EXPECT_EQ(answer.hr, c.hr) << c.what;
    EXPECT_EQ(object->public_calls, c.hr == S_OK ? 1 : 0) << c.what;
    EXPECT_EQ(object->seen_timeout, c.timeout) << c.what;
    // A result is returned exactly when the call was accepted.
    EXPECT_EQ(answer.result.IsEmpty(), c.hr != S_OK) << c.what;
  }
}

TEST_F(BaseObjectTest, PublicSuccessHandsOutDataToTheHost) {
  // On success the method writes OutData, alters its local InData and sets a description, which a
  // successful call ignores.
  object->on_public = [](Variant& in, Variant& out, std::string& description) {
    out = Variant("answer:" + in.ToString());
    in = Variant("changed");
    description = "dropped";
    return 0;
  };
  Variant in("request"), out("host value");
  auto answer = Call("DoPublic", {RefTo(in), RefTo(out), ByValue(Variant(0))});
  ASSERT_EQ(answer.hr, S_OK);
  // A successful public call answers Boolean true.
  EXPECT_EQ(answer.result.Type(), VT_BOOL);
  EXPECT_TRUE(answer.result.ToBool());
  // OutData starts empty inside the method, whatever the host passed.
  EXPECT_TRUE(object->seen_out.IsEmpty());  // the method never sees what the host passed
  EXPECT_EQ(out.ToString(), "answer:request");
  // InData is not written back, so the host's variable keeps "request".
  EXPECT_EQ(in.ToString(), "request");  // changes to InData do not reach the host
}

TEST_F(BaseObjectTest, PublicFailureAnswersWithCodeAndDescription) {
  struct Case {
    const char* what;
    std::function<int32_t(Variant&, Variant&, std::string&)> method;
    Variant ext;
    std::string expected;
  };
  // On failure the call still returns S_OK with result false, and OutData is replaced by an array
  // of code and description, plus extra data when set. An empty description takes a standard text
  // for the code. A raised Error becomes code 1001 with its message, or a fallback text when the
  // message is empty. Anything the method wrote to OutData is discarded, as the "replaced" case
  // shows.
  const std::vector<Case> cases = {
      {"code with empty description",
       [](Variant&, Variant& out, std::string&) {
         out = Variant("replaced");
         return 1004;
       },
       Variant(), "[(1004; 'Ошибка входных параметров команды')]"},
      {"code with description", [](Variant&, Variant&, std::string& d) { d = "нет связи"; return 1013; }, Variant(),
       "[(1013; 'нет связи')]"},
      {"raised error", [](Variant&, Variant&, std::string&) -> int32_t { throw Error("сбой M"); }, Variant(),
       "[(1001; 'сбой M')]"},
      {"raised error without message", [](Variant&, Variant&, std::string&) -> int32_t { throw Error(""); },
       Variant(), "[(1001; 'Неизвестная ошибка')]"},
      {"extra data", [](Variant&, Variant&, std::string&) { return 74; }, Variant::ArrayOf({Variant(5)}),
       "[(74; 'Истек таймаут ожидания'; [(5)])]"},
  };
  for (const auto& c : cases) {
    // Extra data is set from inside the call, because the object clears it before each public
    // call.
    object->on_public = [&](Variant& in, Variant& out, std::string& d) {
      if (!c.ext.IsEmpty()) object->SetExtData(c.ext);
      return c.method(in, out, d);
    };
    Variant out;
    auto answer = Call("DoPublic", {ByValue(Variant()), RefTo(out), ByValue(Variant(0))});
    ASSERT_EQ(answer.hr, S_OK) << c.what;
    EXPECT_FALSE(answer.result.ToBool()) << c.what;
    // VariantToLogText renders the array in the notation shown, with square brackets around the
    // array and parenthesised rows.
    EXPECT_EQ(VariantToLogText(out), c.expected) << c.what;
  }
}

TEST_F(BaseObjectTest, PublicOutDataByValueIsNotWritten) {
  object->on_public = [](Variant&, Variant& out, std::string&) {
    out = Variant("answer");
    return 0;
  };
  Variant out("host's own");
  // OutData passed by value still lets the call run and succeed, but there is no reference to
  // write the answer through.
  auto answer = Call("DoPublic", {ByValue(Variant()), ByValue(out), ByValue(Variant(0))});
  EXPECT_EQ(answer.hr, S_OK);
  EXPECT_EQ(object->public_calls, 1);
  EXPECT_EQ(out.ToString(), "host's own");
}

TEST_F(BaseObjectTest, ExtDataIsClearedBeforeEveryPublicCall) {
  object->on_public = [&](Variant&, Variant&, std::string&) {
    object->SetExtData(Variant("extra"));
    return 1;
  };
  Variant out;
  Call("DoPublic", {ByValue(Variant()), RefTo(out), ByValue(Variant(0))});
  // With extra data the failure array has 3 parts: code, description and extra data.
  EXPECT_EQ(out.Count(), 3u);
  object->on_public = [](Variant&, Variant&, std::string&) { return 1; };
  Call("DoPublic", {ByValue(Variant()), RefTo(out), ByValue(Variant(0))});
  // The second call sets no extra data and gets 2 parts, so the first call's extra data did not
  // carry over.
  EXPECT_EQ(out.Count(), 2u);
}

// ---- Private protocol and write-back -----------------------------------------------------------------

TEST_F(BaseObjectTest, PrivateSeesArgumentsInCallOrderResolvedAndWidened) {
  Variant host_i2 = Variant::I2(-3);
  int16_t typed_i2 = 12;
  Variant chained("chain end");
  // link holds a by-reference VARIANT pointing at chained, and passing a reference to link makes a
  // two-step chain.
  VARIANT link_raw = RefTo(chained);
  Variant link = Variant::Attach(link_raw);
  object->on_private = [](Variant& params) { return Variant(static_cast<int32_t>(params.Count())); };
  // Arguments arrive in the order written here, starting at index 0. I2 values are widened to I4,
  // and the chain is followed to its end value.
  auto answer = Call("DoPrivate", {ByValue(Variant("first")), RefTo(host_i2), test::RefI2(typed_i2), RefTo(link)});
  ASSERT_EQ(answer.hr, S_OK);
  EXPECT_EQ(answer.result.ToInt32(), 4);
  const Variant& p = object->seen_params;
  EXPECT_EQ(p.LBound(), 0);
  EXPECT_EQ(p.At(0).ToString(), "first");
  EXPECT_EQ(p.At(1).Raw().vt, VT_I4);
  EXPECT_EQ(p.At(1).ToInt32(), -3);
  EXPECT_EQ(p.At(2).Raw().vt, VT_I4);
  EXPECT_EQ(p.At(3).Raw().vt, VT_BSTR);
  EXPECT_EQ(p.At(3).ToString(), "chain end");
  // Write-back: the host variable that held I2 now holds I4, the typed I2 keeps its type.
  EXPECT_EQ(host_i2.Raw().vt, VT_I4);
  EXPECT_EQ(host_i2.ToInt32(), -3);
  EXPECT_EQ(typed_i2, 12);
}

TEST_F(BaseObjectTest, PrivateWritesIntoEveryKindOfReference) {
  Variant as_variant, through_chain;
  VARIANT link_raw = RefTo(through_chain);
  Variant link = Variant::Attach(link_raw);
  VARIANT_BOOL as_bool = 0;
  int32_t as_i4 = 0;
  int16_t as_i2 = 0;
  double as_r8 = 0;
  BSTR as_bstr = AutSysAllocString(u"old text");  // must be freed by the write-back
  double as_date = 0;
  CY as_cy{};
  uint8_t as_byte = 0;
  float as_r4 = 0;
  // Builds a by-reference VARIANT of the given type pointing at target, for types without a
  // helper.
  auto typed_ref = [](VARTYPE vt, void* target) {
    VARIANT v;
    AutVariantInit(&v);
    v.vt = static_cast<VARTYPE>(VT_BYREF | vt);
    v.byref = target;
    return v;
  };
  // Elements are written by index in a different order from the arguments, and each is converted
  // to the type of its reference. Examples: "42" becomes the integer 42; 70000 keeps its low 16
  // bits, 4464; currency 1.23456 × 10000 = 12345.6, which rounds to 12346; the byte from 300 is
  // 300 & 0xFF = 44; and 17 becomes the string "17".
  object->on_private = [](Variant& params) {
    params.Put(7, Variant("45000.5"));  // a date reference takes the element as a number
    params.Put(8, Variant(1.23456));    // currency: times 10000, rounded
    params.Put(9, Variant(300));        // a byte: low 8 bits
    params.Put(10, Variant("0.5"));
    params.Put(0, Variant(true));
    params.Put(1, Variant(true));
    params.Put(2, Variant("42"));
    params.Put(3, Variant(70000));  // low 16 bits
    params.Put(4, Variant(2.5));
    params.Put(5, Variant(17));
    params.Put(6, Variant("через цепочку"));
    return Variant("done");
  };
  auto answer = Call("DoPrivate", {RefTo(as_variant), test::RefBool(as_bool), test::RefI4(as_i4),
                                   test::RefI2(as_i2), test::RefR8(as_r8), test::RefBstr(as_bstr), RefTo(link),
                                   typed_ref(VT_DATE, &as_date), typed_ref(VT_CY, &as_cy),
                                   typed_ref(VT_UI1, &as_byte), typed_ref(VT_R4, &as_r4)});
  ASSERT_EQ(answer.hr, S_OK) << answer.description;
  EXPECT_EQ(answer.result.ToString(), "done");
  // A plain Variant reference takes the element's own type, so the variable now holds a Boolean.
  EXPECT_EQ(as_variant.Raw().vt, VT_BOOL);
  EXPECT_EQ(as_bool, VARIANT_TRUE);
  EXPECT_EQ(as_i4, 42);
  EXPECT_EQ(as_i2, static_cast<int16_t>(70000 & 0xFFFF));
  EXPECT_EQ(as_r8, 2.5);
  EXPECT_EQ(std::u16string(as_bstr, AutSysStringLen(as_bstr)), u"17");
  EXPECT_EQ(through_chain.ToString(), "через цепочку");
  EXPECT_EQ(as_date, 45000.5);
  EXPECT_EQ(as_cy.int64, 12346);
  EXPECT_EQ(as_byte, 300 & 0xFF);
  EXPECT_EQ(as_r4, 0.5f);
  // The write-back gave a new string in place of "old text", and the test frees that one.
  AutSysFreeString(as_bstr);
}

TEST_F(BaseObjectTest, DispatchReferenceIsCounted) {
  auto other = TBaseObject::Make<TestObject>();
  IDispatch* slot = nullptr;
  VARIANT ref;
  AutVariantInit(&ref);
  ref.vt = VT_BYREF | VT_DISPATCH;
  ref.ppdispVal = &slot;
  object->on_private = [&](Variant& params) {
    params.Put(0, Variant::Dispatch(other.Get()));
    return Variant();
  };
  ASSERT_EQ(Call("DoPrivate", {ref}).hr, S_OK);
  EXPECT_EQ(slot, static_cast<IDispatch*>(other.Get()));
  // The slot holds a reference of its own to the other object: Make's, the slot's, and this
  // AddRef's make 3. The two added references are released next.
  EXPECT_EQ(other->AddRef(), 3u);  // ours, the slot's, this one
  other->Release();
  slot->Release();
}

TEST_F(BaseObjectTest, WriteBackFailureIsAnOrderlyExceptionAndWritesNothing) {
  struct Case {
    const char* what;
    VARTYPE type;
    Variant element;
  };
  // If any element cannot be written, the call fails as DISP_E_EXCEPTION with scode 1001. Even the
  // convertible first element is not written, so nothing is written until every element has
  // converted. A VT_I8 reference is not accepted, and "abc" does not convert to I4.
  const std::vector<Case> cases = {
      {"unsupported reference type", VT_I8, Variant(1)},
      {"value that does not convert", VT_I4, Variant("abc")},
  };
  for (const auto& c : cases) {
    Variant first("unchanged");
    // An int64 buffer starting at 5 is large enough for either reference type, and its unchanged
    // value shows nothing was stored.
    int64_t storage = 5;
    VARIANT ref;
    AutVariantInit(&ref);
    ref.vt = static_cast<VARTYPE>(VT_BYREF | c.type);
    ref.byref = &storage;
    object->on_private = [&](Variant& params) {
      params.Put(0, Variant("written"));
      params.Put(1, c.element);
      return Variant(1);
    };
    auto answer = Call("DoPrivate", {RefTo(first), ref});
    EXPECT_EQ(answer.hr, DISP_E_EXCEPTION) << c.what;
    EXPECT_EQ(answer.scode, 1001);
    EXPECT_EQ(answer.description, "Ошибка входных параметров команды");
    EXPECT_TRUE(answer.result.IsEmpty());
    EXPECT_EQ(first.ToString(), "unchanged") << c.what;
    EXPECT_EQ(storage, 5) << c.what;
  }
}

TEST_F(BaseObjectTest, PrivateErrorBecomesExceptionInfo) {
  // The element is put before the throw, and the target must still stay unchanged: an error
  // cancels the write-back.
  object->on_private = [](Variant& params) -> Variant {
    params.Put(0, Variant("must not arrive"));
    throw IoError("диск недоступен");
  };
  Variant target("unchanged");
  auto answer = Call("DoPrivate", {RefTo(target)});
  EXPECT_EQ(answer.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(answer.scode, 1001);
  EXPECT_EQ(answer.description, "диск недоступен");
  // The source names the error class, here EInOutError for IoError.
  EXPECT_EQ(answer.source, "EInOutError");
  EXPECT_TRUE(answer.result.IsEmpty());
  EXPECT_EQ(target.ToString(), "unchanged");
  // The object stays usable.
  object->on_private = nullptr;
  // After the failure the object accepts the next call normally.
  EXPECT_EQ(Call("DoPrivate", {}).hr, S_OK);
}

// ---- Bad host input ----------------------------------------------------------------------------------

TEST_F(BaseObjectTest, BadHostInputIsRefusedWithoutACrash) {
  // Look-up: missing arrays, no names, a null name, a name far longer than any method name.
  DISPID id = 5;
  std::u16string name = u"DoPrivate";
  OLECHAR* names[] = {name.data()};
  // Null name or id arrays give E_POINTER and a zero count gives E_INVALIDARG, all without reading
  // the arrays.
  EXPECT_EQ(dispatch->GetIDsOfNames(&IID_NULL, nullptr, 1, 0, &id), E_POINTER);
  EXPECT_EQ(dispatch->GetIDsOfNames(&IID_NULL, names, 1, 0, nullptr), E_POINTER);
  EXPECT_EQ(dispatch->GetIDsOfNames(&IID_NULL, names, 0, 0, &id), E_INVALIDARG);
  OLECHAR* no_name[] = {nullptr};
  // A null name is treated as unknown and sets the id to DISPID_UNKNOWN.
  EXPECT_EQ(dispatch->GetIDsOfNames(&IID_NULL, no_name, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  std::u16string huge = u"DoPrivate" + std::u16string(1 << 20, u'x');
  OLECHAR* huge_name[] = {huge.data()};
  id = 5;
  // A name that begins with DoPrivate but runs over a million characters more does not match,
  // since names compare whole.
  EXPECT_EQ(dispatch->GetIDsOfNames(&IID_NULL, huge_name, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  // Invoke: no DISPPARAMS at all is a call without arguments; a count without an array is refused.
  EXPECT_EQ(dispatch->Invoke(1, &IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(object->private_calls, 1);
  DISPPARAMS no_array{nullptr, nullptr, 2, 0};
  // A count of 2 with no argument array is refused before the method runs, so private_calls stays
  // 1.
  EXPECT_EQ(dispatch->Invoke(1, &IID_NULL, 0, DISPATCH_METHOD, &no_array, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(object->private_calls, 1);

  // References that point nowhere, and a chain of references that loops.
  VARIANT null_i4;
  AutVariantInit(&null_i4);
  null_i4.vt = VT_BYREF | VT_I4;
  VARIANT null_variant;
  AutVariantInit(&null_variant);
  null_variant.vt = VT_BYREF | VT_VARIANT;
  VARIANT loop;
  AutVariantInit(&loop);
  loop.vt = VT_BYREF | VT_VARIANT;
  // The reference points at itself, so following the chain would never end; it must be refused
  // like the null references.
  loop.pvarVal = &loop;
  for (const VARIANT& bad : {null_i4, null_variant, loop}) {
    auto answer = Call("DoPrivate", {bad});
    EXPECT_EQ(answer.hr, DISP_E_EXCEPTION) << bad.vt;
    EXPECT_EQ(answer.scode, 1001);
    EXPECT_FALSE(answer.description.empty());
  }
  // None of the three bad references reached the method.
  EXPECT_EQ(object->private_calls, 1);
}

// ---- Debug log ---------------------------------------------------------------------------------------

struct LogLine {
  // tag holds what comes before ": \t", and text what comes after; has_text says whether that
  // separator was present.
  std::string instance, tag, text;
  bool has_text;
};

std::vector<LogLine> ReadLog(const std::string& folder) {
  // The file name comes from the folder and today's local date, the same way the object chooses
  // it.
  const std::string path = DebugLogFilePath(folder, ToLocalTime(std::chrono::system_clock::now()));
  const std::string content = test::ReadFileText(path);
  EXPECT_TRUE(content.empty() || content.ends_with("\r\n"));
  std::vector<LogLine> lines;
  // Each line holds a timestamp with milliseconds, "Inst.: ", the braced instance id (36
  // characters, 32 hex digits and 4 dashes), a tab, then the rest.
  static const std::regex kLine(R"((\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}) Inst\.: (\{[-0-9A-F]{36}\})\t(.*))");
  for (const auto& raw : test::SplitCrLf(content)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(raw, m, kLine)) << raw;
    if (m.empty()) continue;
    std::string rest = m[3];
    // For example, "> DoPublic: \tInData: 'x'" splits into tag "> DoPublic" and text "InData:
    // 'x'". sep + 3 skips the three separator characters.
    auto sep = rest.find(": \t");
    if (sep == std::string::npos)
      lines.push_back({m[2], rest, "", false});
    else
      lines.push_back({m[2], rest.substr(0, sep), rest.substr(sep + 3), true});
  }
  return lines;
}

std::vector<std::string> Tags(const std::vector<LogLine>& lines) {
  std::vector<std::string> tags;
  for (const auto& l : lines) tags.push_back(l.tag);
  return tags;
}

class BaseObjectLogTest : public BaseObjectTest {
 protected:
  void SetUp() override {
    // Enabling the log in SetUp already calls BeginDebugLog once, which the switching test counts
    // from.
    object->SetDebugLogDir(dir.Path());
    object->SetDebugLogEnabled(true);
  }
  test::TempDir dir;
};

TEST_F(BaseObjectLogTest, PublicCallWritesStartAndEndLines) {
  object->on_public = [&](Variant&, Variant& out, std::string&) {
    object->WriteDebugLog("inside", "own line");
    out = Variant::ArrayOf({Variant(1), Variant("a")});
    return 0;
  };
  Variant out;
  ASSERT_EQ(Call("DoPublic", {ByValue(Variant("x")), RefTo(out), ByValue(Variant(0))}).hr, S_OK);
  auto lines = ReadLog(dir.Path());
  // A public call writes a start line with InData, the method's own line, and an end line with the
  // result and OutData.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].instance, object->InstanceID());
  EXPECT_EQ(lines[0].tag, "> DoPublic");
  EXPECT_EQ(lines[0].text, "InData: 'x'");
  EXPECT_EQ(lines[1].text, "own line");
  EXPECT_EQ(lines[2].tag, "< DoPublic");
  EXPECT_EQ(lines[2].text, "Result=True; OutData: [(1; 'a')]");
}

TEST_F(BaseObjectLogTest, RefusedAndPrivateCallsAndErrors) {
  // A call refused by the gate writes no lines at all.
  Call("DoPublic", {}, DISPATCH_PROPERTYGET);  // refused by the gate: no lines
  object->on_private = [](Variant&) -> Variant { throw Error("сбой"); };
  EXPECT_EQ(Call("DoPrivate", {ByValue(Variant(1))}).hr, DISP_E_EXCEPTION);
  auto lines = ReadLog(dir.Path());
  // A failing private call writes its start line with the parameters, then two EXCEPTION lines:
  // the message alone, and the message after "Exception: ".
  EXPECT_THAT(Tags(lines), ElementsAre("> DoPrivate", "EXCEPTION", "EXCEPTION"));
  EXPECT_EQ(lines[0].text, "Params: [(1)]");
  EXPECT_EQ(lines[1].text, "сбой");
  EXPECT_EQ(lines[2].text, "Exception: сбой");
}

TEST_F(BaseObjectLogTest, EndLineNeedsTheLogStillOn) {
  object->on_private = [&](Variant&) {
    object->SetDebugLogEnabled(false);
    return Variant();
  };
  Call("DoPrivate", {});
  // The log was switched off during the call, so only the start line exists.
  EXPECT_THAT(Tags(ReadLog(dir.Path())), ElementsAre("> DoPrivate"));
  object->on_private = [&](Variant&) {
    object->SetDebugLogEnabled(true);
    return Variant();
  };
  Call("DoPrivate", {});  // off at the start: no lines of the call itself
  // The second call began with the log off, so it added neither start nor end line, and the file
  // still holds only the first call's line.
  EXPECT_THAT(Tags(ReadLog(dir.Path())), ElementsAre("> DoPrivate"));
}

TEST_F(BaseObjectLogTest, SwitchingOnCallsBeginOnce) {
  EXPECT_EQ(object->begin_calls, 1);
  object->SetDebugLogEnabled(true);
  // Enabling an already enabled log does not call BeginDebugLog again; only a switch from off to
  // on does.
  EXPECT_EQ(object->begin_calls, 1);
  object->SetDebugLogEnabled(false);
  object->WriteDebugLog("off", "nothing");
  object->SetDebugLogEnabled(true);
  EXPECT_EQ(object->begin_calls, 2);
  // WriteDebugLog while off writes nothing, and the test's BeginDebugLog writes nothing, so the
  // file stays empty.
  EXPECT_TRUE(ReadLog(dir.Path()).empty());
}

TEST_F(BaseObjectLogTest, TwoObjectsShareTheDailyFile) {
  auto other = TBaseObject::Make<TestObject>();
  other->SetDebugLogDir(dir.Path());
  other->SetDebugLogEnabled(true);
  // Both objects append to the same daily file, and their lines are told apart by instance id.
  // With an empty text and these arguments, the line has no text part.
  object->WriteDebugLog("one", "", true);
  other->WriteDebugLog("two", "2");
  auto lines = ReadLog(dir.Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].instance, object->InstanceID());
  EXPECT_FALSE(lines[0].has_text);
  EXPECT_EQ(lines[1].instance, other->InstanceID());
  EXPECT_EQ(lines[1].text, "2");
}

TEST_F(BaseObjectLogTest, MissingFolderFallsBackToTheModuleFolder) {
  object->SetDebugLogDir(dir.Path() + "/missing");
  // The instance id in the marker singles out this run's line among others already in the module
  // folder's file.
  const std::string marker = "fallback " + object->InstanceID();
  object->WriteDebugLog("check", marker);
  bool found = false;
  // The configured folder does not exist, so the line lands in the daily file of ModuleFolder.
  for (const auto& line : ReadLog(ModuleFolder())) found = found || line.text == marker;
  EXPECT_TRUE(found);
}

TEST_F(BaseObjectLogTest, UnwritableLogFailsTheCallButNotTheErrorReport) {
  // A directory where the day's file should be: the file cannot be opened.
  const std::string path = DebugLogFilePath(dir.Path(), ToLocalTime(std::chrono::system_clock::now()));
  // A directory with the daily file's name makes opening the file fail, so WriteDebugLog raises
  // IoError.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_THROW(object->WriteDebugLog("x", "y"), IoError);

  // Writing the start line fails, so the method never runs and the log failure is reported as the
  // call's exception.
  auto answer = Call("DoPrivate", {});  // the "> " line fails
  EXPECT_EQ(answer.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(answer.source, "EInOutError");
  EXPECT_EQ(object->private_calls, 0);

  object->SetDebugLogEnabled(false);
  object->on_private = [&](Variant&) -> Variant {
    object->SetDebugLogEnabled(true);
    throw Error("первичная ошибка");
  };
  // The call starts with the log off, so no start line is written. The method turns it on and
  // throws, and the host still receives the method's own error, not a log-writing failure.
  answer = Call("DoPrivate", {});
  EXPECT_EQ(answer.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(answer.description, "первичная ошибка");
}

}  // namespace
}  // namespace dct
