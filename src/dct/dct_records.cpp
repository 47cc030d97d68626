/*
 * Converts between the host's Variant arrays and the terminal records, and turns document type
 * numbers and result codes into user texts. The readers check shape first: RequireTable raises on
 * a value that is not a two-dimensional table with enough columns, and element conversion errors
 * propagate to the caller. The writers build arrays with lower bound 0. Items go through
 * PutItemColumns, so the single-item layout and the items table keep the same column order.
 * Document layouts nest a rows table from RowsToVariant as one element.
 */
#include "dct/dct_records.h"

#include "device/result_codes.h"

namespace dct {
namespace {

// True when v is an array of no elements, whatever its dimension count.
bool IsEmptyArray(const Variant& v) {
  if (!v.IsArray()) return false;
  // Any dimension of count zero means no elements at all, so a 0 x 11 table counts as empty just
  // as a zero-length list does.
  for (uint32_t d = 1; d <= v.Dims(); ++d) {
    if (v.Count(d) == 0) return true;
  }
  return false;
}

// Checks that v is a two-dimensional table with at least min_columns columns.
void RequireTable(const Variant& v, uint32_t min_columns, const char* what) {
  // Checks run in order: array, then exactly two dimensions, then at least min_columns columns.
  // The row count is not checked, and columns beyond min_columns are accepted and later ignored.
  if (!v.IsArray()) throw VariantNotArrayError(std::string(what) + " is not an array");
  if (v.Dims() != 2) {
    throw VariantBadIndexError(std::string(what) + " must have two dimensions, not " + std::to_string(v.Dims()));
  }
  if (v.Count(2) < min_columns) {
    throw VariantBadIndexError(std::string(what) + " has " + std::to_string(v.Count(2)) + " columns, needs " +
                               std::to_string(min_columns));
  }
}

}  // namespace

std::string GetDocTypeName(uint8_t document_type) {
  switch (document_type) {
    case 0:
      return "Товарный документ";
    case 1:
      return "Заказ покупателя";
    default:
      return "Неизвестный тип документа";
  }
}

std::string GetDCTResultDescription(int32_t result_code) {
  // Codes outside 6501..7000 are passed to the equipment text lookup with an empty description. An
  // unmatched code inside the range, such as 6503, gives the generic unknown-error text.
  if (result_code < 6501 || result_code > 7000) return GetEquipmentResultText(result_code, {});
  switch (result_code) {
    case kResultItemNotFound:
      return "Товар с указанными параметрами не найден";
    case kResultDocumentNotFound:
      return "Документ с указанными параметрами не найден";
    case kResultNoDocuments:
      return "Документы для загрузки отсутствуют";
    case kResultServiceNotRunning:
      return "Сервис мобильных терминалов не запущен";
    default:
      return "Неизвестная ошибка";
  }
}

TItemsArray VariantToItems(const Variant& v) {
  // An empty array whose dimension count is not two gives no items. Every other value, including a
  // non-array, must pass the table check.
  if (v.IsArray() && v.Dims() != 2 && IsEmptyArray(v)) return {};
  RequireTable(v, kItemColumns, "Items table");
  TItemsArray items;
  items.reserve(v.Count(1));
  // Columns are addressed relative to the column lower bound, so a table based at 1 reads its
  // columns 1..11. Rows run from the lower to the upper bound of dimension 1.
  const int32_t c = v.LBound(2);
  for (int32_t r = v.LBound(1); r <= v.UBound(1); ++r) {
    TItemRec item;
    item.Barcode = v.At(r, c + 0).ToString();
    item.Name = v.At(r, c + 1).ToString();
    item.UnitName = v.At(r, c + 2).ToString();
    item.AdditioanalData = v.At(r, c + 3).ToString();
    item.Series = v.At(r, c + 4).ToString();
    item.Quality = v.At(r, c + 5).ToString();
    // The price is read as a Currency value, so 12.5 arrives as 125000.
    item.Price = v.At(r, c + 6).ToCurrency();
    item.Quantity = v.At(r, c + 7).ToDouble();
    item.UseSerialNum = v.At(r, c + 8).ToBool();
    item.UseWeight = v.At(r, c + 9).ToBool();
    item.UseFractValue = v.At(r, c + 10).ToBool();
    items.push_back(std::move(item));
  }
  return items;
}

TStringArray VariantToStringArray(const Variant& v) {
  // Unlike the table readers, this has no empty-array shortcut. Any non-array value raises, and
  // only a one-dimensional list is accepted.
  if (!v.IsArray()) throw VariantNotArrayError("Document ID list is not an array");
  if (v.Dims() != 1) {
    throw VariantBadIndexError("Document ID list must have one dimension, not " + std::to_string(v.Dims()));
  }
  TStringArray ids;
  ids.reserve(v.Count(1));
  for (int32_t i = v.LBound(1); i <= v.UBound(1); ++i) ids.push_back(v.At(i).ToString());
  return ids;
}

TDocRows VariantToRows(const Variant& v) {
  // Here any empty array, of any dimension count, returns no rows before the table check is made.
  if (IsEmptyArray(v)) return {};
  RequireTable(v, kRowColumns, "Rows table");
  TDocRows rows;
  rows.reserve(v.Count(1));
  const int32_t c = v.LBound(2);
  for (int32_t r = v.LBound(1); r <= v.UBound(1); ++r) {
    TDocRow row;
    row.Barcode = v.At(r, c + 0).ToString();
    row.Quantity = v.At(r, c + 1).ToDouble();
    row.SerialNum = v.At(r, c + 2).ToString();
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Hands the eleven item columns, in table order, to put(column, value).
void PutItemColumns(const TItemRec& item, auto&& put) {
  put(0, Variant(item.Barcode));
  put(1, Variant(item.Name));
  put(2, Variant(item.UnitName));
  put(3, Variant(item.AdditioanalData));
  put(4, Variant(item.Series));
  put(5, Variant(item.Quality));
  put(6, Variant::Currency(item.Price));
  put(7, Variant(item.Quantity));
  put(8, Variant(item.UseSerialNum));
  put(9, Variant(item.UseWeight));
  put(10, Variant(item.UseFractValue));
}

}  // namespace

Variant ItemToRowVariant(const TItemRec& item, double counted_quantity) {
  Variant out = Variant::Array(kItemInfoElements);
  PutItemColumns(item, [&](int32_t col, Variant&& value) { out.Put(col, std::move(value)); });
  // Element 11 follows the eleven item columns and carries the counted quantity, filling all 12
  // elements.
  out.Put(11, Variant(counted_quantity));
  return out;
}

Variant ItemsToVariant(const TItemsArray& items) {
  // The result is an n x 11 table with lower bound 0. With no items it has zero rows.
  Variant out = Variant::Array2(static_cast<uint32_t>(items.size()), kItemColumns);
  for (size_t r = 0; r < items.size(); ++r) {
    const auto row = static_cast<int32_t>(r);
    PutItemColumns(items[r], [&](int32_t col, Variant&& value) { out.Put(row, col, std::move(value)); });
  }
  return out;
}

Variant RowsToVariant(const TDocRows& rows) {
  Variant out = Variant::Array2(static_cast<uint32_t>(rows.size()), kRowColumns);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto row = static_cast<int32_t>(r);
    out.Put(row, 0, Variant(rows[r].Barcode));
    out.Put(row, 1, Variant(rows[r].Quantity));
    out.Put(row, 2, Variant(rows[r].SerialNum));
  }
  return out;
}

Variant DocumentToVariant(const TDocument& doc) {
  Variant out = Variant::Array(kDocumentElements);
  out.Put(0, Variant(doc.DocumentID));
  // The type and source are sent as unsigned bytes, matching their uint8_t fields.
  out.Put(1, Variant::UI1(doc.DocumentType));
  out.Put(2, Variant::UI1(doc.Source));
  out.Put(3, Variant(doc.Description));
  // Element 4 holds a nested m x 3 rows table rather than flattened rows.
  out.Put(4, RowsToVariant(doc.Rows));
  return out;
}

Variant DocumentsToVariant(const TDocuments& docs) {
  Variant out = Variant::Array2(static_cast<uint32_t>(docs.size()), kDocumentElements);
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto row = static_cast<int32_t>(i);
    out.Put(row, 0, Variant(docs[i].DocumentID));
    out.Put(row, 1, Variant::UI1(docs[i].DocumentType));
    out.Put(row, 2, Variant::UI1(docs[i].Source));
    out.Put(row, 3, Variant(docs[i].Description));
    out.Put(row, 4, RowsToVariant(docs[i].Rows));
  }
  return out;
}

Variant TerminalDocumentsToVariant(const TDocuments& docs) {
  // The terminal layout has four columns in its own order, with rows at 2 and the description at
  // 3. DocumentsToVariant puts the description at 3 and rows at 4.
  Variant out = Variant::Array2(static_cast<uint32_t>(docs.size()), kTerminalDocumentColumns);
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto row = static_cast<int32_t>(i);
    out.Put(row, 0, Variant(docs[i].DocumentID));
    out.Put(row, 1, Variant::UI1(docs[i].DocumentType));
    out.Put(row, 2, RowsToVariant(docs[i].Rows));
    out.Put(row, 3, Variant(docs[i].Description));
  }
  return out;
}

}  // namespace dct
