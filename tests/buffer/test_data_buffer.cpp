/*
 * Tests TDataBuffer, a SQLite store of items and documents kept in one file per device ID under a
 * common application data folder. The fixture creates a temporary folder, points
 * DCT_COMMON_APPDATA at it, then builds and enables a buffer; TearDown closes that buffer,
 * restores the variable and deletes the folder. The tests cover the number encodings (quantities
 * as thousandths, prices cut to hundredths), where the file lies and its permissions, round trips,
 * ordering, key handling, how document saves merge rows, result codes with their descriptions, the
 * exact schema, all-or-nothing replacement and a file's consistency after its writer is killed.
 */
#include "buffer/data_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "device/result_codes.h"
#include "support/kill_child.h"

namespace dct {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A temporary common application data folder for the whole test; nothing is written outside it.
class DataBufferTest : public ::testing::Test {
 protected:
  // The variable is set before the buffer is created, so the file
  // FileLiesInTheCommonFolderOpenToAllUsers expects under root_ is where the fixture's buffer
  // opens.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dct_buffer_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the folder it
    // created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The value from before the test is kept so TearDown can put it back rather than leave root_
    // set.
    if (const char* previous = std::getenv("DCT_COMMON_APPDATA")) previous_ = previous;
    setenv("DCT_COMMON_APPDATA", root_.c_str(), 1);
    buffer_ = std::make_unique<TDataBuffer>();
    ASSERT_EQ(buffer_->Enable(), kResultOk) << buffer_->ResultDescription();
  }
  void TearDown() override {
    // The buffer is released first, so its file is closed before remove_all deletes the folder.
    buffer_.reset();
    // The folder the test run set for stray buffers, if any, comes back.
    if (previous_) {
      setenv("DCT_COMMON_APPDATA", previous_->c_str(), 1);
    } else {
      unsetenv("DCT_COMMON_APPDATA");
    }
    fs::remove_all(root_);
  }

  // Price uses four decimals (10000 is 1.0000, as 123456 is 12.3456 below), so the default item
  // costs 1 and has quantity 1.
  static TItemRec Item(std::string barcode, std::string name = "item", int64_t price = 10000, double qty = 1) {
    TItemRec item;
    item.Barcode = std::move(barcode);
    item.Name = std::move(name);
    item.Price = price;
    item.Quantity = qty;
    return item;
  }
  // The argument order differs from TDocument's field order: type comes after rows and defaults to
  // 0, with an empty description.
  static TDocument Doc(std::string id, uint8_t source, TDocRows rows, uint8_t type = 0, std::string desc = "") {
    return TDocument{std::move(id), type, source, std::move(desc), std::move(rows)};
  }
  // The result code is ignored: an empty source yields kResultOk and an empty list, which gives no
  // IDs.
  TStringArray DocIds(int32_t source) {
    TDocuments docs;
    buffer_->ReadDocs(source, docs);
    TStringArray ids;
    for (const TDocument& d : docs) ids.push_back(d.DocumentID);
    return ids;
  }

  std::string root_;
  std::optional<std::string> previous_;
  std::unique_ptr<TDataBuffer> buffer_;
};

TEST(DataBufferEncoding, QuantitiesKeepThreeDecimalsExactly) {
  const struct {
    double quantity;
    int64_t stored;
  } cases[] = {
      {1.001, 1001}, {1.5, 1500},      {0.0004, 0},       {0.0009999, 0},   {2.675, 2675},
      {-1.2345, -1234}, {-0.0001, 0},  {0.1 + 0.2, 300},  {1e15, 1000000000000000000}, {0, 0},
      {std::nextafter(1.001, 0.0), 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(QuantityToThousandths(c.quantity), c.stored) << c.quantity;
  // NaN, the infinities and 1e16 or more throw; 1e16 would need 1e19 thousandths, past the int64
  // limit of about 9.22e18.
  for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), 1e16, -1e17}) EXPECT_THROW(QuantityToThousandths(bad), Error) << bad;
  EXPECT_DOUBLE_EQ(ThousandthsToQuantity(1001), 1.001);
}

