// Data buffer throughput: SaveItems/ReadItems over a catalogue of 100,000 items and SaveDoc/ReadDoc over one
// document of 10,000 rows, each beside the same work done with raw engine calls (one prepared statement,
// one transaction) in the same run. Prints rows per second and the ratio of each operation to its baseline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "buffer/data_buffer.h"
#include "buffer/sqlite_library.h"
#include "device/result_codes.h"

namespace dct {
namespace {

// Both counts are also the rows credited per iteration, so items_per_second reads as rows per
// second.
constexpr int kItems = 100'000;
constexpr int kRows = 10'000;

// Created on first use and kept for the whole run. The trailing slash lets callers append a file
// name directly, as Raw does with raw.db. Throws if the folder cannot be made.
const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "dct_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern + "/";
  }();
  return folder;
}

// Built once and shared by every item benchmark. Barcodes run from 4600000000000 to 4600000099999,
// Series cycles through the texts 0 to 96, and every third item uses serial numbers.
const TItemsArray& Items() {
  static const TItemsArray items = [] {
    TItemsArray result(kItems);
    for (int i = 0; i < kItems; ++i) {
      TItemRec& item = result[i];
      item.Barcode = std::to_string(4600000000000 + i);
      item.Name = "Товар номер ";
      item.Name += std::to_string(i);
      item.UnitName = "шт";
      item.AdditioanalData = "доп. данные";
      item.Series = std::to_string(i % 97);
      item.Quality.assign(1, '1');
      item.Price = 1234500 + i;
      item.Quantity = 1.5;
      item.UseSerialNum = i % 3 == 0;
      item.UseFractValue = true;
    }
    return result;
  }();
  return items;
}

// One document whose rows all have quantity 2.25. Rows whose index divides by 5 (0, 5, 10, ...)
// carry serial SN, and the rest carry an empty one.
const TDocument& Document() {
  static const TDocument doc = [] {
    TDocument d{"DOC-1", 0, 1, "Инвентаризация", {}};
    for (int i = 0; i < kRows; ++i) d.Rows.push_back({std::to_string(4600000000000 + i), 2.25, i % 5 ? "" : "SN"});
    return d;
  }();
  return doc;
}

// The buffer is constructed and enabled once, on the first call; if enabling fails, the exception
// carries its result description.
TDataBuffer& Buffer() {
  static TDataBuffer* buffer = [] {
    static TDataBuffer b(Folder());
    b.SetDBID("driver");
    if (b.Enable() != kResultOk) throw std::runtime_error(b.ResultDescription());
    return &b;
  }();
  return *buffer;
}

