/*
 * Stores a terminal's catalogue of items and its documents in one SQLite database file, with each
 * public method wrapped by Guarded so that a failure becomes kResultUnknownError plus a
 * description instead of an exception. Enable must run first: it opens the file and creates the
 * schema, and every other method works through FBase. Prices and quantities cross the database as
 * integers, in hundredths and thousandths. The free conversion functions turn them to and from the
 * driver's currency and double values. Writes and multi-statement reads each run in one
 * SqliteTransaction. The writer helpers bind prepared statements, and DeleteDocs and Placeholders
 * build IN lists whose values are only ever bound.
 */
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
  // The limit is the database's maximum number of bound parameters, so a longer list is refused
  // before any SQL is prepared.
  if (n > static_cast<size_t>(db.MaxParameters())) {
    throw Error("Too many document IDs in one request: " + std::to_string(n) + " (at most " +
                std::to_string(db.MaxParameters()) + ")");
  }
  std::string list;
  // Each entry adds at most three characters (", ?"). For n = 3 the result is "?, ?, ?".
  list.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) list += i == 0 ? "?" : ", ?";
  return list;
}

void BindAll(SqliteStatement& stmt, const TStringArray& values) {
  // Placeholders are numbered from 1, in the order of the list.
  for (size_t i = 0; i < values.size(); ++i) stmt.Bind(static_cast<int>(i + 1), values[i]);
}

bool IsPlainFileName(const std::string& id) {
  // Only an ID that stays inside one folder passes: no slash, no NUL, and not "." or "..".
  return id.find('/') == std::string::npos && id.find('\0') == std::string::npos && id != "." && id != "..";
}

void OpenFileToAllUsers(const std::string& file) noexcept {
  struct stat info {};
  constexpr mode_t kReadWriteAll = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  // A stat failure or a non-regular file leaves the file untouched, and a chmod failure is ignored
  // as well.
  if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & kReadWriteAll) == kReadWriteAll) return;
  // Masking with 07777 keeps the existing permission, setuid, setgid and sticky bits, and adds
  // read and write for owner, group and others.
  chmod(file.c_str(), (info.st_mode & 07777) | kReadWriteAll);
}

// Column positions of a "SELECT *" over the items table.
struct ItemColumns {
  // Columns are looked up by name once per statement, so Read does not depend on the table's
  // column order.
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
    // The price is stored in hundredths and becomes currency units (value × 10000): 1234 gives
    // 123400, that is 12.34.
    item.Price = HundredthsToPrice(s.Int64(price));
    // The quantity is stored in thousandths: 2500 reads back as 2.5.
    item.Quantity = ThousandthsToQuantity(s.Int64(quantity));
    item.UseSerialNum = s.Int64(useserialnum) != 0;
    item.UseWeight = s.Int64(useweight) != 0;
    item.UseFractValue = s.Int64(usefractvalue) != 0;
  }

  int barcode, name, unit, additionaldata, series, quality, price, quantity, useserialnum, useweight,
      usefractvalue;
};

// Texts as BSTR Variants, decoded through one reused buffer: a single allocation per value. Text that is not
// well-formed UTF-8 takes the general conversion, so every result is exactly Variant(text).
class BstrVariants {
 public:
  Variant Make(std::string_view text) {
    return Decode(text) ? Variant(std::u16string_view(buffer_)) : Variant(text);
  }

