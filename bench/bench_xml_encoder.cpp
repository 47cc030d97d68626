// The Variant XML codec on a catalogue: one table of 100,000 items x 11 columns (six strings, a Currency
// price, a Double quantity, three Booleans), about 40 MB of text. Each codec direction runs beside its
// baseline in the same process: Decode beside pugixml parsing the same text and walking every node, Encode
// beside a plain loop appending the same bytes to a std::string. Heap use is counted through operator new
// and pugixml's allocation functions; "peak_x_output" is the peak heap growth during one call divided by the
// size of the text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pugixml.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "service/xml_encoder.h"

namespace {

// Bytes of heap in use and the highest value since the last ResetPeak (relaxed atomics: only totals matter).
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

void* CountedMalloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    const int64_t now = g_current.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                        static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

// operator delete below hands these blocks back here; GCC cannot see that operator new made them with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void CountedFree(void* p) {
  if (p == nullptr) return;
  g_current.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

int64_t ResetPeak() {
  const int64_t now = g_current.load();
  g_peak.store(now);
  return now;
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = CountedMalloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

using dct::Variant;

constexpr uint32_t kRows = 100000;
constexpr uint32_t kCols = 11;

Variant MakeCatalogue() {
  static const char* const kNames[] = {"Молоко пастеризованное 3,2% 930 мл", "Хлеб \"Бородинский\" нарезка 400 г",
                                       "Сыр Российский 50% весовой", "Вода питьевая негазированная 1,5 л",
                                       "Шоколад молочный с орехами & изюмом 90 г"};
  static const char* const kUnits[] = {"шт", "кг", "л", "уп"};
  Variant items = Variant::Array2(kRows, kCols);
  for (uint32_t row = 0; row < kRows; ++row) {
    const int32_t i = static_cast<int32_t>(row);
    items.Put(i, 0, std::to_string(4600000000000ULL + row * 7919ULL));
    items.Put(i, 1, std::string(kNames[row % 5]) + ", производитель Россия, арт. " + std::to_string(row));
    items.Put(i, 2, kUnits[row % 4]);
    items.Put(i, 3, row % 3 != 0 ? std::string("Поставщик: ООО \"Ромашка\", договор № ") + std::to_string(row) : "");
    items.Put(i, 4, row % 2 == 0 ? "SER-" + std::to_string(row) : "");
    items.Put(i, 5, row % 2 == 0 ? "Высший сорт" : "Первый сорт");
    items.Put(i, 6, Variant::Currency(static_cast<int64_t>(row % 100000) * 125 + 9900));
    items.Put(i, 7, row % 4 == 0 ? 0.0 : static_cast<double>(row % 1000) / 8.0);
    items.Put(i, 8, row % 10 == 0);
    items.Put(i, 9, row % 4 == 1);
    items.Put(i, 10, row % 4 == 1);
  }
  return Variant::ArrayOf({items});
}

struct Fixture {
  Variant catalogue = MakeCatalogue();
  std::string text = dct::TXMLEncoder().Encode(catalogue);
  // The text cut before every "<elm", so that the baseline appends exactly the bytes of Encode.
  std::vector<std::string_view> pieces;
  Fixture() {
    std::size_t start = 0;
    for (std::size_t at = text.find("<elm"); at != std::string::npos; at = text.find("<elm", at + 1)) {
      pieces.push_back(std::string_view(text).substr(start, at - start));
      start = at;
    }
    pieces.push_back(std::string_view(text).substr(start));
  }
};

const Fixture& Data() {
  static const Fixture fixture;
  return fixture;
}

void Report(benchmark::State& state, int64_t peak_growth) {
  const double size = static_cast<double>(Data().text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["text_MB"] = size / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak_growth) / 1e6;
  state.counters["peak_x_output"] = static_cast<double>(peak_growth) / size;
}

void BM_Encode(benchmark::State& state) {
  const Fixture& data = Data();
  const dct::TXMLEncoder codec;
  int64_t peak_growth = 0;
  for (auto _ : state) {
    const int64_t before = ResetPeak();
    std::string text = codec.Encode(data.catalogue);
    peak_growth = std::max(peak_growth, g_peak.load() - before);
    benchmark::DoNotOptimize(text.data());
  }
  Report(state, peak_growth);
}

void BM_EncodeBaselineAppendLoop(benchmark::State& state) {
  const Fixture& data = Data();
  int64_t peak_growth = 0;
  for (auto _ : state) {
    const int64_t before = ResetPeak();
    std::string text;
    for (std::string_view piece : data.pieces) text.append(piece);
    peak_growth = std::max(peak_growth, g_peak.load() - before);
    benchmark::DoNotOptimize(text.data());
  }
  Report(state, peak_growth);
}

// The other way to write the text: build a pugixml tree of the value and serialise it (only the kinds of the
// catalogue). Measured to choose the writer; not used by the driver.
void AppendToTree(pugi::xml_node parent, const Variant& v) {
  pugi::xml_node elm = parent.append_child("elm");
  switch (v.Type()) {
    case VT_BSTR:
      elm.append_attribute("t") = "S";
      elm.text() = v.ToString().c_str();
      return;
    case VT_BOOL:
      elm.append_attribute("t") = "B";
      elm.text() = v.ToBool() ? "True" : "False";
      return;
    case VT_CY:
    case VT_R8:
      elm.append_attribute("t") = "N";
      elm.text() = dct::FormatGeneral(v.ToDouble()).c_str();
      return;
    default:
      break;
  }
  elm.append_attribute("t") = "A";
  elm.append_attribute("r") = v.Count(1);
  elm.append_attribute("c") = v.Dims() == 2 ? v.Count(2) : 0u;
  for (int32_t i = 0; i < static_cast<int32_t>(v.Count(1)); ++i) {
    for (int32_t j = 0; j < static_cast<int32_t>(v.Count(2)); ++j) AppendToTree(elm, v.At(i, j));
  }
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

void BM_EncodeWithPugixmlTree(benchmark::State& state) {
  const Fixture& data = Data();
  int64_t peak_growth = 0;
  for (auto _ : state) {
    const int64_t before = ResetPeak();
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = document.append_child("sa");
    AppendToTree(root, data.catalogue.At(0));
    StringWriter writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    peak_growth = std::max(peak_growth, g_peak.load() - before);
    benchmark::DoNotOptimize(writer.text.data());
  }
  Report(state, peak_growth);
}

void BM_Decode(benchmark::State& state) {
  const Fixture& data = Data();
  const dct::TXMLEncoder codec;
  int64_t peak_growth = 0;
  for (auto _ : state) {
    const int64_t before = ResetPeak();
    Variant value = codec.Decode(data.text);
    peak_growth = std::max(peak_growth, g_peak.load() - before);
    benchmark::DoNotOptimize(value.RawPtr());
    state.PauseTiming();  // freeing the result is its owner's work
    value = Variant();
    state.ResumeTiming();
  }
  Report(state, peak_growth);
}

// pugixml alone: parse the text and visit every node, reading each element's attributes and text.
void BM_DecodeBaselinePugixml(benchmark::State& state) {
  const Fixture& data = Data();
  int64_t peak_growth = 0;
  for (auto _ : state) {
    const int64_t before = ResetPeak();
    pugi::xml_document document;
    if (!document.load_buffer(data.text.data(), data.text.size())) state.SkipWithError("parse failed");
    std::size_t touched = 0;
    std::vector<pugi::xml_node> stack{document.document_element()};
    while (!stack.empty()) {
      const pugi::xml_node node = stack.back();
      stack.pop_back();
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) touched += a.value()[0];
      for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
          stack.push_back(child);
        } else {
          touched += child.value()[0];
        }
      }
    }
    peak_growth = std::max(peak_growth, g_peak.load() - before);
    benchmark::DoNotOptimize(touched);
  }
  Report(state, peak_growth);
}

const bool g_pugixml_counted = [] {
  pugi::set_memory_management_functions(CountedMalloc, CountedFree);
  return true;
}();

}  // namespace

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncodeBaselineAppendLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncodeWithPugixmlTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeBaselinePugixml)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
