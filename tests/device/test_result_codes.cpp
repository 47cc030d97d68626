/*
 * Checks how equipment result codes become text: a non-empty description passed by the caller is
 * returned as given, otherwise each code has a fixed text, and unlisted codes share one fallback
 * text.
 */
#include "device/result_codes.h"

#include <gtest/gtest.h>

namespace dct {
namespace {

// Codes 2001 and 8001 map to the same text. The negative, small and out-of-range codes (5, 1020,
// -1, 6501) all get the fallback.
TEST(EquipmentResultText, StandardTextsAndGivenDescriptions) {
  const struct {
    int32_t code;
    const char* description;
    const char* expected;
  } cases[] = {
      {0, "", "Нет ошибок"},
      {0, "готово", "готово"},
      {1004, "", "Ошибка входных параметров команды"},
      {1004, "свой текст", "свой текст"},
      {2001, "", "Буфер данных пуст"},
      {8001, "", "Буфер данных пуст"},
      {99001, "", "Ошибок нет"},
      {99115, "",
       "Специфичная для данного класса устройств ошибка. Расширенная информация в дополнительном описании ошибки"},
      {5, "", "Неизвестная ошибка"},
      {1020, "", "Неизвестная ошибка"},
      {-1, "", "Неизвестная ошибка"},
      {6501, "", "Неизвестная ошибка"},
  };
  // The code is streamed into each failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(GetEquipmentResultText(c.code, c.description), c.expected) << c.code;
}

// Looks up texts for single codes through the C-string form, without a caller description.
TEST(EquipmentResultText, FirstAndLastEntriesOfTheTable) {
  EXPECT_STREQ(EquipmentResultText(70), "Устройство не включено");
  EXPECT_STREQ(EquipmentResultText(16002), "Кофемашина в сосотояни ожидания запроса на приготовление продукта");
  EXPECT_STREQ(EquipmentResultText(1019),
               "Использование более одного экземпляра устройства одновременно невозможно");
}

}  // namespace
}  // namespace dct