 private:
  // False at the first byte that does not start a well-formed sequence (overlong forms, surrogates and code
  // points above U+10FFFF included).
  bool Decode(std::string_view text) {
    // One to three UTF-8 bytes give one UTF-16 unit, and four bytes give two, so the buffer never
    // has to grow.
    buffer_.resize(text.size());  // a sequence never gives more UTF-16 units than it has bytes
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    char16_t* d = buffer_.data();
    const auto tail = [&](std::ptrdiff_t n, unsigned char low, unsigned char high) {
      // The lambda checks n continuation bytes after the lead. The allowed range of the second
      // byte excludes overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF
      // (F4).
      if (end - p <= n || p[1] < low || p[1] > high) return false;
      for (std::ptrdiff_t k = 2; k <= n; ++k)
        if ((p[k] & 0xC0) != 0x80) return false;
      return true;
    };
    while (p < end) {
      const unsigned b = *p;
      if (b < 0x80) {
        *d++ = static_cast<char16_t>(b);
        ++p;
      } else if (b >= 0xC2 && b <= 0xDF && tail(1, 0x80, 0xBF)) {
        *d++ = static_cast<char16_t>(((b & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
      } else if (b >= 0xE0 && b <= 0xEF &&
                 tail(2, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF)) {
        *d++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        p += 3;
      } else if (b >= 0xF0 && b <= 0xF4 &&
                 tail(3, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF)) {
        const char32_t cp = ((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        *d++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        *d++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        p += 4;
      } else {
        // The buffer is left part-filled, and Make then falls back to Variant(text).
        return false;
      }
    }
    // The buffer is shrunk to the units actually written; its capacity stays for the next value.
    buffer_.resize(static_cast<std::size_t>(d - buffer_.data()));
    return true;
  }

  std::u16string buffer_;
};

// The catalogue's insert statement, set up once and rebound for every item; raises on a failing item.
class ItemWriter {
 public:
  explicit ItemWriter(SqliteDatabase& db)
      : stmt_(db.Prepare(kInsertItem)), barcode_(stmt_.ParameterIndex(":barcode")),
        name_(stmt_.ParameterIndex(":name")), unit_(stmt_.ParameterIndex(":unit")),
        additionaldata_(stmt_.ParameterIndex(":additionaldata")), series_(stmt_.ParameterIndex(":series")),
        quality_(stmt_.ParameterIndex(":quality")), price_(stmt_.ParameterIndex(":price")),
        quantity_(stmt_.ParameterIndex(":quantity")), useserialnum_(stmt_.ParameterIndex(":useserialnum")),
        useweight_(stmt_.ParameterIndex(":useweight")), usefractvalue_(stmt_.ParameterIndex(":usefractvalue")) {}

  void Write(const TItemRec& item) {
    // Bindings are cleared first, so no value of the previous item can carry over.
    stmt_.ClearBindings();
    stmt_.Bind(barcode_, item.Barcode);
    stmt_.Bind(name_, item.Name);
    stmt_.Bind(unit_, item.UnitName);
    stmt_.Bind(additionaldata_, item.AdditioanalData);
    stmt_.Bind(series_, item.Series);
    stmt_.Bind(quality_, item.Quality);
    stmt_.Bind(price_, PriceToHundredths(item.Price));
    stmt_.Bind(quantity_, QuantityToThousandths(item.Quantity));
    // The flags are stored as 0 or 1; Read treats any nonzero value as true.
    stmt_.Bind(useserialnum_, int64_t{item.UseSerialNum ? 1 : 0});
    stmt_.Bind(useweight_, int64_t{item.UseWeight ? 1 : 0});
    stmt_.Bind(usefractvalue_, int64_t{item.UseFractValue ? 1 : 0});
    // INSERT OR REPLACE on the barcode primary key overwrites a stored item with the same barcode.
    stmt_.Execute();
  }

 private:
  SqliteStatement stmt_;
  int barcode_, name_, unit_, additionaldata_, series_, quality_, price_, quantity_, useserialnum_, useweight_,
      usefractvalue_;
};

// Writes one document inside the caller's transaction: the header, then every row (a stored row of the same
// barcode and serial number gets the new quantity), then drops the document's zero-quantity rows. Inside the
// transaction, so a document is never seen, nor left by a crash, with zero rows. Raises on a failure.
class DocWriter {
 public:
  // The writer keeps a reference to doc, so it must not outlive the document. The header
  // parameters are bound once here by name, because Write executes the header only once.
  DocWriter(SqliteDatabase& db, const TDocument& doc)
      : db_(db), doc_(doc), header_(db.Prepare(kInsertHeader)), row_(db.Prepare(kInsertRow)),
        docid_(row_.ParameterIndex(":docid")), barcode_(row_.ParameterIndex(":barcode")),
        quantity_(row_.ParameterIndex(":quantity")), serialnum_(row_.ParameterIndex(":serialnum")) {
    header_.Bind(":id", doc.DocumentID);
    header_.Bind(":docsource", int64_t{doc.Source});
    header_.Bind(":doctype", int64_t{doc.DocumentType});
    header_.Bind(":description", doc.Description);
  }

  void Write() {
    header_.Execute();
    for (const TDocRow& r : doc_.Rows) {
      row_.ClearBindings();
      row_.Bind(docid_, doc_.DocumentID);
      row_.Bind(barcode_, r.Barcode);
      row_.Bind(quantity_, QuantityToThousandths(r.Quantity));
      row_.Bind(serialnum_, r.SerialNum);
      row_.Execute();
    }
    // A quantity below 0.001 in size is stored as 0 thousandths, so for example a row of 0.0004 is
    // dropped here.
    SqliteStatement zero = db_.Prepare("DELETE FROM doctables WHERE (docid = ?) and (quantity = 0)");
    zero.Bind(1, doc_.DocumentID);
    zero.Execute();
  }

 private:
  SqliteDatabase& db_;
  const TDocument& doc_;
  SqliteStatement header_;
  SqliteStatement row_;
  int docid_, barcode_, quantity_, serialnum_;
};

// Deletes the listed documents, rows before headers, inside the caller's transaction.
void DeleteDocs(SqliteDatabase& db, const TStringArray& doc_ids) {
  // The same placeholder list serves both statements, and each is bound separately with the same
  // IDs.
  const std::string list = Placeholders(db, doc_ids.size());
  SqliteStatement rows = db.Prepare("DELETE FROM doctables WHERE docid IN (" + list + ")");
  BindAll(rows, doc_ids);
  rows.Execute();
  // Headers go last, so no row is left pointing at a removed header, matching the FOREIGN KEY from
  // doctables to docheaders.
  SqliteStatement headers = db.Prepare("DELETE FROM docheaders WHERE id IN (" + list + ")");
  BindAll(headers, doc_ids);
  headers.Execute();
}

// Number of document headers of one source.
int64_t CountHeaders(SqliteDatabase& db, int32_t doc_source) {
  SqliteStatement count = db.Prepare("SELECT count(*) FROM docheaders WHERE docsource = ?");
  count.Bind(1, int64_t{doc_source});
  // A statement that yields no row counts as 0.
  return count.Step() ? count.Int64(0) : 0;
}

}  // namespace

int64_t QuantityToThousandths(double quantity) {
  // Infinities and NaN are refused before formatting.
  if (!std::isfinite(quantity)) throw Error("Quantity is not a finite number");
  // The shortest decimal text that reads back as this double: what was typed, for typed quantities.
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, quantity, std::chars_format::fixed);
  if (ec != std::errc()) throw Error("Quantity cannot be formatted");
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  // The bound leaves room for whole × 1000 plus up to 999 without int64 overflow. The check after
  // every digit also keeps whole × 10 in range.
  constexpr int64_t kMaxWhole = std::numeric_limits<int64_t>::max() / 1000 - 1;
  int64_t whole = 0;
  for (; p < end && *p != '.'; ++p) {
    whole = whole * 10 + (*p - '0');
    if (whole > kMaxWhole) throw Error("Quantity " + std::string(text, end) + " is out of range");
  }
  int64_t fraction = 0;
  int digits = 0;
  if (p < end && *p == '.') {
    // Digits after the third are dropped, not rounded. Both "1.2345" and "1.2349" give 1234, and
    // "-1.2345" gives -1234.
    for (++p; p < end && digits < 3; ++p, ++digits) fraction = fraction * 10 + (*p - '0');
  }
  // A short fraction is padded: "2.5" has one digit, so 5 becomes 500 and the result is 2500.
  for (; digits < 3; ++digits) fraction *= 10;
  const int64_t value = whole * 1000 + fraction;
  return negative ? -value : value;
}

// Currency holds the value × 10000, so dividing by 100 gives hundredths, truncated toward zero:
// 123456 (12.3456) gives 1234.
int64_t PriceToHundredths(int64_t currency) noexcept { return currency / 100; }

double ThousandthsToQuantity(int64_t thousandths) noexcept { return static_cast<double>(thousandths) / 1000.0; }

int64_t HundredthsToPrice(int64_t hundredths) {
  int64_t currency = 0;
  // __builtin_mul_overflow reports true when the product does not fit, so a stored value beyond
  // int64 max / 100 is refused instead of wrapping.
  if (__builtin_mul_overflow(hundredths, int64_t{100}, &currency)) {
    throw Error("Stored price " + std::to_string(hundredths) + " is out of range");
  }
  return currency;
}

TDataBuffer::TDataBuffer() : TDataBuffer(CommonAppDataFolder(kBufferFolder)) {}

TDataBuffer::TDataBuffer(std::string folder) : FDBPath(std::move(folder)) {
  // A trailing slash is ensured, so file names can be appended directly.
  if (FDBPath.empty() || FDBPath.back() != '/') FDBPath += '/';
  std::error_code ec;
  // A failure to create the folder is not reported here, because ec swallows it.
  std::filesystem::create_directories(FDBPath, ec);
  OpenFolderToAllUsers(FDBPath);
}

template <typename F>
int32_t TDataBuffer::Guarded(F&& operation) noexcept {
  try {
    return operation();
  } catch (const std::exception& e) {
    // The message is kept for the caller; the numeric result alone says only that something
    // failed.
    FResultDescription = e.what();
  } catch (...) {
    FResultDescription = "Unknown failure in the data buffer";
  }
  return kResultUnknownError;
}

int32_t TDataBuffer::Enable() {
  // The base is closed outside the guard, so after a failed Enable FBase stays closed.
  FBase.Close();
  return Guarded([&]() -> int32_t {
    if (!IsPlainFileName(FDBID)) {
      throw Error("Недопустимый идентификатор терминала \"" + FDBID +
                  "\": он не может быть именем файла в папке буфера");
    }
    // The folder is created again in case it was removed after construction.
    std::error_code ec;
    std::filesystem::create_directories(FDBPath, ec);
    const std::string file = DatabaseFile();
    FBase.Open(file);
    try {
      // Every statement uses IF NOT EXISTS, so enabling an existing database is harmless; the
      // closing VACUUM compacts the file on each open.
      for (const char* statement : kSchema) FBase.Execute(statement);
    } catch (...) {
      // A base with a half-applied schema is never left open.
      FBase.Close();
      throw;
    }
    OpenFileToAllUsers(file);
    return kResultOk;
  });
}

int32_t TDataBuffer::SaveItems(const TItemsArray& items) {
  return Guarded([&]() -> int32_t {
    ItemWriter writer(FBase);
    // The writer is prepared before the transaction begins.
    SqliteTransaction transaction(FBase);
    std::string failure;
    try {
      for (const TItemRec& item : items) writer.Write(item);
    } catch (const std::exception& e) {
      failure = e.what();  // the items written so far are kept
    }
    // The partial catalogue is committed, and the saved failure is then rethrown, so Guarded still
    // reports it.
    transaction.Commit();
    if (!failure.empty()) throw Error(failure);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReplaceItems(const TItemsArray& items) {
  return Guarded([&]() -> int32_t {
    {
      ItemWriter writer(FBase);
      SqliteTransaction transaction(FBase);  // rolled back on any failure: the old catalogue stays
      // The delete and the inserts share one transaction, so readers see either the whole old
      // catalogue or the whole new one.
      FBase.Execute("DELETE FROM items");
      for (const TItemRec& item : items) writer.Write(item);
      transaction.Commit();
    }
    // The new catalogue reuses the old one's pages; only a smaller one leaves free pages to give back. The
    // catalogue is already replaced, so a failure of this housekeeping is no failure of the operation.
    try {
      // VACUUM runs after the block has committed and closed its transaction, because SQLite
      // refuses VACUUM inside a transaction.
      if (FBase.QueryInt64("PRAGMA freelist_count") > 0) FBase.Execute("VACUUM");
    } catch (const std::exception&) {
    }
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadItems(TItemsArray& items) {
  // The output is emptied first, and it is filled only by the final move, so a failed read leaves
  // it empty.
  items.clear();
  return Guarded([&]() -> int32_t {
    SqliteTransaction transaction(FBase);
    // Counting inside the same transaction as the SELECT makes the count match the rows read, and
    // it is used to reserve space.
    const int64_t count = FBase.QueryInt64("SELECT count(*) FROM items");
    if (count == 0) {
      transaction.Commit();
      // An empty catalogue is reported as kResultItemNotFound, not as success.
      return kResultItemNotFound;
    }
    SqliteStatement stmt = FBase.Prepare("SELECT * FROM items ORDER BY rowid");
    const ItemColumns columns(stmt);
    TItemsArray result;
    result.reserve(static_cast<size_t>(count));
    while (stmt.Step()) {
      TItemRec& item = result.emplace_back();
      // The barcode is read here, because Read fills every field except the barcode.
      item.Barcode = stmt.TextView(columns.barcode);
      columns.Read(stmt, item);
    }
    transaction.Commit();
    items = std::move(result);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadItemsTable(Variant& table) {
  table = Variant();
  return Guarded([&]() -> int32_t {
    SqliteTransaction transaction(FBase);
    const int64_t count = FBase.QueryInt64("SELECT count(*) FROM items");
    if (count == 0) {
      transaction.Commit();
      return kResultItemNotFound;
    }
    SqliteStatement stmt = FBase.Prepare("SELECT * FROM items ORDER BY rowid");
    const ItemColumns c(stmt);
    // The table is sized from the count, kItemColumns wide.
    Variant result = Variant::Array2(static_cast<uint32_t>(count), kItemColumns);
    BstrVariants text;
    int32_t row = 0;
    // The column order of ItemsToVariant; the rows are counted inside the transaction, so none is added.
    for (; row < count && stmt.Step(); ++row) {
      result.Put(row, 0, text.Make(stmt.TextView(c.barcode)));
      result.Put(row, 1, text.Make(stmt.TextView(c.name)));
      result.Put(row, 2, text.Make(stmt.TextView(c.unit)));
      result.Put(row, 3, text.Make(stmt.TextView(c.additionaldata)));
      result.Put(row, 4, text.Make(stmt.TextView(c.series)));
      result.Put(row, 5, text.Make(stmt.TextView(c.quality)));
      result.Put(row, 6, Variant::Currency(HundredthsToPrice(stmt.Int64(c.price))));
      result.Put(row, 7, Variant(ThousandthsToQuantity(stmt.Int64(c.quantity))));
      result.Put(row, 8, Variant(stmt.Int64(c.useserialnum) != 0));
      result.Put(row, 9, Variant(stmt.Int64(c.useweight) != 0));
      result.Put(row, 10, Variant(stmt.Int64(c.usefractvalue) != 0));
    }
    // Fewer rows than counted would leave Empty cells, so the read fails instead.
    if (row != count) throw Error("The catalogue changed while it was read");
    transaction.Commit();
    table = std::move(result);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadItem(const std::string& barcode, TItemRec& item) {
  item = TItemRec{};
  return Guarded([&]() -> int32_t {
    // A single statement needs no explicit transaction.
    SqliteStatement stmt = FBase.Prepare("SELECT * FROM items WHERE barcode = ?");
    stmt.Bind(1, barcode);
    if (!stmt.Step()) return kResultItemNotFound;
    TItemRec found;
    // The barcode comes from the argument, which the WHERE clause has just matched.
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
    // The writer binds the header before the transaction begins.
    DocWriter writer(FBase, doc);
    SqliteTransaction transaction(FBase);
    std::string failure;
    try {
      writer.Write();
    } catch (const std::exception& e) {
      failure = e.what();  // what was written so far is kept
    }
    // As in SaveItems, the partial document is committed and the failure is then reported.
    transaction.Commit();
    if (!failure.empty()) throw Error(failure);
    return kResultOk;
  });
}

int32_t TDataBuffer::ReplaceDoc(const TDocument& doc) {
  return Guarded([&]() -> int32_t {
    DocWriter writer(FBase, doc);
    SqliteTransaction transaction(FBase);  // rolled back on any failure: the stored document stays
    // The old rows and header are removed and the new ones written in one transaction, so a
    // failure leaves the stored document as it was.
    DeleteDocs(FBase, {doc.DocumentID});
    writer.Write();
    transaction.Commit();
    return kResultOk;
  });
}

int32_t TDataBuffer::ReadDoc(const TStringArray& doc_ids, TDocument& doc) {
  doc = TDocument{};
  return Guarded([&]() -> int32_t {
    // An empty ID list never reaches SQL, which would otherwise see "IN ()".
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
    // Only the first header in ID order supplies type, source and description, while the rows of
    // every listed document are merged below.
    result.DocumentType = static_cast<uint8_t>(headers.Int64("doctype"));
    result.Source = static_cast<uint8_t>(headers.Int64("docsource"));
    result.Description = headers.Text("description");

    SqliteStatement count = FBase.Prepare("SELECT count(*) FROM doctables WHERE docid IN (" + list + ")");
    BindAll(count, doc_ids);
    // The count only sizes the reservation; the rows themselves come from the next query.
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
    const int64_t headers = CountHeaders(FBase, doc_source);
    if (headers == 0) {
      transaction.Commit();
      // Unlike ReadDocsHeaders, no documents is success here, with an empty list.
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
      // Rows arrive ordered by header ID, so a new document starts whenever the ID changes from
      // the previous row.
      if (result.empty() || result.back().DocumentID != stmt.TextView(id)) {
        TDocument& doc = result.emplace_back();
        doc.DocumentID = stmt.TextView(id);
        doc.DocumentType = static_cast<uint8_t>(stmt.Int64(doctype));
        doc.Description = stmt.TextView(description);
      }
      // A header with no rows comes back once from the LEFT JOIN with NULL row columns, which is
      // detected by a NULL barcode.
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
    const int64_t headers = CountHeaders(FBase, doc_source);
    if (headers == 0) {
      transaction.Commit();
      // Unlike ReadDocs, an empty source returns kResultNoDocuments.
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
    // The row is matched on its full primary key, so at most one row is found.
    if (!stmt.Step()) return kResultItemNotFound;
    row = TDocRow{barcode, ThousandthsToQuantity(stmt.Int64("quantity")), serial_num};
    return kResultOk;
  });
}

int32_t TDataBuffer::DeleteDoc(const TStringArray& doc_ids) {
  return Guarded([&]() -> int32_t {
    // An empty list succeeds without touching the database.
    if (doc_ids.empty()) return kResultOk;
    SqliteTransaction transaction(FBase);
    DeleteDocs(FBase, doc_ids);
    transaction.Commit();
    return kResultOk;
  });
}

int32_t TDataBuffer::ClearDocs() {
  return Guarded([&]() -> int32_t {
    SqliteTransaction transaction(FBase);
    // Rows are deleted before headers, for the same reason as in DeleteDocs.
    FBase.Execute("DELETE FROM doctables");
    FBase.Execute("DELETE FROM docheaders");
    transaction.Commit();
    // VACUUM runs after the commit, outside any transaction, as SQLite requires.
    FBase.Execute("VACUUM");
    return kResultOk;
  });
}

}  // namespace dct