TEST(DataBufferEncoding, PricesAreCutToHundredths) {
  // Two digits are dropped toward zero, as integer division does: 123456 / 100 = 1234 and -12390 /
  // 100 = -123.
  EXPECT_EQ(PriceToHundredths(123456), 1234);  // 12.3456
  EXPECT_EQ(PriceToHundredths(-12390), -123);  // -1.239
  EXPECT_EQ(HundredthsToPrice(1234), 123400);
  // Multiplying INT64_MAX / 10 by 100 overflows int64, so the conversion throws rather than
  // wrapping.
  EXPECT_THROW(HundredthsToPrice(INT64_MAX / 10), Error);
}

TEST_F(DataBufferTest, FileLiesInTheCommonFolderOpenToAllUsers) {
  // The folder path ends with a slash and the default device ID is "0". The folder must be 0777
  // and the file 0666 so every user can open them.
  EXPECT_EQ(buffer_->DBPath(), root_ + "/dct_lomarmobile/DataBuffer/");
  EXPECT_EQ(buffer_->DBID(), "0");
  EXPECT_TRUE(fs::is_regular_file(buffer_->DatabaseFile()));
  struct stat info {};
  ASSERT_EQ(stat(buffer_->DBPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777u);
  ASSERT_EQ(stat(buffer_->DatabaseFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0666, 0666u);
}

TEST_F(DataBufferTest, ItemsRoundTripWithTheirEncodings) {
  // Fields follow the schema's column order: barcode, name, unit, additional data, series,
  // quality, price, quantity and the three flags. The name holds quotes and Cyrillic text.
  TItemRec item{"4600001", "Молоко \"Простое\"", "л", "доп", "S1", "высш", 123456, 1.001, true, false, true};
  ASSERT_EQ(buffer_->SaveItems({item, Item("2", "neg", -12390, -0.0004)}), kResultOk);
  TItemsArray items;
  ASSERT_EQ(buffer_->ReadItems(items), kResultOk);
  ASSERT_EQ(items.size(), 2u);
  // Only hundredths are stored, so 123456 comes back as 123400. The second item's -12390 becomes
  // -12300, and -0.0004 rounds to 0 thousandths, read back as 0.0.
  item.Price = 123400;  // hundredths kept
  EXPECT_EQ(items[0], item);
  EXPECT_EQ(items[1].Price, -12300);
  EXPECT_EQ(items[1].Quantity, 0.0);

  TItemRec one;
  ASSERT_EQ(buffer_->ReadItem("4600001", one), kResultOk);
  EXPECT_EQ(one, item);
}

// The items table read straight from the rows is exactly the converted ReadItems result, for stored values
// written by other programs (NULL text) too, with the same failures.
TEST_F(DataBufferTest, ItemsTableIsTheConvertedCatalogue) {
  // The table starts non-empty so the test can see that a not-found read empties it.
  Variant table = Variant(1);
  EXPECT_EQ(buffer_->ReadItemsTable(table), kResultItemNotFound);
  EXPECT_TRUE(table.IsEmpty());
  ASSERT_EQ(buffer_->SaveItems({{"4600001", "Молоко <&>", "л", "доп", "S1", "высш", 123456, 1.001, true, false, true},
                                Item("2", "", -12390, -2.5)}),
            kResultOk);
  {
    SqliteDatabase raw;
    raw.Open(buffer_->DatabaseFile());
    // Written around the buffer, so name and the other text columns are NULL.
    raw.Execute("INSERT INTO items (barcode, price, quantity) VALUES ('null texts', 7, 8)");
    // Text that is not well-formed UTF-8 (cut, overlong, surrogate, above U+10FFFF) and four-byte characters.
    raw.Execute(
        "INSERT INTO items (barcode, name, unit, additionaldata, series, quality) VALUES ('bytes', "
        "CAST(X'41C3' AS TEXT), CAST(X'C0AF2DE080AF' AS TEXT), CAST(X'EDA08041' AS TEXT), "
        "CAST(X'F4908080' AS TEXT), CAST(X'F09F9880E282AC7AC3A9FF' AS TEXT))");
  }
  TItemsArray items;
  ASSERT_EQ(buffer_->ReadItems(items), kResultOk);
  ASSERT_EQ(buffer_->ReadItemsTable(table), kResultOk);
  // The reference table is ReadItems' result passed through ItemsToVariant: 4 rows (two saved, two
  // raw) with kItemColumns columns, compared cell by cell for type and text.
  const Variant expected = ItemsToVariant(items);
  ASSERT_EQ(table.Count(1), 4u);
  ASSERT_EQ(table.Count(2), kItemColumns);
  for (int32_t r = 0; r < 4; ++r) {
    for (int32_t c = 0; c < static_cast<int32_t>(kItemColumns); ++c) {
      SCOPED_TRACE(::testing::Message() << r << ", " << c);
      EXPECT_EQ(table.At(r, c).Type(), expected.At(r, c).Type());
      EXPECT_EQ(table.At(r, c).ToU16String(), expected.At(r, c).ToU16String());
    }
  }

  {
    SqliteDatabase raw;
    raw.Open(buffer_->DatabaseFile());
    // A stored price of INT64_MAX hundredths cannot be multiplied by 100, so the whole read fails
    // with "out of range" and leaves the table empty.
    raw.Execute("UPDATE items SET price = 9223372036854775807 WHERE barcode = '2'");
  }
  EXPECT_EQ(buffer_->ReadItemsTable(table), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("out of range"));
  EXPECT_TRUE(table.IsEmpty());
  // After Disable there is no connection, and the failure is reported as "not open".
  buffer_->Disable();
  EXPECT_EQ(buffer_->ReadItemsTable(table), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("not open"));
}

// Items come back in write order. Saving an existing barcode replaces that row and moves it to the
// end, so A, saved last, follows C and B.
TEST_F(DataBufferTest, ItemsComeInWriteOrderAndReplaceByBarcode) {
  ASSERT_EQ(buffer_->SaveItems({Item("C"), Item("A"), Item("B")}), kResultOk);
  ASSERT_EQ(buffer_->SaveItems({Item("A", "new")}), kResultOk);
  TItemsArray items;
  ASSERT_EQ(buffer_->ReadItems(items), kResultOk);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Barcode, "C");
  EXPECT_EQ(items[1].Barcode, "B");
  EXPECT_EQ(items[2].Barcode, "A");
  EXPECT_EQ(items[2].Name, "new");
}

// Each not-found case clears its output: items are emptied and item is reset to a default
// TItemRec. ReadDocs on an empty source still returns kResultOk, while ReadDocsHeaders returns
// kResultNoDocuments. Deleting unknown IDs is not an error, and none of these calls set a
// description.
TEST_F(DataBufferTest, NotFoundCodesLeaveTheDescriptionAlone) {
  TItemsArray items{Item("x")};
  EXPECT_EQ(buffer_->ReadItems(items), kResultItemNotFound);
  EXPECT_TRUE(items.empty());
  TItemRec item = Item("x");
  EXPECT_EQ(buffer_->ReadItem("123", item), kResultItemNotFound);
  EXPECT_EQ(item, TItemRec{});
  TDocument doc;
  EXPECT_EQ(buffer_->ReadDoc({"nope"}, doc), kResultDocumentNotFound);
  EXPECT_EQ(buffer_->ReadDoc({}, doc), kResultDocumentNotFound);
  TDocuments docs;
  EXPECT_EQ(buffer_->ReadDocs(0, docs), kResultOk);
  EXPECT_TRUE(docs.empty());
  EXPECT_EQ(buffer_->ReadDocsHeaders(1, docs), kResultNoDocuments);
  TDocRow row;
  EXPECT_EQ(buffer_->ReadDocRow("D", "1", "", row), kResultItemNotFound);
  EXPECT_EQ(buffer_->DeleteDoc({"nope", "never"}), kResultOk);
  EXPECT_EQ(buffer_->ResultDescription(), "");
}

TEST_F(DataBufferTest, KeysMatchOnlyThemselvesWhateverCharactersTheyHold) {
  // The keys include quotes, SQL text, the empty string and a key with an embedded NUL byte, kept
  // by the explicit length 7. Each must be stored and found as exactly itself, both as a barcode
  // and as a document ID, row barcode and serial number.
  const std::string keys[] = {"id", "barcode", "docid", "a'b", "a\"b", "'); DROP TABLE items; --", "1 OR 1=1", "",
                              std::string("nul\0key", 7)};
  TItemsArray items;
  for (const std::string& key : keys) items.push_back(Item(key, "name of " + key));
  ASSERT_EQ(buffer_->SaveItems(items), kResultOk) << buffer_->ResultDescription();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    TItemRec item;
    ASSERT_EQ(buffer_->ReadItem(key, item), kResultOk);
    EXPECT_EQ(item.Name, "name of " + key);
    // Row fields are barcode, quantity and serial number; here all three strings are the key
    // itself.
    ASSERT_EQ(buffer_->SaveDoc(Doc(key, 1, {{key, 2, key}})), kResultOk);
    TDocRow row;
    ASSERT_EQ(buffer_->ReadDocRow(key, key, key, row), kResultOk);
    EXPECT_EQ(row.Quantity, 2);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    TDocument doc;
    ASSERT_EQ(buffer_->ReadDoc({key}, doc), kResultOk);
    EXPECT_EQ(doc.Rows, (TDocRows{{key, 2, key}}));
  }
  // Only the two named documents go. "a\"b" differs from "a'b" by one character and must survive.
  ASSERT_EQ(buffer_->DeleteDoc({"id", "a'b"}), kResultOk);
  EXPECT_EQ(DocIds(1).size(), std::size(keys) - 2);
  TDocument doc;
  EXPECT_EQ(buffer_->ReadDoc({"id"}, doc), kResultDocumentNotFound);
  EXPECT_EQ(buffer_->ReadDoc({"a\"b"}, doc), kResultOk);
}

