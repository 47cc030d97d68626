// TDataBuffer: one terminal's SQLite store of the goods catalogue and of the documents waiting between the
// host (source 0) and the terminals (source 1). Every operation returns a result code: 0, 1001 with
// ResultDescription() set to the failure text, or the not-found codes 6501, 6502 and 6507. Nothing is raised
// to the caller. Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <string>

#include "buffer/sqlite_database.h"
#include "dct/dct_records.h"

namespace dct {

// Storage encodings: quantities as integer thousandths, prices as integer hundredths of the Currency value.
// A quantity written with at most three decimals is stored exactly; further digits are cut toward zero.
// Raises Error for a quantity that is not finite or does not fit.
int64_t QuantityToThousandths(double quantity);
int64_t PriceToHundredths(int64_t currency) noexcept;
double ThousandthsToQuantity(int64_t thousandths) noexcept;
// Raises Error when the stored value does not fit a Currency.
int64_t HundredthsToPrice(int64_t hundredths);

class TDataBuffer {
 public:
  // The buffer folder "dct_lomarmobile/DataBuffer/" under the common application data folder.
  TDataBuffer();
  // A buffer in the given folder (created when missing).
  explicit TDataBuffer(std::string folder);
  TDataBuffer(const TDataBuffer&) = delete;
  TDataBuffer& operator=(const TDataBuffer&) = delete;
  ~TDataBuffer() = default;

  // Closes an open database, then opens FDBPath + FDBID + ".db" and applies the schema. A device ID that
  // is no plain file name ("/", NUL, "." or "..") is refused with 1001.
  int32_t Enable();
  void Disable() noexcept { FBase.Close(); }
  bool IsOpen() const noexcept { return FBase.IsOpen(); }

  // Inserts or replaces the items. A record that fails ends the save; those written before it are kept.
  int32_t SaveItems(const TItemsArray& items);
  // Replaces the whole catalogue with items in one transaction: after a failure or a crash the catalogue is
  // the old one or the new one, never empty or partial. Free pages left behind are then given back (VACUUM).
  int32_t ReplaceItems(const TItemsArray& items);
  int32_t ReadItems(TItemsArray& items);
  // The catalogue as ItemsToVariant(ReadItems(...)) gives it (n x 11 items table), built straight from the rows;
  // same result codes. table is Empty unless the result is 0.
  int32_t ReadItemsTable(Variant& table);
  int32_t ReadItem(const std::string& barcode, TItemRec& item);
  int32_t ClearItems();
  // Writes the header and merges the rows (same barcode and serial number: quantity replaced); rows whose
  // quantity is 0 are then removed.
  int32_t SaveDoc(const TDocument& doc);
  // Replaces a stored document of the same ID (header and rows) by doc, zero-quantity rows dropped, in one
  // transaction: after a failure or a crash the stored document is the old one or the new one.
  int32_t ReplaceDoc(const TDocument& doc);
  // One document from the listed IDs: type, source and description of the lowest matching ID, the rows of
  // all of them (by ID, then in the order written), an empty DocumentID.
  int32_t ReadDoc(const TStringArray& doc_ids, TDocument& doc);
  // All documents of a source in ID order, with their rows; documents without rows included.
  int32_t ReadDocs(int32_t doc_source, TDocuments& docs);
  int32_t ReadDocsHeaders(int32_t doc_source, TDocuments& docs);
  int32_t ReadDocRow(const std::string& document_id, const std::string& barcode, const std::string& serial_num,
                     TDocRow& row);
  int32_t DeleteDoc(const TStringArray& doc_ids);
  int32_t ClearDocs();

  const std::string& DBPath() const noexcept { return FDBPath; }
  const std::string& DBID() const noexcept { return FDBID; }
  void SetDBID(std::string id) { FDBID = std::move(id); }
  std::string DatabaseFile() const { return FDBPath + FDBID + ".db"; }
  // The text of the last failure; written only when an operation returns 1001.
  const std::string& ResultDescription() const noexcept { return FResultDescription; }

 private:
  template <typename F>
  int32_t Guarded(F&& operation) noexcept;

  std::string FDBPath;
  std::string FDBID = "0";
  SqliteDatabase FBase;
  std::string FResultDescription;
};

}  // namespace dct
