#include "buffer/data_buffer.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <cmath>
#include <limits>

#include "device/result_codes.h"
#include "platform/shell_folders.h"

namespace dct {
namespace {

constexpr const char* kBufferFolder = "dct_lomarmobile/DataBuffer";

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS items (barcode TEXT PRIMARY KEY, name TEXT, unit TEXT, additionaldata TEXT, "
    "series TEXT, quality TEXT, price INTEGER, quantity INTEGER, useserialnum INTEGER, useweight INTEGER, "
    "usefractvalue INTEGER)",
    "CREATE TABLE IF NOT EXISTS docheaders (id TEXT PRIMARY KEY, docsource INTEGER, doctype INTEGER, "
    "description TEXT)",
    "CREATE TABLE IF NOT EXISTS doctables (docid TEXT NOT NULL, barcode TEXT NOT NULL, quantity INTEGER, "
    "serialnum TEXT NOT NULL, FOREIGN KEY(docid) REFERENCES docheaders(id), PRIMARY KEY (docid, barcode, "
    "serialnum))",
    "CREATE INDEX IF NOT EXISTS docid on doctables (docid)",
    "VACUUM",
};

constexpr const char* kInsertItem =
    "INSERT OR REPLACE INTO items (barcode, name, unit, additionaldata, series, quality, price, quantity, "
    "useserialnum, useweight, usefractvalue) VALUES (:barcode, :name, :unit, :additionaldata, :series, :quality, "
    ":price,  :quantity, :useserialnum, :useweight, :usefractvalue)";
constexpr const char* kInsertHeader =
    "INSERT OR REPLACE INTO docheaders (id, docsource, doctype, description) VALUES (:id, :docsource, :doctype, "
    ":description)";
constexpr const char* kInsertRow =
    "INSERT OR REPLACE INTO doctables (docid, barcode, quantity, serialnum) VALUES (:docid, :barcode, :quantity, "
    ":serialnum)";

// "?, ?, ?" for a list of n IDs, which are then bound one by one: an ID is only ever a value.
std::string Placeholders(const SqliteDatabase& db, size_t n) {
  if (n > static_cast<size_t>(db.MaxParameters())) {
    throw Error("Too many document IDs in one request: " + std::to_string(n) + " (at most " +
                std::to_string(db.MaxParameters()) + ")");
  }
  std::string list;
  list.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) list += i == 0 ? "?" : ", ?";
  return list;
}

void BindAll(SqliteStatement& stmt, const TStringArray& values) {
  for (size_t i = 0; i < values.size(); ++i) stmt.Bind(static_cast<int>(i + 1), values[i]);
}

bool IsPlainFileName(const std::string& id) {
  return id.find('/') == std::string::npos && id.find('\0') == std::string::npos && id != "." && id != "..";
}

void OpenFileToAllUsers(const std::string& file) noexcept {
  struct stat info {};
  constexpr mode_t kReadWriteAll = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & kReadWriteAll) == kReadWriteAll) return;
  chmod(file.c_str(), (info.st_mode & 07777) | kReadWriteAll);
}

// Column positions of a "SELECT *" over the items table.
struct ItemColumns {
  explicit ItemColumns(const SqliteStatement& s)
      : barcode(s.ColumnIndex("barcode")), name(s.ColumnIndex("name")), unit(s.ColumnIndex("unit")),
        additionaldata(s.ColumnIndex("additionaldata")), series(s.ColumnIndex("series")),
        quality(s.ColumnIndex("quality")), price(s.ColumnIndex("price")), quantity(s.ColumnIndex("quantity")),
        useserialnum(s.ColumnIndex("useserialnum")), useweight(s.ColumnIndex("useweight")),
        usefractvalue(s.ColumnIndex("usefractvalue")) {}

