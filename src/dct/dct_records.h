// The terminal side's shared vocabulary: goods items, document rows and documents, the callables that link
// the command processor to its owner, the Variant layouts in which records travel to and from the
// terminals, document type names and the terminal result codes with their texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/variant.h"

namespace dct {

// Terminal-side result codes.
enum : int32_t {
  kResultItemNotFound = 6501,
  kResultDocumentNotFound = 6502,
  kResultNoDocuments = 6507,
  kResultServiceNotRunning = 6509,
};

// One goods item. Price is a Currency value (the price times 10000).
struct TItemRec {
  std::string Barcode;
  std::string Name;
  std::string UnitName;
  std::string AdditioanalData;
  std::string Series;
  std::string Quality;
  int64_t Price = 0;
  double Quantity = 0;
  bool UseSerialNum = false;
  bool UseWeight = false;
  bool UseFractValue = false;

  friend bool operator==(const TItemRec&, const TItemRec&) = default;
};

// One document line; (Barcode, SerialNum) identifies it within its document.
struct TDocRow {
  std::string Barcode;
  double Quantity = 0;
  std::string SerialNum;

  friend bool operator==(const TDocRow&, const TDocRow&) = default;
};

using TDocRows = std::vector<TDocRow>;

// Source 0: the host placed the document for the terminals; 1: a terminal sent it.
struct TDocument {
  std::string DocumentID;
  uint8_t DocumentType = 0;
  uint8_t Source = 0;
  std::string Description;
  TDocRows Rows;

  friend bool operator==(const TDocument&, const TDocument&) = default;
};

using TItemsArray = std::vector<TItemRec>;
using TDocuments = std::vector<TDocument>;
using TStringArray = std::vector<std::string>;
using PDocuments = TDocuments*;
using PStringArray = TStringArray*;

// One terminal command handler: reads the decoded input, fills the output, returns a result code.
using TSvcMethod = std::function<int32_t(const Variant& input_parameters, Variant& output_parameters)>;
// Asks the host for one item (on-line item query); fills item, returns a result code.
using TGetItemInfo = std::function<int32_t(const std::string& barcode, TItemRec& item)>;
// Tells the host that a terminal document arrived; fills the host's answer text, returns a result code.
using TSetDocumentInfo =
    std::function<int32_t(const std::string& doc_id, int32_t doc_type, std::string& description)>;

struct TSvcMethodStruct {
  std::string Name;
  TSvcMethod Method;
};
using TSvcMethodArray = std::vector<TSvcMethodStruct>;

// Column counts of the layouts.
inline constexpr uint32_t kItemColumns = 11;
inline constexpr uint32_t kItemInfoElements = 12;
inline constexpr uint32_t kRowColumns = 3;
inline constexpr uint32_t kDocumentElements = 5;
inline constexpr uint32_t kTerminalDocumentColumns = 4;

// "Товарный документ", "Заказ покупателя", or "Неизвестный тип документа".
std::string GetDocTypeName(uint8_t document_type);
// The text of a terminal result code (6501..7000); outside that range the equipment text of the code.
std::string GetDCTResultDescription(int32_t result_code);

// Reads an items table [row, column] with at least 11 columns; raises on a missing column or an element
// that does not convert (the caller reports 1004). An array with no rows gives no items.
TItemsArray VariantToItems(const Variant& v);
// Reads a one-dimensional list of document IDs, each element in its text form.
TStringArray VariantToStringArray(const Variant& v);
// Reads a rows table [row, column] of at least 3 columns (text, Double, text); an array of no elements
// gives no rows.
TDocRows VariantToRows(const Variant& v);

// The layouts the driver builds (lower bound 0).
Variant ItemToRowVariant(const TItemRec& item, double counted_quantity);  // item information, 12 elements
Variant ItemsToVariant(const TItemsArray& items);                          // items table, n x 11
Variant RowsToVariant(const TDocRows& rows);                               // rows table, m x 3
Variant DocumentToVariant(const TDocument& doc);                           // document, 5 elements
Variant DocumentsToVariant(const TDocuments& docs);                        // document list, n x 5
Variant TerminalDocumentsToVariant(const TDocuments& docs);                // terminal document list, n x 4

}  // namespace dct
