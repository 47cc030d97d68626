// Cost of a host call through the dispatcher (argument array, write-back, result) against calling the same
// handler directly, and the cost the debug log adds (two lines per call, each opened, appended and closed).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/base_object.h"

namespace dct {
namespace {

// Echoes the input as text into out and reports 0; both benchmarks run this same function, so the
// gap between them is the cost of going through the dispatcher.
int32_t Handler(Variant& in, Variant& out, int32_t, std::string&) {
  out = Variant(in.ToString());
  return 0;
}

class BenchObject : public TBaseObject {
 public:
  using TBaseObject::TBaseObject;
  void Initialize() override {
    TBaseObject::Initialize();
    AddPublicMethod("Echo", TPublicMethod(&Handler));
  }
};

void DirectCall(benchmark::State& state) {
  Variant in("4600000000000"), out;
  std::string description;
  for (auto _ : state) {
    // Copies in and out each round so the baseline also pays for building and assigning the
    // Variants, not only for the handler.
    Variant in_copy = in;
    Variant out_local;
    benchmark::DoNotOptimize(Handler(in_copy, out_local, 0, description));
    out = out_local;
  }
}

void HostCall(benchmark::State& state, bool log) {
  auto object = TBaseObject::Make<BenchObject>();
  std::string folder;
  if (log) {
    // The log goes to a fresh temporary folder, which is removed again after the run.
    std::string pattern = (std::filesystem::temp_directory_path() / "dct-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    object->SetDebugLogDir(folder);
    object->SetDebugLogEnabled(true);
  }
  std::u16string name = u"Echo";
  OLECHAR* names[] = {name.data()};
  DISPID id = 0;
  // The dispatch id of Echo is looked up once, outside the timed loop.
  object->GetIDsOfNames(&IID_NULL, names, 1, 0, &id);
  Variant in("4600000000000"), out, timeout(0);
  for (auto _ : state) {
    // Invoke takes arguments in reverse order: args[2] is the input, args[1] refers by reference
    // to out so the result can be written back, and args[0] is the timeout.
    VARIANT args[3];
    args[2] = in.Raw();
    AutVariantInit(&args[1]);
    args[1].vt = VT_BYREF | VT_VARIANT;
    args[1].pvarVal = out.RawPtr();
    args[0] = timeout.Raw();
    DISPPARAMS params{args, nullptr, 3, 0};
    VARIANT result;
    AutVariantInit(&result);
    benchmark::DoNotOptimize(object->Invoke(id, &IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    AutVariantClear(&result);
  }
  object.Reset();
  if (log) std::filesystem::remove_all(folder);
}

BENCHMARK(DirectCall);
BENCHMARK_CAPTURE(HostCall, log_off, false);
BENCHMARK_CAPTURE(HostCall, log_on, true);

}  // namespace
}  // namespace dct

BENCHMARK_MAIN();