  // Every field but the barcode.
  void Read(const SqliteStatement& s, TItemRec& item) const {
    item.Name = s.TextView(name);
    item.UnitName = s.TextView(unit);
    item.AdditioanalData = s.TextView(additionaldata);
    item.Series = s.TextView(series);
    item.Quality = s.TextView(quality);
    item.Price = HundredthsToPrice(s.Int64(price));
    item.Quantity = ThousandthsToQuantity(s.Int64(quantity));
    item.UseSerialNum = s.Int64(useserialnum) != 0;
    item.UseWeight = s.Int64(useweight) != 0;
    item.UseFractValue = s.Int64(usefractvalue) != 0;
  }

  int barcode, name, unit, additionaldata, series, quality, price, quantity, useserialnum, useweight,
      usefractvalue;
};

}  // namespace

int64_t QuantityToThousandths(double quantity) {
  if (!std::isfinite(quantity)) throw Error("Quantity is not a finite number");
  // The shortest decimal text that reads back as this double: what was typed, for typed quantities.
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, quantity, std::chars_format::fixed);
  if (ec != std::errc()) throw Error("Quantity cannot be formatted");
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  constexpr int64_t kMaxWhole = std::numeric_limits<int64_t>::max() / 1000 - 1;
  int64_t whole = 0;
  for (; p < end && *p != '.'; ++p) {
    whole = whole * 10 + (*p - '0');
    if (whole > kMaxWhole) throw Error("Quantity " + std::string(text, end) + " is out of range");
  }
  int64_t fraction = 0;
  int digits = 0;
  if (p < end && *p == '.') {
    for (++p; p < end && digits < 3; ++p, ++digits) fraction = fraction * 10 + (*p - '0');
  }
  for (; digits < 3; ++digits) fraction *= 10;
  const int64_t value = whole * 1000 + fraction;
  return negative ? -value : value;
}

int64_t PriceToHundredths(int64_t currency) noexcept { return currency / 100; }

double ThousandthsToQuantity(int64_t thousandths) noexcept { return static_cast<double>(thousandths) / 1000.0; }

int64_t HundredthsToPrice(int64_t hundredths) {
  int64_t currency = 0;
  if (__builtin_mul_overflow(hundredths, int64_t{100}, &currency)) {
    throw Error("Stored price " + std::to_string(hundredths) + " is out of range");
  }
  return currency;
}

TDataBuffer::TDataBuffer() : TDataBuffer(CommonAppDataFolder(kBufferFolder)) {}

TDataBuffer::TDataBuffer(std::string folder) : FDBPath(std::move(folder)) {
  if (FDBPath.empty() || FDBPath.back() != '/') FDBPath += '/';
  std::error_code ec;
  std::filesystem::create_directories(FDBPath, ec);
  OpenFolderToAllUsers(FDBPath);
}

template <typename F>
int32_t TDataBuffer::Guarded(F&& operation) noexcept {
  try {
    return operation();
  } catch (const std::exception& e) {
    FResultDescription = e.what();
  } catch (...) {
    FResultDescription = "Unknown failure in the data buffer";
  }
  return kResultUnknownError;
}

int32_t TDataBuffer::Enable() {
  FBase.Close();
  return Guarded([&]() -> int32_t {
    if (!IsPlainFileName(FDBID)) {
      throw Error("Недопустимый идентификатор терминала \"" + FDBID +
                  "\": он не может быть именем файла в папке буфера");
    }
    std::error_code ec;
    std::filesystem::create_directories(FDBPath, ec);
    const std::string file = DatabaseFile();
    FBase.Open(file);
    try {
      for (const char* statement : kSchema) FBase.Execute(statement);
    } catch (...) {
      FBase.Close();
      throw;
    }
    OpenFileToAllUsers(file);
    return kResultOk;
  });
}