// A connection of raw engine calls on a database of the same schema.
struct Raw {
  Raw() {
    const std::string file = Folder() + "raw.db";
    // A second buffer with id raw is enabled only to create the tables and is then disabled again,
    // so both sides of each comparison work on the same schema.
    TDataBuffer schema(Folder());  // creates the same tables
    schema.SetDBID("raw");
    if (schema.Enable() != kResultOk) throw std::runtime_error(schema.ResultDescription());
    schema.Disable();
    api = &SqliteLibrary::Require();
    // Opened without SQLITE_OPEN_CREATE, so the file must already exist from the schema step
    // above.
    api->open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~Raw() { api->close_v2(db); }
  void Exec(const char* sql) {
    if (api->exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(api->errmsg(db));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (api->prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(api->errmsg(db));
    return stmt;
  }
  void Text(sqlite3_stmt* s, int i, const std::string& t) {
    // SQLITE_STATIC makes SQLite use the text without copying it, so the string must stay alive
    // and unchanged until the statement is stepped; callers bind members of the static Items() and
    // Document() data.
    api->bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
  }
  // Takes the length from column_bytes rather than from the terminator; a NULL column gives an
  // empty string.
  std::string Column(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(api->column_text(s, i));
    return p != nullptr ? std::string(p, static_cast<size_t>(api->column_bytes(s, i))) : std::string();
  }

  const SqliteApi* api = nullptr;
  sqlite3* db = nullptr;
};

Raw& RawDb() {
  static Raw raw;
  return raw;
}

// The baseline for SaveItems prepares one statement once and inserts every row inside a single
// transaction. It resets the statement after each step so the next row's bindings replace the
// last.
void RawSaveItems(Raw& r) {
  sqlite3_stmt* s = r.Prepare(
      "INSERT OR REPLACE INTO items (barcode, name, unit, additionaldata, series, quality, price, quantity, "
      "useserialnum, useweight, usefractvalue) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  r.Exec("BEGIN TRANSACTION");
  for (const TItemRec& item : Items()) {
    r.Text(s, 1, item.Barcode);
    r.Text(s, 2, item.Name);
    r.Text(s, 3, item.UnitName);
    r.Text(s, 4, item.AdditioanalData);
    r.Text(s, 5, item.Series);
    r.Text(s, 6, item.Quality);
    // Price is stored in hundredths and quantity in thousandths: item 0 has price 1234500, stored
    // as 12345, and quantity 1.5, stored as 1500.
    r.api->bind_int64(s, 7, item.Price / 100);
    r.api->bind_int64(s, 8, static_cast<int64_t>(item.Quantity * 1000));
    r.api->bind_int64(s, 9, item.UseSerialNum);
    r.api->bind_int64(s, 10, item.UseWeight);
    r.api->bind_int64(s, 11, item.UseFractValue);
    if (r.api->step(s) != SQLITE_DONE) throw std::runtime_error(r.api->errmsg(r.db));
    r.api->reset(s);
  }
  r.Exec("COMMIT");
  r.api->finalize(s);
}

void BM_SaveItems(benchmark::State& state) {
  for (auto _ : state) {
    // Emptying the table is left out of the measured time.
    state.PauseTiming();
    Buffer().ClearItems();
    state.ResumeTiming();
    if (Buffer().SaveItems(Items()) != kResultOk) state.SkipWithError(Buffer().ResultDescription().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_SaveItems_Raw(benchmark::State& state) {
  Raw& r = RawDb();
  for (auto _ : state) {
    state.PauseTiming();
    // Runs VACUUM as well, untimed, so each round starts from a compacted file.
    r.Exec("DELETE FROM items; VACUUM");
    state.ResumeTiming();
    RawSaveItems(r);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The catalogue is saved once before timing; every round then reads all of it into the same
// vector.
void BM_ReadItems(benchmark::State& state) {
  Buffer().ClearItems();
  Buffer().SaveItems(Items());
  TItemsArray items;
  for (auto _ : state) {
    if (Buffer().ReadItems(items) != kResultOk) state.SkipWithError(Buffer().ResultDescription().c_str());
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ReadItems_Raw(benchmark::State& state) {
  Raw& r = RawDb();
  r.Exec("DELETE FROM items");
  RawSaveItems(r);
  for (auto _ : state) {
    TItemsArray items;
    r.Exec("BEGIN TRANSACTION");
    // SELECT * relies on the table's column order matching the INSERT list of RawSaveItems, from
    // barcode at 0 through usefractvalue at 10. Each round fills a fresh vector reserved for the
    // full catalogue.
    sqlite3_stmt* s = r.Prepare("SELECT * FROM items");
    items.reserve(kItems);
    while (r.api->step(s) == SQLITE_ROW) {
      TItemRec& item = items.emplace_back();
      item.Barcode = r.Column(s, 0);
      item.Name = r.Column(s, 1);
      item.UnitName = r.Column(s, 2);
      item.AdditioanalData = r.Column(s, 3);
      item.Series = r.Column(s, 4);
      item.Quality = r.Column(s, 5);
      // The inverse scaling turns 12345 back into 1234500 and 1500 back into 1.5.
      item.Price = r.api->column_int64(s, 6) * 100;
      item.Quantity = static_cast<double>(r.api->column_int64(s, 7)) / 1000;
      item.UseSerialNum = r.api->column_int64(s, 8) != 0;
      item.UseWeight = r.api->column_int64(s, 9) != 0;
      item.UseFractValue = r.api->column_int64(s, 10) != 0;
    }
    r.api->finalize(s);
    r.Exec("COMMIT");
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The SaveDoc baseline writes the header and all 10,000 rows in one transaction; quantity 2.25 is
// stored as 2250.
void RawSaveDoc(Raw& r) {
  const TDocument& doc = Document();
  sqlite3_stmt* h = r.Prepare("INSERT OR REPLACE INTO docheaders (id, docsource, doctype, description) VALUES (?, ?, ?, ?)");
  sqlite3_stmt* s = r.Prepare("INSERT OR REPLACE INTO doctables (docid, barcode, quantity, serialnum) VALUES (?, ?, ?, ?)");
  r.Exec("BEGIN TRANSACTION");
  r.Text(h, 1, doc.DocumentID);
  r.api->bind_int64(h, 2, doc.Source);
  r.api->bind_int64(h, 3, doc.DocumentType);
  r.Text(h, 4, doc.Description);
  r.api->step(h);
  for (const TDocRow& row : doc.Rows) {
    r.Text(s, 1, doc.DocumentID);
    r.Text(s, 2, row.Barcode);
    r.api->bind_int64(s, 3, static_cast<int64_t>(row.Quantity * 1000));
    r.Text(s, 4, row.SerialNum);
    if (r.api->step(s) != SQLITE_DONE) throw std::runtime_error(r.api->errmsg(r.db));
    r.api->reset(s);
  }
  r.Exec("COMMIT");
  r.api->finalize(h);
  r.api->finalize(s);
}

void BM_SaveDoc(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Buffer().DeleteDoc({Document().DocumentID});
    state.ResumeTiming();
    if (Buffer().SaveDoc(Document()) != kResultOk) state.SkipWithError(Buffer().ResultDescription().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SaveDoc_Raw(benchmark::State& state) {
  Raw& r = RawDb();
  for (auto _ : state) {
    state.PauseTiming();
    r.Exec("DELETE FROM doctables; DELETE FROM docheaders");
    state.ResumeTiming();
    RawSaveDoc(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ReadDoc(benchmark::State& state) {
  // The document is replaced once before timing, so each round reads the same 10,000 rows.
  Buffer().DeleteDoc({Document().DocumentID});
  Buffer().SaveDoc(Document());
  TDocument doc;
  for (auto _ : state) {
    if (Buffer().ReadDoc({Document().DocumentID}, doc) != kResultOk) {
      state.SkipWithError(Buffer().ResultDescription().c_str());
    }
    benchmark::DoNotOptimize(doc.Rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ReadDoc_Raw(benchmark::State& state) {
  Raw& r = RawDb();
  r.Exec("DELETE FROM doctables; DELETE FROM docheaders");
  RawSaveDoc(r);
  for (auto _ : state) {
    TDocument doc;
    r.Exec("BEGIN TRANSACTION");
    // Column indices follow the INSERT order. In the header, doctype is at 2 and description at 3.
    // In the rows, barcode, quantity and serial number are at 1, 2 and 3, with the document id at
    // 0, and quantity 2250 reads back as 2.25.
    sqlite3_stmt* h = r.Prepare("SELECT * FROM docheaders WHERE id = ?");
    r.Text(h, 1, Document().DocumentID);
    if (r.api->step(h) == SQLITE_ROW) {
      doc.DocumentType = static_cast<uint8_t>(r.api->column_int64(h, 2));
      doc.Description = r.Column(h, 3);
    }
    r.api->finalize(h);
    sqlite3_stmt* s = r.Prepare("SELECT * FROM doctables WHERE docid = ?");
    r.Text(s, 1, Document().DocumentID);
    doc.Rows.reserve(kRows);
    while (r.api->step(s) == SQLITE_ROW) {
      doc.Rows.push_back({r.Column(s, 1), static_cast<double>(r.api->column_int64(s, 2)) / 1000, r.Column(s, 3)});
    }
    r.api->finalize(s);
    r.Exec("COMMIT");
    benchmark::DoNotOptimize(doc.Rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Each raw baseline is registered just before its operation. Fixed iteration counts and wall-clock
// time mean that time spent waiting on disk counts.
BENCHMARK(BM_SaveItems_Raw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SaveItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadItems_Raw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ReadItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SaveDoc_Raw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SaveDoc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ReadDoc_Raw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_ReadDoc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The console report, followed by each operation's rate as a ratio of its raw baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each run's items_per_second under its full benchmark name, such as
  // BM_SaveItems/iterations:5/real_time, before printing the usual console lines.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %14s %14s %8s\n", "operation", "rows/s", "raw rows/s", "ratio");
    for (const auto& [name, rate] : rates_) {
      if (name.find("_Raw") != std::string::npos) continue;
      // The name up to the first slash, such as BM_SaveItems, is matched against every entry
      // starting with BM_SaveItems_Raw. The printed label drops the BM_ prefix to give SaveItems,
      // and a ratio below 1 means slower than raw.
      const std::string base = name.substr(0, name.find('/'));
      for (const auto& [raw_name, raw_rate] : rates_) {
        if (raw_name.rfind(base + "_Raw", 0) == 0) {
          std::printf("%-14s %14.0f %14.0f %8.2f\n", base.substr(3).c_str(), rate, raw_rate, rate / raw_rate);
        }
      }
    }
  }

 private:
  // Ordered by name, so the table lists ReadDoc, ReadItems, SaveDoc and SaveItems in that order.
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace dct

// Uses the ratio reporter in place of the default console one; command-line flags such as a
// benchmark filter still apply.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  dct::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Deletes both databases once every benchmark has reported. If a filter ran none of them,
  // Folder() creates the folder here only to delete it.
  std::filesystem::remove_all(dct::Folder());
  return 0;
}
