/*
 * Checks the conversions between host Variant values and the terminal's record types (items,
 * document rows, string lists and documents) in both directions, plus the document type names and
 * result texts. Tables arrive as two-dimensional arrays with one row per record and fixed column
 * counts: kItemColumns for items, three for document rows, kDocumentElements for documents. The
 * readers throw on any other shape or on a cell that does not convert, while an empty
 * one-dimensional array, or an empty table with the right column count, gives an empty result. The
 * writers build those same layouts, so an item table written and read back compares equal.
 */
#include "dct/dct_records.h"

#include <gtest/gtest.h>

#include "device/result_codes.h"

namespace dct {
namespace {

// Only 0 and 1 have names; any other byte gets the same unknown-type text.
TEST(DocTypeName, NamesTheKnownTypesAndOnlyThose) {
  const struct {
    uint8_t type;
    const char* name;
  } cases[] = {
      {0, "Товарный документ"},
      {1, "Заказ покупателя"},
      {2, "Неизвестный тип документа"},
      {255, "Неизвестный тип документа"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDocTypeName(c.type), c.name) << int(c.type);
}

// Codes 6501 to 7000 form the terminal's range: a few have texts of their own and the rest read as
// unknown error. Codes outside it, 6500 and 7001 included, fall back to the general equipment
// texts.
TEST(DCTResultDescription, TerminalRangeHasItsOwnTextsOthersFallBack) {
  const struct {
    int32_t code;
    std::string text;
  } cases[] = {
      {6501, "Товар с указанными параметрами не найден"},
      {6502, "Документ с указанными параметрами не найден"},
      {6507, "Документы для загрузки отсутствуют"},
      {6509, "Сервис мобильных терминалов не запущен"},
      {6503, "Неизвестная ошибка"},
      {7000, "Неизвестная ошибка"},
      {7001, GetEquipmentResultText(7001, "")},
      {6500, GetEquipmentResultText(6500, "")},
      {0, "Нет ошибок"},
      {1004, "Ошибка входных параметров команды"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDCTResultDescription(c.code), c.text) << c.code;
  // Pins one fallback to a concrete text, so the comparisons above cannot pass with both sides
  // empty.
  EXPECT_EQ(GetDCTResultDescription(7001), "Вес не стабилен");
}

// Builds a one-row table with the cells placed from column 0; cells beyond the column count are
// dropped, and columns given no cell stay Empty.
Variant ItemRow(std::initializer_list<Variant> cells, uint32_t columns = kItemColumns) {
  Variant table = Variant::Array2(1, columns);
  int32_t c = 0;
  for (const Variant& cell : cells) {
    if (c < static_cast<int32_t>(columns)) table.Put(0, c, cell);
    ++c;
  }
  return table;
}

// Each cell given maps to one field in column order: the numeric barcode becomes text, Empty
// becomes empty text, the price is kept in ten-thousandths so 12.34567 rounds to 123457, and 1 and
// 0 become flags.
TEST(VariantToItems, ConvertsEveryColumn) {
  const Variant table = ItemRow({Variant(4600001), Variant("Молоко"), Variant("л"), Variant(), Variant("S1"),
                                 Variant("Q"), Variant(12.34567), Variant(1.5), Variant(1), Variant(0),
                                 Variant(true)});
  const TItemsArray items = VariantToItems(table);
  ASSERT_EQ(items.size(), 1u);
  const TItemRec& item = items[0];
  EXPECT_EQ(item.Barcode, "4600001");
  EXPECT_EQ(item.Name, "Молоко");
  EXPECT_EQ(item.UnitName, "л");
  EXPECT_EQ(item.AdditioanalData, "");
  EXPECT_EQ(item.Series, "S1");
  EXPECT_EQ(item.Quality, "Q");
  EXPECT_EQ(item.Price, 123457);  // rounded to four decimals
  EXPECT_DOUBLE_EQ(item.Quantity, 1.5);
  EXPECT_TRUE(item.UseSerialNum);
  EXPECT_FALSE(item.UseWeight);
  EXPECT_TRUE(item.UseFractValue);
}

// A table with fewer columns than kItemColumns throws even when it has no rows, as do a scalar and
// a one-dimensional array with elements; only an empty one-dimensional array passes as no items.
TEST(VariantToItems, ShapesAndFailures) {
  EXPECT_TRUE(VariantToItems(Variant::Array2(0, kItemColumns)).empty());
  EXPECT_TRUE(VariantToItems(Variant::Array(0)).empty());
  EXPECT_ANY_THROW(VariantToItems(ItemRow({Variant("1")}, 10)));  // a missing column
  EXPECT_ANY_THROW(VariantToItems(Variant::Array2(0, 10)));
  EXPECT_ANY_THROW(VariantToItems(Variant("not a table")));
  EXPECT_ANY_THROW(VariantToItems(Variant::Array(3)));
  // An element that does not convert fails the whole table.
  Variant table = Variant::Array2(2, kItemColumns);
  // Column 7 holds the quantity, and text that is no number cannot become one.
  table.Put(1, 7, Variant("много"));
  EXPECT_ANY_THROW(VariantToItems(table));
}

// Rows are read from each dimension's lower bound, so rows 5..7 with columns 1..11 give three
// items in row order with column 1 as the barcode.
TEST(VariantToItems, ReadsRowsInOrderWhateverTheLowerBounds) {
  const SAFEARRAYBOUND bounds[] = {{3, 5}, {11, 1}};  // rows 5..7, columns 1..11
  Variant table = Variant::ArrayBounds(bounds);
  for (int32_t r = 5; r <= 7; ++r) table.Put(r, 1, Variant("B" + std::to_string(r)));
  const TItemsArray items = VariantToItems(table);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Barcode, "B5");
  EXPECT_EQ(items[2].Barcode, "B7");
}

// Each element becomes its text, Empty becoming empty text; a scalar or a two-dimensional array
// throws.
TEST(VariantToStringArray, ReadsOneDimensionalLists) {
  EXPECT_EQ(VariantToStringArray(Variant::ArrayOf({Variant("D1")})), TStringArray{"D1"});
  EXPECT_EQ(VariantToStringArray(Variant::ArrayOf({Variant("A"), Variant(2), Variant()})),
            (TStringArray{"A", "2", ""}));
  EXPECT_TRUE(VariantToStringArray(Variant::Array(0)).empty());
  EXPECT_ANY_THROW(VariantToStringArray(Variant("D1")));
  EXPECT_ANY_THROW(VariantToStringArray(Variant::Array2(1, 1)));
}

// Each row is barcode, quantity and series, an Empty cell reading as empty text; fewer than three
// columns or a non-array throws.
TEST(VariantToRows, ReadsTablesOfThreeColumns) {
  Variant table = Variant::Array2(2, 3);
  table.Put(0, 0, Variant("111"));
  table.Put(0, 1, Variant(2.5));
  table.Put(1, 0, Variant("222"));
  table.Put(1, 1, Variant(1));
  table.Put(1, 2, Variant("A1"));
  EXPECT_EQ(VariantToRows(table), (TDocRows{{"111", 2.5, ""}, {"222", 1, "A1"}}));
  EXPECT_TRUE(VariantToRows(Variant::Array2(0, 3)).empty());
  EXPECT_TRUE(VariantToRows(Variant::Array(0)).empty());
  EXPECT_ANY_THROW(VariantToRows(Variant::Array2(1, 2)));
  EXPECT_ANY_THROW(VariantToRows(Variant()));
}

// A document is a one-dimensional array of kDocumentElements: the ID, two bytes stored as UI1, the
// description and a three-column rows table. An empty document still gets a 0×3 table.
TEST(DocumentToVariant, BuildsTheFiveElementLayout) {
  const TDocument doc{"D1", 1, 1, "Заказ", {{"111", 2.5, ""}, {"222", 1, "S"}}};
  const Variant v = DocumentToVariant(doc);
  ASSERT_EQ(v.Dims(), 1u);
  ASSERT_EQ(v.Count(), kDocumentElements);
  EXPECT_EQ(v.At(0).ToString(), "D1");
  EXPECT_EQ(v.At(1).Type(), VT_UI1);
  EXPECT_EQ(v.At(1).ToInt32(), 1);
  EXPECT_EQ(v.At(2).Type(), VT_UI1);
  EXPECT_EQ(v.At(3).ToString(), "Заказ");
  const Variant rows = v.At(4);
  ASSERT_EQ(rows.Dims(), 2u);
  EXPECT_EQ(rows.Count(1), 2u);
  EXPECT_EQ(rows.Count(2), 3u);
  EXPECT_EQ(rows.At(0, 1).Type(), VT_R8);
  EXPECT_DOUBLE_EQ(rows.At(0, 1).ToDouble(), 2.5);
  EXPECT_EQ(rows.At(1, 2).ToString(), "S");

  const Variant empty = DocumentToVariant(TDocument{});
  ASSERT_EQ(empty.Count(), kDocumentElements);
  EXPECT_EQ(empty.At(4).Dims(), 2u);
  EXPECT_EQ(empty.At(4).Count(1), 0u);
  EXPECT_EQ(empty.At(4).Count(2), 3u);
}

// One row per document and one column per element, so the rows table of each document sits as a
// nested array in column 4.
TEST(DocumentsToVariant, OneRowPerDocument) {
  EXPECT_EQ(DocumentsToVariant({}).Count(1), 0u);
  const Variant v = DocumentsToVariant({{"A", 0, 1, "a", {}}, {"B", 1, 0, "b", {{"1", 1, ""}}}});
  ASSERT_EQ(v.Count(1), 2u);
  ASSERT_EQ(v.Count(2), kDocumentElements);
  EXPECT_EQ(v.At(1, 0).ToString(), "B");
  EXPECT_EQ(v.At(0, 2).ToInt32(), 1);
  EXPECT_EQ(v.At(1, 4).Count(1), 1u);
}

// The terminal layout has kTerminalDocumentColumns columns: the ID, a UI1 at column 1, the rows
// table at column 2 and the description at column 3.
TEST(TerminalDocumentsToVariant, PutsRowsBeforeDescriptionAndNoSource) {
  const Variant v = TerminalDocumentsToVariant({{"A", 1, 1, "desc", {{"1", 2, ""}}}});
  ASSERT_EQ(v.Count(2), kTerminalDocumentColumns);
  EXPECT_EQ(v.At(0, 0).ToString(), "A");
  EXPECT_EQ(v.At(0, 1).Type(), VT_UI1);
  EXPECT_TRUE(v.At(0, 2).IsArray());
  EXPECT_EQ(v.At(0, 3).ToString(), "desc");
}

// Item information carries the price as VT_CY, the quantity as VT_R8, a flag as VT_BOOL and the
// extra 3.25 at index 11; the item table round-trips through VariantToItems unchanged.
TEST(ItemLayouts, ItemTableAndItemInformation) {
  const TItemRec item{"1", "n", "u", "a", "s", "q", 123400, 2.5, true, false, true};
  const Variant info = ItemToRowVariant(item, 3.25);
  ASSERT_EQ(info.Count(), kItemInfoElements);
  EXPECT_EQ(info.At(6).Type(), VT_CY);
  EXPECT_EQ(info.At(6).ToCurrency(), 123400);
  EXPECT_EQ(info.At(7).Type(), VT_R8);
  EXPECT_EQ(info.At(8).Type(), VT_BOOL);
  EXPECT_DOUBLE_EQ(info.At(11).ToDouble(), 3.25);
  const Variant table = ItemsToVariant({item, item});
  EXPECT_EQ(table.Count(1), 2u);
  EXPECT_EQ(table.Count(2), kItemColumns);
  EXPECT_EQ(VariantToItems(table), (TItemsArray{item, item}));
}

}  // namespace
}  // namespace dct