// The second save changes 111 from 1 to 5 and removes 222 because its new quantity is 0. It skips
// 444, also 0, and keeps 333. The header takes the new type 0 and description "second".
TEST_F(DataBufferTest, SavingADocumentMergesRowsAndDropsZeroQuantities) {
  ASSERT_EQ(buffer_->SaveDoc(Doc("D1", 1, {{"111", 1, ""}, {"222", 2, "S1"}, {"333", 3, ""}}, 1, "first")),
            kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("D1", 1, {{"111", 5, ""}, {"222", 0, "S1"}, {"444", 0, ""}}, 0, "second")),
            kResultOk);
  TDocument doc;
  ASSERT_EQ(buffer_->ReadDoc({"D1"}, doc), kResultOk);
  // The assembled document comes back without an ID.
  EXPECT_EQ(doc.DocumentID, "");
  EXPECT_EQ(doc.DocumentType, 0);
  EXPECT_EQ(doc.Source, 1);
  EXPECT_EQ(doc.Description, "second");
  EXPECT_EQ(doc.Rows, (TDocRows{{"333", 3, ""}, {"111", 5, ""}}));  // a replaced row counts as newly written
}

// Rows of several documents are joined by ID, A before B, not in the requested order B, A. The
// missing ID is ignored, and the header here is A's: source 0, type 0 and "desc A".
TEST_F(DataBufferTest, ReadDocAssemblesSeveralDocumentsInIdOrder) {
  ASSERT_EQ(buffer_->SaveDoc(Doc("B", 1, {{"b1", 1, ""}, {"b2", 2, ""}}, 1, "desc B")), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("A", 0, {{"a1", 3, "s"}}, 0, "desc A")), kResultOk);
  TDocument doc;
  ASSERT_EQ(buffer_->ReadDoc({"B", "A", "missing"}, doc), kResultOk);
  EXPECT_EQ(doc, Doc("", 0, {{"a1", 3, "s"}, {"b1", 1, ""}, {"b2", 2, ""}}, 0, "desc A"));
}