int32_t TDataBuffer::SaveItems(const TItemsArray& items) {
  return Guarded([&]() -> int32_t {
    SqliteStatement stmt = FBase.Prepare(kInsertItem);
    const int barcode = stmt.ParameterIndex(":barcode"), name = stmt.ParameterIndex(":name"),
              unit = stmt.ParameterIndex(":unit"), additionaldata = stmt.ParameterIndex(":additionaldata"),
              series = stmt.ParameterIndex(":series"), quality = stmt.ParameterIndex(":quality"),
              price = stmt.ParameterIndex(":price"), quantity = stmt.ParameterIndex(":quantity"),
              useserialnum = stmt.ParameterIndex(":useserialnum"), useweight = stmt.ParameterIndex(":useweight"),
              usefractvalue = stmt.ParameterIndex(":usefractvalue");
    SqliteTransaction transaction(FBase);
    std::string failure;
    try {
      for (const TItemRec& item : items) {
        stmt.ClearBindings();
        stmt.Bind(barcode, item.Barcode);
        stmt.Bind(name, item.Name);
        stmt.Bind(unit, item.UnitName);
        stmt.Bind(additionaldata, item.AdditioanalData);
        stmt.Bind(series, item.Series);
        stmt.Bind(quality, item.Quality);
        stmt.Bind(price, PriceToHundredths(item.Price));
        stmt.Bind(quantity, QuantityToThousandths(item.Quantity));
        stmt.Bind(useserialnum, int64_t{item.UseSerialNum ? 1 : 0});
        stmt.Bind(useweight, int64_t{item.UseWeight ? 1 : 0});
        stmt.Bind(usefractvalue, int64_t{item.UseFractValue ? 1 : 0});
        stmt.Execute();
      }
    } catch (const std::exception& e) {
      failure = e.what();  // the items written so far are kept
    }
    transaction.Commit();
    if (!failure.empty()) throw Error(failure);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadItems(TItemsArray& items) {
  items.clear();
  return Guarded([&]() -> int32_t {
    SqliteTransaction transaction(FBase);
    const int64_t count = FBase.QueryInt64("SELECT count(*) FROM items");
    if (count == 0) {
      transaction.Commit();
      return kResultItemNotFound;
    }
    SqliteStatement stmt = FBase.Prepare("SELECT * FROM items ORDER BY rowid");
    const ItemColumns columns(stmt);
    items.reserve(static_cast<size_t>(count));
    while (stmt.Step()) {
      TItemRec& item = items.emplace_back();
      item.Barcode = stmt.TextView(columns.barcode);
      columns.Read(stmt, item);
    }
    transaction.Commit();
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadItem(const std::string& barcode, TItemRec& item) {
  item = TItemRec{};
  return Guarded([&]() -> int32_t {
    SqliteStatement stmt = FBase.Prepare("SELECT * FROM items WHERE barcode = ?");
    stmt.Bind(1, barcode);
    if (!stmt.Step()) return kResultItemNotFound;
    TItemRec found;
    found.Barcode = barcode;
    ItemColumns(stmt).Read(stmt, found);
    item = std::move(found);
    return kResultOk;
  });
}

int32_t TDataBuffer::ClearItems() {
  return Guarded([&]() -> int32_t {
    FBase.Execute("DELETE FROM items");
    FBase.Execute("VACUUM");
    return kResultOk;
  });
}

int32_t TDataBuffer::SaveDoc(const TDocument& doc) {
  return Guarded([&]() -> int32_t {
    SqliteStatement header = FBase.Prepare(kInsertHeader);
    header.Bind(":id", doc.DocumentID);
    header.Bind(":docsource", int64_t{doc.Source});
    header.Bind(":doctype", int64_t{doc.DocumentType});
    header.Bind(":description", doc.Description);
    SqliteStatement row = FBase.Prepare(kInsertRow);
    const int docid = row.ParameterIndex(":docid"), barcode = row.ParameterIndex(":barcode"),
              quantity = row.ParameterIndex(":quantity"), serialnum = row.ParameterIndex(":serialnum");
    SqliteTransaction transaction(FBase);
    std::string failure;
    try {
      header.Execute();
      for (const TDocRow& r : doc.Rows) {
        row.ClearBindings();
        row.Bind(docid, doc.DocumentID);
        row.Bind(barcode, r.Barcode);
        row.Bind(quantity, QuantityToThousandths(r.Quantity));
        row.Bind(serialnum, r.SerialNum);
        row.Execute();
      }
      // Inside the transaction, so a document is never seen, nor left by a crash, with zero rows.
      SqliteStatement zero = FBase.Prepare("DELETE FROM doctables WHERE (docid = ?) and (quantity = 0)");
      zero.Bind(1, doc.DocumentID);
      zero.Execute();
    } catch (const std::exception& e) {
      failure = e.what();  // what was written so far is kept
    }
    transaction.Commit();
    if (!failure.empty()) throw Error(failure);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadDoc(const TStringArray& doc_ids, TDocument& doc) {
  doc = TDocument{};
  return Guarded([&]() -> int32_t {
    if (doc_ids.empty()) return kResultDocumentNotFound;
    const std::string list = Placeholders(FBase, doc_ids.size());
    SqliteTransaction transaction(FBase);
    SqliteStatement headers = FBase.Prepare("SELECT * FROM docheaders WHERE id IN (" + list + ") ORDER BY id");
    BindAll(headers, doc_ids);
    if (!headers.Step()) {
      transaction.Commit();
      return kResultDocumentNotFound;
    }
    TDocument result;
    result.DocumentType = static_cast<uint8_t>(headers.Int64("doctype"));
    result.Source = static_cast<uint8_t>(headers.Int64("docsource"));
    result.Description = headers.Text("description");

    SqliteStatement count = FBase.Prepare("SELECT count(*) FROM doctables WHERE docid IN (" + list + ")");
    BindAll(count, doc_ids);
    if (count.Step()) result.Rows.reserve(static_cast<size_t>(count.Int64(0)));
    SqliteStatement rows =
        FBase.Prepare("SELECT * FROM doctables WHERE docid IN (" + list + ") ORDER BY docid, rowid");
    BindAll(rows, doc_ids);
    const int barcode = rows.ColumnIndex("barcode"), quantity = rows.ColumnIndex("quantity"),
              serialnum = rows.ColumnIndex("serialnum");
    while (rows.Step()) {
      result.Rows.push_back(
          TDocRow{rows.Text(barcode), ThousandthsToQuantity(rows.Int64(quantity)), rows.Text(serialnum)});
    }
    transaction.Commit();
    doc = std::move(result);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadDocs(int32_t doc_source, TDocuments& docs) {
  docs.clear();
  return Guarded([&]() -> int32_t {
    SqliteTransaction transaction(FBase);
    SqliteStatement count = FBase.Prepare("SELECT count(*) FROM docheaders WHERE docsource = ?");
    count.Bind(1, int64_t{doc_source});
    const int64_t headers = count.Step() ? count.Int64(0) : 0;
    if (headers == 0) {
      transaction.Commit();
      return kResultOk;
    }
    // Headers without rows are listed too, with no rows.
    SqliteStatement stmt = FBase.Prepare(
        "SELECT docheaders.id AS id, docheaders.doctype AS doctype, docheaders.description AS description, "
        "doctables.barcode AS barcode, doctables.quantity AS quantity, doctables.serialnum AS serialnum "
        "FROM docheaders LEFT JOIN doctables ON  doctables.docid = docheaders.id "
        "WHERE docheaders.docsource = ? ORDER BY docheaders.id, doctables.rowid");
    stmt.Bind(1, int64_t{doc_source});
    const int id = stmt.ColumnIndex("id"), doctype = stmt.ColumnIndex("doctype"),
              description = stmt.ColumnIndex("description"), barcode = stmt.ColumnIndex("barcode"),
              quantity = stmt.ColumnIndex("quantity"), serialnum = stmt.ColumnIndex("serialnum");
    TDocuments result;
    result.reserve(static_cast<size_t>(headers));
    while (stmt.Step()) {
      if (result.empty() || result.back().DocumentID != stmt.TextView(id)) {
        TDocument& doc = result.emplace_back();
        doc.DocumentID = stmt.TextView(id);
        doc.DocumentType = static_cast<uint8_t>(stmt.Int64(doctype));
        doc.Description = stmt.TextView(description);
      }
      if (!stmt.IsNull(barcode)) {
        result.back().Rows.push_back(
            TDocRow{stmt.Text(barcode), ThousandthsToQuantity(stmt.Int64(quantity)), stmt.Text(serialnum)});
      }
    }
    transaction.Commit();
    docs = std::move(result);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadDocsHeaders(int32_t doc_source, TDocuments& docs) {
  docs.clear();
  return Guarded([&]() -> int32_t {
    SqliteTransaction transaction(FBase);
    SqliteStatement count = FBase.Prepare("SELECT count(*) FROM docheaders WHERE docsource = ?");
    count.Bind(1, int64_t{doc_source});
    const int64_t headers = count.Step() ? count.Int64(0) : 0;
    if (headers == 0) {
      transaction.Commit();
      return kResultNoDocuments;
    }
    SqliteStatement stmt = FBase.Prepare("SELECT * FROM docheaders WHERE docsource = ? ORDER BY id");
    stmt.Bind(1, int64_t{doc_source});
    const int id = stmt.ColumnIndex("id"), doctype = stmt.ColumnIndex("doctype"),
              description = stmt.ColumnIndex("description");
    TDocuments result;
    result.reserve(static_cast<size_t>(headers));
    while (stmt.Step()) {
      TDocument& doc = result.emplace_back();
      doc.DocumentID = stmt.TextView(id);
      doc.DocumentType = static_cast<uint8_t>(stmt.Int64(doctype));
      doc.Description = stmt.TextView(description);
    }
    transaction.Commit();
    docs = std::move(result);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadDocRow(const std::string& document_id, const std::string& barcode,
                                const std::string& serial_num, TDocRow& row) {
  row = TDocRow{};
  return Guarded([&]() -> int32_t {
    SqliteStatement stmt = FBase.Prepare(
        "SELECT * FROM doctables WHERE (docid = :docid) and (barcode = :barcode) and (serialnum = :serialnum)");
    stmt.Bind(":docid", document_id);
    stmt.Bind(":barcode", barcode);
    stmt.Bind(":serialnum", serial_num);
    if (!stmt.Step()) return kResultItemNotFound;
    row = TDocRow{barcode, ThousandthsToQuantity(stmt.Int64("quantity")), serial_num};
    return kResultOk;
  });
}

int32_t TDataBuffer::DeleteDoc(const TStringArray& doc_ids) {
  return Guarded([&]() -> int32_t {
    if (doc_ids.empty()) return kResultOk;
    const std::string list = Placeholders(FBase, doc_ids.size());
    SqliteTransaction transaction(FBase);
    SqliteStatement rows = FBase.Prepare("DELETE FROM doctables WHERE docid IN (" + list + ")");
    BindAll(rows, doc_ids);
    rows.Execute();
    SqliteStatement headers = FBase.Prepare("DELETE FROM docheaders WHERE id IN (" + list + ")");
    BindAll(headers, doc_ids);
    headers.Execute();
    transaction.Commit();
    return kResultOk;
  });
}

int32_t TDataBuffer::ClearDocs() {
  return Guarded([&]() -> int32_t {
    SqliteTransaction transaction(FBase);
    FBase.Execute("DELETE FROM doctables");
    FBase.Execute("DELETE FROM docheaders");
    transaction.Commit();
    FBase.Execute("VACUUM");
    return kResultOk;
  });
}

}  // namespace dct