// Source 0's headers come back sorted by ID (A, B, C), not in save order (C, A, B), and Z of
// source 1 is left out. A document with no rows is still listed, and rows within B keep write
// order b1, b0.
TEST_F(DataBufferTest, ReadDocsListsEveryHeaderOfTheSourceInIdOrder) {
  ASSERT_EQ(buffer_->SaveDoc(Doc("C", 0, {{"c", 1, ""}}, 1, "c")), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("A", 0, {}, 0, "no rows")), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("B", 0, {{"b1", 1, ""}, {"b0", 2, ""}})), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("Z", 1, {{"z", 1, ""}})), kResultOk);
  TDocuments docs;
  ASSERT_EQ(buffer_->ReadDocs(0, docs), kResultOk);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], Doc("A", 0, {}, 0, "no rows"));
  EXPECT_EQ(docs[1], Doc("B", 0, {{"b1", 1, ""}, {"b0", 2, ""}}));
  EXPECT_EQ(docs[2], Doc("C", 0, {{"c", 1, ""}}, 1, "c"));

  // The same headers come back with their rows left empty.
  ASSERT_EQ(buffer_->ReadDocsHeaders(0, docs), kResultOk);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[2], Doc("C", 0, {}, 1, "c"));
  EXPECT_EQ(DocIds(1), TStringArray{"Z"});
}

// ClearDocs empties both sources but leaves items; ClearItems then makes ReadItems report not
// found.
TEST_F(DataBufferTest, ClearingEmptiesWhatItNames) {
  ASSERT_EQ(buffer_->SaveItems({Item("1")}), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("H", 0, {{"1", 1, ""}})), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("T", 1, {{"1", 1, ""}})), kResultOk);
  ASSERT_EQ(buffer_->ClearDocs(), kResultOk);
  EXPECT_TRUE(DocIds(0).empty());
  EXPECT_TRUE(DocIds(1).empty());
  TItemsArray items;
  EXPECT_EQ(buffer_->ReadItems(items), kResultOk);
  ASSERT_EQ(buffer_->ClearItems(), kResultOk);
  EXPECT_EQ(buffer_->ReadItems(items), kResultItemNotFound);
}

TEST_F(DataBufferTest, DataOutlivesTheStore) {
  ASSERT_EQ(buffer_->SaveItems({Item("1")}), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("D", 1, {{"1", 2.5, ""}})), kResultOk);
  // A new instance starts closed, and after Enable it reads what the previous one wrote to the
  // same file.
  buffer_ = std::make_unique<TDataBuffer>();
  EXPECT_FALSE(buffer_->IsOpen());
  ASSERT_EQ(buffer_->Enable(), kResultOk);
  TItemRec item;
  EXPECT_EQ(buffer_->ReadItem("1", item), kResultOk);
  TDocument doc;
  ASSERT_EQ(buffer_->ReadDoc({"D"}, doc), kResultOk);
  EXPECT_EQ(doc.Rows, (TDocRows{{"1", 2.5, ""}}));

  // Switching the ID and enabling again opens a separate file named ID plus ".db" in the same
  // folder, which does not hold the items saved under "0".
  buffer_->SetDBID("other");
  ASSERT_EQ(buffer_->Enable(), kResultOk);
  EXPECT_EQ(buffer_->ReadItem("1", item), kResultItemNotFound);
  EXPECT_TRUE(fs::exists(buffer_->DBPath() + "other.db"));
}

TEST_F(DataBufferTest, DeviceIdsThatLeaveTheFolderAreRefused) {
  // The fixture's file is closed first, and the whole tree under root_ is listed so the test can
  // show that refused IDs create nothing.
  buffer_->Disable();
  const auto listing = [&] {
    return std::set<fs::path>{fs::recursive_directory_iterator(root_), fs::recursive_directory_iterator{}};
  };
  const std::set<fs::path> before = listing();
  // IDs with a slash, the dot names, an absolute path and an embedded NUL are refused. "Терминал
  // 1..a", with dots inside a name, Cyrillic and a space, is accepted.
  for (const std::string& id : {std::string("a/b"), std::string("../x"), std::string("/tmp/x"), std::string("."),
                                std::string(".."), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    buffer_->SetDBID(id);
    EXPECT_EQ(buffer_->Enable(), kResultUnknownError);
    EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("Недопустимый идентификатор терминала"));
    EXPECT_FALSE(buffer_->IsOpen());
  }
  EXPECT_EQ(listing(), before);
  buffer_->SetDBID("Терминал 1..a");
  EXPECT_EQ(buffer_->Enable(), kResultOk);
}

TEST_F(DataBufferTest, EveryFailureBecomes1001WithItsText) {
  // Without a connection, every call fails with kResultUnknownError and says "not open".
  buffer_->Disable();
  TItemsArray items;
  EXPECT_EQ(buffer_->ReadItems(items), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("not open"));
  EXPECT_EQ(buffer_->SaveItems({Item("1")}), kResultUnknownError);
  EXPECT_EQ(buffer_->ClearDocs(), kResultUnknownError);

  // A file of 4096 'x' bytes sits where the "broken" ID's database goes; SQLite reports it is not
  // a database, and the buffer stays closed.
  std::ofstream(buffer_->DBPath() + "broken.db") << std::string(4096, 'x');
  buffer_->SetDBID("broken");
  EXPECT_EQ(buffer_->Enable(), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("SQLITE_NOTADB"));
  EXPECT_FALSE(buffer_->IsOpen());
}

TEST_F(DataBufferTest, AFailingRecordKeepsWhatWasWrittenBeforeIt) {
  // Records are written one at a time: item 1 is kept, item 2's NaN quantity fails with text
  // naming Quantity, and item 3 is never written. SaveDoc behaves the same way: 1e30 cannot become
  // thousandths in int64, so only the first row remains.
  EXPECT_EQ(buffer_->SaveItems({Item("1"), Item("2", "bad", 0, NAN), Item("3")}), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("Quantity"));
  TItemsArray items;
  ASSERT_EQ(buffer_->ReadItems(items), kResultOk);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Barcode, "1");
  EXPECT_EQ(buffer_->SaveDoc(Doc("D", 1, {{"1", 1, ""}, {"2", 1e30, ""}})), kResultUnknownError);
  TDocument doc;
  ASSERT_EQ(buffer_->ReadDoc({"D"}, doc), kResultOk);
  EXPECT_EQ(doc.Rows.size(), 1u);
  // The connection is left without an open transaction.
  EXPECT_EQ(buffer_->SaveItems({Item("4")}), kResultOk);
}

// Stored files are shared with earlier and later versions: the schema is exactly this one.
TEST_F(DataBufferTest, TheSchemaIsTheStoredFilesOne) {
  // The count is 4 because SQLite keeps a NULL sql for the automatic indexes of primary keys, so
  // the query counts only these entries.
  const std::pair<const char*, std::string> expected[] = {
      {"items",
       "CREATE TABLE items (barcode TEXT PRIMARY KEY, name TEXT, unit TEXT, additionaldata TEXT, series TEXT, "
       "quality TEXT, price INTEGER, quantity INTEGER, useserialnum INTEGER, useweight INTEGER, usefractvalue "
       "INTEGER)"},
      {"docheaders", "CREATE TABLE docheaders (id TEXT PRIMARY KEY, docsource INTEGER, doctype INTEGER, description TEXT)"},
      {"doctables",
       "CREATE TABLE doctables (docid TEXT NOT NULL, barcode TEXT NOT NULL, quantity INTEGER, serialnum TEXT NOT "
       "NULL, FOREIGN KEY(docid) REFERENCES docheaders(id), PRIMARY KEY (docid, barcode, serialnum))"},
      {"docid", "CREATE INDEX docid on doctables (docid)"},
  };
  SqliteDatabase raw;
  raw.Open(buffer_->DatabaseFile());
  EXPECT_EQ(raw.QueryInt64("SELECT count(*) FROM sqlite_master WHERE sql IS NOT NULL"), std::ssize(expected));
  for (const auto& [name, sql] : expected) {
    SqliteStatement stmt = raw.Prepare("SELECT sql FROM sqlite_master WHERE name = ?");
    stmt.Bind(1, name);
    ASSERT_TRUE(stmt.Step()) << name;
    EXPECT_EQ(stmt.Text(0), sql);  // the engine keeps the text without "IF NOT EXISTS"
  }
}

// What other programs read from the file: prices in hundredths, quantities in thousandths, flags 1 and 0.
TEST_F(DataBufferTest, StoredValuesUseTheFileEncodings) {
  // Worked values: 123456 becomes price 1234, 1.001 becomes 1001, and the flags true, false, true
  // become 1, 0, 1. The second item gives -123 and 0. The document quantity 2.5 becomes 2500, and
  // doctype 200 is stored unchanged.
  ASSERT_EQ(buffer_->SaveItems({{"1", "n", "u", "a", "s", "q", 123456, 1.001, true, false, true},
                                {"2", "n", "u", "a", "s", "q", -12390, 0.0004, false, true, false}}),
            kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("D", 1, {{"1", 2.5, "S"}}, 200, "d")), kResultOk);
  SqliteDatabase raw;
  raw.Open(buffer_->DatabaseFile());
  // Returns an empty vector when no row matches, so a missing row shows up as a mismatch.
  const auto row = [&](const std::string& sql) {  // the five columns of the first row
    SqliteStatement stmt = raw.Prepare(sql);
    std::vector<int64_t> values;
    if (stmt.Step()) {
      for (int i = 0; i < 5; ++i) values.push_back(stmt.Int64(i));
    }
    return values;
  };
  const std::string item = "SELECT price, quantity, useserialnum, useweight, usefractvalue FROM items WHERE barcode = ";
  EXPECT_EQ(row(item + "'1'"), (std::vector<int64_t>{1234, 1001, 1, 0, 1}));
  EXPECT_EQ(row(item + "'2'"), (std::vector<int64_t>{-123, 0, 0, 1, 0}));
  EXPECT_EQ(row("SELECT docsource, doctype, quantity, 0, 0 FROM docheaders JOIN doctables ON docid = id"),
            (std::vector<int64_t>{1, 200, 2500, 0, 0}));
}

// Replacing the catalogue or a document is all or nothing: an engine failure in the middle (injected with a
// trigger) leaves the old catalogue or document as it was, with the failure's text.
TEST_F(DataBufferTest, ReplacingIsAllOrNothing) {
  ASSERT_EQ(buffer_->SaveItems({Item("old1"), Item("old2")}), kResultOk);
  ASSERT_EQ(buffer_->SaveDoc(Doc("D", 0, {{"1", 1, ""}, {"2", 2, ""}}, 0, "old")), kResultOk);
  {
    SqliteDatabase raw;
    raw.Open(buffer_->DatabaseFile());
    // Each trigger aborts the insert of barcode 'boom' inside its table, forcing an engine failure
    // partway through a replacement.
    raw.Execute(
        "CREATE TRIGGER fail_items BEFORE INSERT ON items WHEN NEW.barcode = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"
        "CREATE TRIGGER fail_rows BEFORE INSERT ON doctables WHEN NEW.barcode = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }
  const auto barcodes = [&] {
    TItemsArray items;
    buffer_->ReadItems(items);
    TStringArray result;
    for (const TItemRec& item : items) result.push_back(item.Barcode);
    return result;
  };
  const auto stored = [&] {
    TDocument doc;
    buffer_->ReadDoc({"D"}, doc);
    return doc;
  };

  // Unlike SaveItems, a failure here, whether the trigger or the NaN quantity, leaves the old
  // catalogue whole.
  EXPECT_EQ(buffer_->ReplaceItems({Item("new1"), Item("boom"), Item("new2")}), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("injected failure"));
  EXPECT_EQ(barcodes(), (TStringArray{"old1", "old2"}));
  EXPECT_EQ(buffer_->ReplaceItems({Item("new1"), Item("new2", "bad", 0, NAN)}), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("Quantity"));
  EXPECT_EQ(barcodes(), (TStringArray{"old1", "old2"}));

  EXPECT_EQ(buffer_->ReplaceDoc(Doc("D", 1, {{"3", 3, ""}, {"boom", 1, ""}}, 1, "new")), kResultUnknownError);
  EXPECT_THAT(buffer_->ResultDescription(), HasSubstr("injected failure"));
  EXPECT_EQ(stored(), Doc("", 0, {{"1", 1, ""}, {"2", 2, ""}}, 0, "old"));

  // Without a failure the old content is gone, the new one complete; zero rows are dropped as on saving.
  ASSERT_EQ(buffer_->ReplaceItems({Item("new2"), Item("new1")}), kResultOk);
  // The new catalogue keeps the order it was given: new2, then new1.
  EXPECT_EQ(barcodes(), (TStringArray{"new2", "new1"}));
  ASSERT_EQ(buffer_->ReplaceDoc(Doc("D", 1, {{"3", 3, ""}, {"4", 0, ""}}, 1, "new")), kResultOk);
  EXPECT_EQ(stored(), Doc("", 1, {{"3", 3, ""}}, 1, "new"));
  ASSERT_EQ(buffer_->ReplaceItems({}), kResultOk);
  EXPECT_TRUE(barcodes().empty());
  // Replacing an ID that has nothing stored simply creates the document.
  ASSERT_EQ(buffer_->ReplaceDoc(Doc("E", 0, {})), kResultOk);  // nothing stored under that ID yet
  EXPECT_EQ(DocIds(0), TStringArray{"E"});
}

// A child process rewrites the whole catalogue and one document over and over, each save one transaction, and
// is killed at some moment. The file must open, pass the integrity check and hold one complete generation.
TEST_F(DataBufferTest, AProcessKilledMidTransactionLeavesAConsistentFile) {
  // Both counts are large, so each save takes a noticeable time and a kill is likely to land
  // inside one.
  constexpr int kItems = 20000;
  constexpr int kRows = 5000;
  const std::string folder = buffer_->DBPath();
  buffer_.reset();
  int journals_seen = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string id = "crash" + std::to_string(attempt);
    int exit_code = 0;
    // The child calls ready once the first generation is saved. The delay grows with the attempt,
    // from 5 ms at attempt 0 to 75 ms at attempt 7, and the last check looks for SQLite's rollback
    // journal beside the file.
    const bool killed = testing::RunAndKill(
        [&](const std::function<void()>& ready) {
          TDataBuffer store(folder);
          store.SetDBID(id);
          // Exit codes 2, 3 and 4 tell which step failed when the child ends by itself, as
          // reported on the assertion below.
          if (store.Enable() != kResultOk) _exit(2);
          // Two generations built beforehand, so that nearly all of the child's time is spent inside
          // transactions.
          TItemsArray items[2];
          TDocument docs[2];
          for (int g = 0; g < 2; ++g) {
            // Generation 0 names every item "A" and generation 1 "B"; document quantities are 1
            // and 2. A mix of generations would therefore show two distinct names or quantities.
            for (int i = 0; i < kItems; ++i) items[g].push_back(Item(std::to_string(i), g == 0 ? "A" : "B"));
            docs[g] = Doc("D", 1, {});
            for (int i = 0; i < kRows; ++i) docs[g].Rows.push_back({std::to_string(i), double(g + 1), ""});
          }
          // The loop alternates the two generations and never ends, so the child stops only when
          // it is killed.
          for (int generation = 0;; ++generation) {
            if (store.SaveItems(items[generation % 2]) != kResultOk) _exit(3);
            if (store.SaveDoc(docs[generation % 2]) != kResultOk) _exit(4);
            if (generation == 0) ready();
          }
        },
        std::chrono::milliseconds(10 * attempt + 5), &exit_code,
        [&] { return fs::exists(folder + id + ".db-journal"); });
    ASSERT_TRUE(killed) << "child ended early with " << exit_code;
    // A journal still present after the kill means the kill landed inside a transaction.
    if (fs::exists(folder + id + ".db-journal")) ++journals_seen;

    SqliteDatabase db;
    // SQLite rolls back a leftover journal when the file is next read, so this check sees the last
    // committed generation.
    db.Open(folder + id + ".db");
    testing::ExpectIntact(db);
    EXPECT_EQ(db.QueryInt64("SELECT count(*) FROM items"), kItems);
    EXPECT_EQ(db.QueryInt64("SELECT count(DISTINCT name) FROM items"), 1);
    EXPECT_EQ(db.QueryInt64("SELECT count(*) FROM doctables"), kRows);
    EXPECT_EQ(db.QueryInt64("SELECT count(DISTINCT quantity) FROM doctables"), 1);
    db.Close();

    // The buffer itself must still open the file after the crash.
    TDataBuffer store(folder);
    store.SetDBID(id);
    EXPECT_EQ(store.Enable(), kResultOk) << store.ResultDescription();
  }
  EXPECT_GE(journals_seen, 1) << "no kill landed inside a transaction";
}

}  // namespace
}  // namespace dct
