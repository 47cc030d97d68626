/*
 * Tests the terminal-command processor from two sides: terminal commands go through ExecuteCommand
 * under the shared command lock, and host operations call the buffer methods directly. Each check
 * is made on a result code and its description text. The fixtures build on each other:
 * TempAppDataTest points DCT_COMMON_APPDATA at a fresh temporary folder so that each processor's
 * database file lands there, DeviceTest adds one enabled processor "T1", and ListenerTest installs
 * a fake shared listener. Other tests cover the static registry of processors, a child process
 * killed while it replaces data, a process that cannot load the SQLite library, and commands, host
 * calls and lookups running at the same time.
 */
#include "service/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "buffer/sqlite_database.h"
#include "buffer/sqlite_library.h"
#include "device/result_codes.h"
#include "support/kill_child.h"
#include "service/service_listener.h"

namespace dct {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Collects the three things ExecuteCommand hands back: the result code, the output Variant and the
// description text.
struct Outcome {
  int32_t result;
  Variant output;
  std::string description;
};

// Runs one terminal command the way the endpoint does: under the command lock.
Outcome Execute(TDevice& device, std::string_view command, const Variant& input = Variant()) {
  // Value-initialised, so result starts at 0 and both output and description start empty before
  // ExecuteCommand fills them.
  Outcome outcome{};
  // Held for the whole call; the concurrency test takes the same lock around its own
  // ExecuteCommand calls, so both paths are serialised the same way.
  std::lock_guard lock(CommandLock());
  outcome.result = device.ExecuteCommand(command, input, outcome.output, outcome.description);
  return outcome;
}

// Builds a command's one-dimensional input array; for example, Args({Variant(0), Variant("555")})
// is the mode-and-barcode input that GetItemInfo takes below.
Variant Args(std::initializer_list<Variant> values) { return Variant::ArrayOf(values); }

// Converts rows into the table form that PushDocumentData reads as its fourth element.
Variant RowsTable(const TDocRows& rows) { return RowsToVariant(rows); }

// Every item gets price 123400 and quantity 1; the off-line GetItemInfo test reads that price back
// through ToCurrency as 123400.
TItemRec Item(std::string barcode, std::string name = "item") {
  TItemRec item;
  item.Barcode = std::move(barcode);
  item.Name = std::move(name);
  item.Price = 123400;
  item.Quantity = 1;
  return item;
}

// A temporary common application data folder: every processor's buffer lives there.
class TempAppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable; on success
    // pattern holds the path of the folder it created.
    std::string pattern = (fs::temp_directory_path() / "dct_device_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The optional stays empty when the variable was unset, so TearDown unsets it again instead of
    // setting it to an empty value.
    if (const char* previous = std::getenv("DCT_COMMON_APPDATA")) previous_ = previous;
    setenv("DCT_COMMON_APPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    // The folder the test run set for stray buffers, if any, comes back.
    if (previous_) {
      setenv("DCT_COMMON_APPDATA", previous_->c_str(), 1);
    } else {
      unsetenv("DCT_COMMON_APPDATA");
    }
    // Runs after the variable is restored and deletes every database file the test's processors
    // created under the folder.
    fs::remove_all(root_);
  }
  std::string root_;
  std::optional<std::string> previous_;
};

// A processor with device ID "T1", enabled on a buffer in a temporary common folder.
class DeviceTest : public TempAppDataTest {
 protected:
  void SetUp() override {
    TempAppDataTest::SetUp();
    // Created after the variable is set, so Enable places T1.db under root_ (the failure test
    // checks the exact path).
    device_ = std::make_unique<TDevice>();
    device_->SetDeviceID("T1");
    ASSERT_EQ(device_->Enable(), kResultOk) << device_->ResultDescription();
  }
  void TearDown() override {
    // The processor is destroyed before the base class deletes the folder that holds its file.
    device_.reset();
    TempAppDataTest::TearDown();
  }

  // Input order is document ID, document type 1, on-line flag, rows table and description; because
  // the type is always 1, pushed documents appear in ReadDocsHeadersFromBuff(1, ...).
  Outcome Push(const std::string& id, const TDocRows& rows, int online = 0, std::string description = "desc") {
    return Execute(*device_, "PushDocumentData",
               Args({Variant(id), Variant(1), Variant(online), RowsTable(rows), Variant(description)}));
  }
  // The read's result is not checked; callers compare the returned rows only.
  TDocRows StoredRows(const std::string& id) {
    TDocument doc;
    device_->ReadDocFromBuff({id}, doc);
    return doc.Rows;
  }
  // Counts the rows of DownloadItems' table along the first dimension. Any failure, including the
  // item-not-found answer for an empty catalogue, counts as 0.
  size_t StoredItems() {
    TDocuments unused;
    const Outcome out = Execute(*device_, "DownloadItems");
    return out.result == kResultOk ? out.output.At(0).Count(1) : 0;
  }

  std::unique_ptr<TDevice> device_;
};

// A second processor beside device_. Before any setter runs, CheckIn reports "unknown" as the name
// and version and an empty licence, with every command name in order as a string.
TEST_F(DeviceTest, FreshProcessorAnswersCheckInWithItsCommandTable) {
  TDevice fresh;
  ASSERT_EQ(fresh.Enable(), kResultOk);
  const Outcome out = Execute(fresh, "CheckIn");
  ASSERT_EQ(out.result, kResultOk);
  EXPECT_EQ(out.description, "Нет ошибок");
  // The four elements are application name, application version, the list of command names and the
  // licence ID.
  ASSERT_EQ(out.output.Count(), 4u);
  EXPECT_EQ(out.output.At(0).ToString(), "unknown");
  EXPECT_EQ(out.output.At(1).ToString(), "unknown");
  EXPECT_EQ(out.output.At(3).ToString(), "");
  const Variant names = out.output.At(2);
  const char* expected[] = {"Echo",         "CheckIn",          "DownloadItems",   "ClearData",
                            "GetItemInfo",  "GetDocuments",     "PushDocumentData", "SaveItemsToBuff",
                            "ReadDocFromBuff", "ReadDocsHeadersFromBuff", "DeleteDocFromBuffer",
                            "ClearItemsFromBuffer"};
  ASSERT_EQ(names.Count(), std::size(expected));
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(expected)); ++i) {
    EXPECT_EQ(names.At(i).Type(), VT_BSTR);
    EXPECT_EQ(names.At(i).ToString(), expected[i]);
  }

  // The setters change what the next CheckIn reports, and the lower-case "checkin" still matches
  // the command.
  fresh.SetAppName("Ломар");
  fresh.SetAppVersion("1.1.0");
  fresh.SetLicenseID("LIC-7");
  const Outcome again = Execute(fresh, "checkin");
  EXPECT_EQ(again.output.At(0).ToString(), "Ломар");
  EXPECT_EQ(again.output.At(1).ToString(), "1.1.0");
  EXPECT_EQ(again.output.At(3).ToString(), "LIC-7");
}

// Echo hands its input back unchanged. Letter case of ASCII names is ignored, but a trailing
// space, an empty name or a prefix is not accepted.
TEST_F(DeviceTest, CommandNamesIgnoreAsciiCaseOnly) {
  const Variant three = Args({Variant(1), Variant("two"), Variant(3.5)});
  for (const char* name : {"Echo", "echo", "ECHO"}) {
    const Outcome out = Execute(*device_, name, three);
    EXPECT_EQ(out.result, kResultOk) << name;
    ASSERT_EQ(out.output.Count(), 3u);
    EXPECT_EQ(out.output.At(1).ToString(), "two");
  }
  // Without input, Echo echoes an empty Variant.
  EXPECT_EQ(Execute(*device_, "Echo").output.Type(), VT_EMPTY);
  // "Эхо" is written in Cyrillic letters, so ASCII case folding can never match it to Echo.
  for (const char* name : {"Echo ", "", "Ech", "Эхо"}) {
    const Outcome out = Execute(*device_, name, three);
    EXPECT_EQ(out.result, kResultUnknownCommand) << name;
    EXPECT_EQ(out.description, "Команда не распознана устройством");
    EXPECT_TRUE(out.output.IsEmpty());
  }
}

// Each case is a missing input, a wrong element type, too few elements, or a two-dimensional value
// where a one-dimensional array is expected. Every case must answer kResultBadParameters and leave
// the stored item and D1 alone, and D2 is never created.
TEST_F(DeviceTest, UnreadableInputsGive1004AndChangeNothing) {
  ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("1")}), kResultOk);
  ASSERT_EQ(device_->SaveDocToBuff({"D1", 0, 0, "", {{"1", 1, ""}}}, false), kResultOk);
  // A 1x10 table that the cases below pass as item data and expect SaveItemsToBuff to reject.
  const Variant ten_columns = Variant::Array2(1, 10);
  const struct {
    const char* command;
    Variant input;
  } cases[] = {
      {"ClearData", Variant()},
      {"ClearData", Args({Variant("x")})},
      {"ClearData", Args({})},
      {"GetItemInfo", Variant()},
      {"GetItemInfo", Args({Variant(0)})},
      {"GetItemInfo", Args({Variant("zero"), Variant("1")})},
      {"PushDocumentData", Variant()},
      {"PushDocumentData", Args({Variant("D2"), Variant(0), Variant(0), Variant("rows"), Variant("")})},
      {"PushDocumentData", Args({Variant("D2"), Variant(0), Variant(0), RowsTable({{"1", 1, ""}})})},
      {"SaveItemsToBuff", Variant()},
      {"SaveItemsToBuff", Args({Variant(0), ten_columns})},
      {"SaveItemsToBuff", Args({Variant(0)})},
      {"ReadDocFromBuff", Variant()},
      {"ReadDocFromBuff", Args({Variant("D1")})},
      {"ReadDocsHeadersFromBuff", Variant()},
      {"ReadDocsHeadersFromBuff", Args({Variant("source")})},
      {"DeleteDocFromBuffer", Variant()},
      {"DeleteDocFromBuffer", Args({Variant(Variant::Array2(1, 1))})},
      {"ClearData", Variant::Array2(1, 1)},
  };
  for (const auto& c : cases) {
    const Outcome out = Execute(*device_, c.command, c.input);
    EXPECT_EQ(out.result, kResultBadParameters) << c.command;
    EXPECT_EQ(out.description, "Ошибка входных параметров команды");
  }
  // Proves that none of the rejected calls changed the buffer: one item, D1 with one row, and
  // still no D2.
  EXPECT_EQ(StoredItems(), 1u);
  EXPECT_EQ(StoredRows("D1").size(), 1u);
  TDocument doc;
  EXPECT_EQ(device_->ReadDocFromBuff({"D2"}, doc), kResultDocumentNotFound);
}

TEST_F(DeviceTest, NotFoundCodesWithTheirTexts) {
  ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("555")}), kResultOk);
  // The second GetItemInfo case names a barcode that is in the catalogue together with document
  // D1, which does not exist, so it must still answer item-not-found; its text is not checked
  // because text is nullptr.
  const struct {
    const char* command;
    Variant input;
    int32_t result;
    const char* text;
  } cases[] = {
      {"GetItemInfo", Args({Variant(0), Variant("123")}), 6501, "Товар с указанными параметрами не найден"},
      {"GetItemInfo", Args({Variant(0), Variant("555"), Variant("D1")}), 6501, nullptr},
      {"ReadDocFromBuff", Args({Args({Variant("X"), Variant("Y")})}), 6502,
       "Документ с указанными параметрами не найден"},
      {"ReadDocsHeadersFromBuff", Args({Variant(1)}), 6507, "Документы для загрузки отсутствуют"},
  };
  for (const auto& c : cases) {
    const Outcome out = Execute(*device_, c.command, c.input);
    EXPECT_EQ(out.result, c.result) << c.command;
    if (c.text != nullptr) {
      EXPECT_EQ(out.description, c.text);
    }
  }
  // After the catalogue is cleared, DownloadItems answers kResultItemNotFound instead of an empty
  // table.
  ASSERT_EQ(device_->ClearItemsFromBuffer(), kResultOk);
  EXPECT_EQ(Execute(*device_, "DownloadItems").result, kResultItemNotFound);
}

// Element 11 of the item info is the quantity from the matching row of the named document. Without
// a document it is 0, and with D1 and serial SN1 it is 2.5.
TEST_F(DeviceTest, GetItemInfoOffLineWithAndWithoutDocument) {
  ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("555", "Хлеб")}), kResultOk);
  ASSERT_EQ(device_->SaveDocToBuff({"D1", 0, 1, "", {{"555", 2.5, "SN1"}}}, false), kResultOk);
  Outcome out = Execute(*device_, "GetItemInfo", Args({Variant(0), Variant("555")}));
  ASSERT_EQ(out.result, kResultOk);
  ASSERT_EQ(out.output.Count(), 1u);
  Variant info = out.output.At(0);
  ASSERT_EQ(info.Count(), kItemInfoElements);
  EXPECT_EQ(info.At(0).ToString(), "555");
  EXPECT_EQ(info.At(1).ToString(), "Хлеб");
  EXPECT_EQ(info.At(6).ToCurrency(), 123400);
  EXPECT_EQ(info.At(11).ToDouble(), 0.0);

  out = Execute(*device_, "GetItemInfo", Args({Variant(0), Variant("555"), Variant("D1"), Variant("SN1")}));
  ASSERT_EQ(out.result, kResultOk);
  EXPECT_EQ(out.output.At(0).At(11).ToDouble(), 2.5);
  // D1's row for 555 carries serial SN1, so asking for D1 without a serial matches no row, and the
  // test expects item-not-found.
  EXPECT_EQ(Execute(*device_, "GetItemInfo", Args({Variant(0), Variant("555"), Variant("D1")})).result,
            kResultItemNotFound);
}

// On-line mode without a GetItemInfo callback answers kResultNotSupported. With a callback, the
// callback receives a default TItemRec, and its return value becomes the command's result.
TEST_F(DeviceTest, OnLineItemQueryGoesThroughTheCallback) {
  EXPECT_EQ(Execute(*device_, "GetItemInfo", Args({Variant(1), Variant("123")})).result, kResultNotSupported);

  std::vector<std::string> asked;
  int32_t answer = kResultOk;
  device_->SetGetItemInfo([&](const std::string& barcode, TItemRec& item) {
    asked.push_back(barcode);
    EXPECT_EQ(item, TItemRec{});
    item = Item(barcode, "from host");
    return answer;
  });
  // The test expects mode 256 to take the on-line path here: the callback is asked for "123".
  Outcome out = Execute(*device_, "GetItemInfo", Args({Variant(256), Variant("123")}));  // integer mode: on-line
  ASSERT_EQ(out.result, kResultOk);
  EXPECT_EQ(out.output.At(0).At(1).ToString(), "from host");
  EXPECT_EQ(asked, std::vector<std::string>{"123"});

  // answer is captured by reference, so this changes what the callback returns on its next call.
  answer = kResultTimeout;
  out = Execute(*device_, "GetItemInfo", Args({Variant(1), Variant("123")}));
  EXPECT_EQ(out.result, kResultTimeout);
  EXPECT_EQ(out.description, "Истек таймаут ожидания");
  // A failed on-line query leaves the output empty.
  EXPECT_TRUE(out.output.IsEmpty());

  // A thrown Error becomes kResultUnknownError, and the Error's text becomes the description.
  device_->SetGetItemInfo([](const std::string&, TItemRec&) -> int32_t {
    throw Error("Менеджер оборудования недоступен");
  });
  out = Execute(*device_, "GetItemInfo", Args({Variant(1), Variant("123")}));
  EXPECT_EQ(out.result, kResultUnknownError);
  EXPECT_EQ(out.description, "Менеджер оборудования недоступен");
}

// Pushing to an existing ID merges the rows. Trace: P1 holds 111:1 and 222:2 with serial S; the
// second push brings 111:5, 222:0 with serial S and 333:3. That leaves 111:5 and 333:3: the
// quantity is replaced, the zero-quantity row is dropped and the new row is appended.
TEST_F(DeviceTest, PushedDocumentsMergeAndLoseZeroRows) {
  Outcome out = Push("P1", {{"111", 1, ""}, {"222", 2, "S"}}, 0, "Приход");
  ASSERT_EQ(out.result, kResultOk);
  ASSERT_EQ(out.output.Count(), 1u);
  EXPECT_EQ(out.output.At(0).ToString(), "Приход");
  ASSERT_EQ(Push("P1", {{"111", 5, ""}, {"222", 0, "S"}, {"333", 3, ""}}).result, kResultOk);
  EXPECT_EQ(StoredRows("P1"), (TDocRows{{"111", 5, ""}, {"333", 3, ""}}));

  // A push with no rows still creates a document header with its description and type.
  ASSERT_EQ(Push("P2", {}, 0, "пустой").result, kResultOk);
  TDocuments headers;
  ASSERT_EQ(device_->ReadDocsHeadersFromBuff(1, headers), kResultOk);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].DocumentID, "P2");
  EXPECT_EQ(headers[1].Description, "пустой");
  EXPECT_EQ(headers[1].DocumentType, 1);
  // A rows table encoded as an empty one-dimensional array is an empty rows table too.
  EXPECT_EQ(Execute(*device_, "PushDocumentData",
                Args({Variant("P3"), Variant(0), Variant(0), Variant::Array(0), Variant("")}))
                .result,
            kResultOk);
}

// An on-line push stores the document before asking the SetDocumentInfo callback. Without a
// callback the answer is kResultNotSupported, yet the row is already stored.
TEST_F(DeviceTest, OnLinePushAsksTheHostAfterStoring) {
  EXPECT_EQ(Push("P1", {{"1", 1, ""}}, 1).result, kResultNotSupported);
  EXPECT_EQ(StoredRows("P1").size(), 1u);  // stored before the host was asked

  std::string seen_id;
  int32_t seen_type = -1;
  device_->SetSetDocumentInfo([&](const std::string& id, int32_t type, std::string& description) {
    seen_id = id;
    seen_type = type;
    EXPECT_EQ(description, "");
    description = "Принято хостом";
    return kResultOk;
  });
  // The callback receives the ID, the type and an empty description; the description it writes
  // back becomes the command's output.
  const Outcome out = Push("P2", {{"1", 1, ""}}, 257);  // low byte 1: on-line
  ASSERT_EQ(out.result, kResultOk);
  EXPECT_EQ(out.output.At(0).ToString(), "Принято хостом");
  EXPECT_EQ(seen_id, "P2");
  EXPECT_EQ(seen_type, 1);

  // Cleared so that an empty value after the next push proves the callback was not called.
  seen_id.clear();
  ASSERT_EQ(Push("P3", {{"1", 1, ""}}, 256).result, kResultOk);  // low byte 0: off-line
  EXPECT_EQ(seen_id, "");
}

// GetDocuments lists only the documents saved with SaveDocToBuff, not the pushed T1, in the
// kTerminalDocumentColumns layout: ID, type, rows table, description. H1 comes first although it
// was saved second.
TEST_F(DeviceTest, GetDocumentsListsHostDocumentsInTheTerminalLayout) {
  Outcome out = Execute(*device_, "GetDocuments");
  ASSERT_EQ(out.result, kResultOk);
  EXPECT_EQ(out.output.At(0).Count(1), 0u);

  ASSERT_EQ(device_->SaveDocToBuff({"H2", 1, 0, "второй", {{"1", 1.5, ""}}}, false), kResultOk);
  ASSERT_EQ(device_->SaveDocToBuff({"H1", 0, 0, "первый", {}}, false), kResultOk);
  ASSERT_EQ(Push("T1", {{"1", 1, ""}}).result, kResultOk);
  out = Execute(*device_, "GetDocuments");
  ASSERT_EQ(out.result, kResultOk);
  const Variant list = out.output.At(0);
  ASSERT_EQ(list.Count(1), 2u);
  ASSERT_EQ(list.Count(2), kTerminalDocumentColumns);
  EXPECT_EQ(list.At(0, 0).ToString(), "H1");
  // H1 was saved without rows, so its rows table has zero rows.
  EXPECT_EQ(list.At(0, 2).Count(1), 0u);
  EXPECT_EQ(list.At(1, 0).ToString(), "H2");
  EXPECT_EQ(list.At(1, 1).ToInt32(), 1);
  EXPECT_EQ(list.At(1, 2).At(0, 1).ToDouble(), 1.5);
  EXPECT_EQ(list.At(1, 3).ToString(), "второй");
  // Listing does not remove anything: a second call still finds both documents.
  EXPECT_EQ(Execute(*device_, "GetDocuments").output.At(0).Count(1), 2u);  // documents stay
}

// Expected effects: mode 1 removes documents and keeps items; mode 1 with an ID removes only that
// document; mode 0 and 256 remove both items and documents; mode 0 with D2 empties the catalogue
// but leaves one document.
TEST_F(DeviceTest, ClearDataModes) {
  const auto fill = [&] {
    ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("1")}), kResultOk);
    ASSERT_EQ(device_->SaveDocToBuff({"D1", 0, 0, "", {{"1", 1, ""}}}, false), kResultOk);
    ASSERT_EQ(Push("D2", {{"1", 1, ""}}).result, kResultOk);
  };
  // Counts the headers returned for argument 0 and for argument 1, which together cover D1 and the
  // pushed D2.
  const auto docs = [&] {
    TDocuments h0, h1;
    device_->ReadDocsHeadersFromBuff(0, h0);
    device_->ReadDocsHeadersFromBuff(1, h1);
    return h0.size() + h1.size();
  };
  const struct {
    Variant input;
    size_t items_left;
    size_t docs_left;
  } cases[] = {
      {Args({Variant(1)}), 1, 0},
      {Args({Variant(1), Variant("D1")}), 1, 1},
      {Args({Variant(0)}), 0, 0},
      {Args({Variant(256)}), 0, 0},
      {Args({Variant(0), Variant("D2")}), 0, 1},
  };
  for (const auto& c : cases) {
    fill();
    EXPECT_EQ(Execute(*device_, "ClearData", c.input).result, kResultOk);
    EXPECT_EQ(StoredItems(), c.items_left);
    EXPECT_EQ(docs(), c.docs_left);
    // Leftover documents are removed, so each case starts from none; fill's mode-0 save replaces
    // the catalogue again.
    ASSERT_EQ(device_->ClearDocsFromBuffer(), kResultOk);
  }
}

// Items come back in the order they were saved ("2" first) as a kItemColumns-wide table.
TEST_F(DeviceTest, DownloadItemsAndAutoClear) {
  ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("2"), Item("1")}), kResultOk);
  Outcome out = Execute(*device_, "DownloadItems");
  ASSERT_EQ(out.result, kResultOk);
  const Variant table = out.output.At(0);
  ASSERT_EQ(table.Count(1), 2u);
  ASSERT_EQ(table.Count(2), kItemColumns);
  EXPECT_EQ(table.At(0, 0).ToString(), "2");
  // Columns 6, 7 and 8 are a currency, a double and a boolean Variant.
  EXPECT_EQ(table.At(0, 6).Type(), VT_CY);
  EXPECT_EQ(table.At(0, 7).Type(), VT_R8);
  EXPECT_EQ(table.At(0, 8).Type(), VT_BOOL);
  EXPECT_EQ(Execute(*device_, "DownloadItems").result, kResultOk);  // kept without auto-clear

  // With auto-clear on, the first download still returns the items and empties the catalogue, so
  // the next download answers item-not-found.
  device_->SetAutoClearItems(true);
  EXPECT_EQ(Execute(*device_, "DownloadItems").result, kResultOk);
  EXPECT_EQ(Execute(*device_, "DownloadItems").result, kResultItemNotFound);
}

// Mode 1 appends to the catalogue (old plus new gives 2 items); mode 0 replaces it.
TEST_F(DeviceTest, SaveItemsCommandModes) {
  ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("old")}), kResultOk);
  EXPECT_EQ(Execute(*device_, "SaveItemsToBuff", Args({Variant(1), ItemsToVariant({Item("new")})})).result, kResultOk);
  EXPECT_EQ(StoredItems(), 2u);
  // Only the low part of the mode is read for this command: 256 replaces like 0, leaving just "x".
  EXPECT_EQ(Execute(*device_, "SaveItemsToBuff", Args({Variant(256), ItemsToVariant({Item("x")})})).result, kResultOk);
  EXPECT_EQ(StoredItems(), 1u);  // 256 reads as mode 0
  // An empty table with zero rows and kItemColumns columns, saved in mode 0, empties the
  // catalogue.
  EXPECT_EQ(Execute(*device_, "SaveItemsToBuff", Args({Variant(0), Variant::Array2(0, kItemColumns)})).result,
            kResultOk);
  EXPECT_EQ(StoredItems(), 0u);
  EXPECT_EQ(Execute(*device_, "ClearItemsFromBuffer").result, kResultOk);
}

// For the two IDs B and A, the test expects one document in the kDocumentElements layout: an empty
// ID element, description "a", and the rows of both documents, 2 in all.
TEST_F(DeviceTest, DocumentCommandsInTheirLayouts) {
  ASSERT_EQ(device_->SaveDocToBuff({"B", 1, 1, "b", {{"2", 2, ""}}}, false), kResultOk);
  ASSERT_EQ(device_->SaveDocToBuff({"A", 0, 1, "a", {{"1", 1, ""}}}, false), kResultOk);
  Outcome out = Execute(*device_, "ReadDocFromBuff", Args({Args({Variant("B"), Variant("A")})}));
  ASSERT_EQ(out.result, kResultOk);
  const Variant doc = out.output.At(0);
  ASSERT_EQ(doc.Count(), kDocumentElements);
  EXPECT_EQ(doc.At(0).ToString(), "");
  EXPECT_EQ(doc.At(3).ToString(), "a");
  EXPECT_EQ(doc.At(4).Count(1), 2u);

  // The argument may arrive as a double. A is listed first, and the rows element of a header is an
  // empty table.
  out = Execute(*device_, "ReadDocsHeadersFromBuff", Args({Variant(1.0)}));
  ASSERT_EQ(out.result, kResultOk);
  const Variant list = out.output.At(0);
  ASSERT_EQ(list.Count(1), 2u);
  EXPECT_EQ(list.At(0, 0).ToString(), "A");
  EXPECT_EQ(list.At(0, 2).ToInt32(), 0);  // headers carry no source
  EXPECT_EQ(list.At(0, 4).Count(1), 0u);

  // An unknown ID among the keys does not fail the delete; only A is removed.
  EXPECT_EQ(Execute(*device_, "DeleteDocFromBuffer", Args({Args({Variant("A"), Variant("nope")})})).result, kResultOk);
  EXPECT_EQ(Execute(*device_, "ReadDocsHeadersFromBuff", Args({Variant(1)})).output.At(0).Count(1), 1u);
}

// Saving with update true merges the rows (2 plus 1 gives 3); saving with update false replaces
// them, leaving only 3:4.
TEST_F(DeviceTest, HostFacingDocumentReplacementAndMerge) {
  ASSERT_EQ(device_->SaveDocToBuff({"D", 0, 0, "", {{"1", 1, ""}, {"2", 2, ""}}}, false), kResultOk);
  ASSERT_EQ(device_->SaveDocToBuff({"D", 0, 0, "", {{"3", 3, ""}}}, true), kResultOk);
  EXPECT_EQ(StoredRows("D").size(), 3u);
  ASSERT_EQ(device_->SaveDocToBuff({"D", 0, 0, "", {{"3", 4, ""}}}, false), kResultOk);
  EXPECT_EQ(StoredRows("D"), (TDocRows{{"3", 4, ""}}));
  ASSERT_EQ(device_->DeleteDocFromBuffer({"D"}), kResultOk);
  TDocuments docs;
  // Once the last document is deleted, the header list answers kResultNoDocuments instead of an
  // empty list.
  EXPECT_EQ(device_->ReadDocsHeadersFromBuff(0, docs), kResultNoDocuments);
  EXPECT_EQ(device_->GetResultDescription(kResultNoDocuments), "Документы для загрузки отсутствуют");
}

// Replacing the catalogue (mode 0) or a document (no update) is all or nothing: a failure on the way keeps the
// old catalogue or document and answers 1001 with the failure's text.
TEST_F(DeviceTest, AFailedReplacementKeepsTheOldData) {
  ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("old")}), kResultOk);
  ASSERT_EQ(device_->SaveDocToBuff({"D", 0, 0, "old", {{"1", 1, ""}, {"2", 2, ""}}}, false), kResultOk);
  TItemRec bad = Item("bad");
  // A NaN quantity fails the save partway, and the failure text names the Quantity field.
  bad.Quantity = NAN;

  // GetResultDescription(kResultUnknownError) returns the text of the last such failure, both for
  // direct calls and through the command path.
  EXPECT_EQ(device_->SaveItemsToBuff(0, {Item("new"), bad}), kResultUnknownError);
  EXPECT_THAT(device_->GetResultDescription(kResultUnknownError), HasSubstr("Quantity"));
  Outcome out = Execute(*device_, "SaveItemsToBuff", Args({Variant(0), ItemsToVariant({Item("new"), bad})}));
  EXPECT_EQ(out.result, kResultUnknownError);
  EXPECT_THAT(out.description, HasSubstr("Quantity"));
  out = Execute(*device_, "DownloadItems");
  ASSERT_EQ(out.result, kResultOk);
  ASSERT_EQ(out.output.At(0).Count(1), 1u);
  EXPECT_EQ(out.output.At(0).At(0, 0).ToString(), "old");

  // The replacement's first row is valid and its second holds NaN; the test expects D to keep its
  // old description and both old rows.
  EXPECT_EQ(device_->SaveDocToBuff({"D", 0, 0, "new", {{"3", 3, ""}, {"4", NAN, ""}}}, false), kResultUnknownError);
  EXPECT_THAT(device_->GetResultDescription(kResultUnknownError), HasSubstr("Quantity"));
  TDocument doc;
  ASSERT_EQ(device_->ReadDocFromBuff({"D"}, doc), kResultOk);
  EXPECT_EQ(doc.Description, "old");
  EXPECT_EQ(doc.Rows, (TDocRows{{"1", 1, ""}, {"2", 2, ""}}));
}

// After Disable the database file stays on disk. Commands answer kResultNotEnabled, while direct
// buffer calls answer kResultUnknownError with a "not open" text.
TEST_F(DeviceTest, FailuresReachTheirCallersAsTexts) {
  // While disabled nothing reaches the buffer; failures come back as result codes with their texts.
  device_->Disable();
  const std::string file = root_ + "/dct_lomarmobile/DataBuffer/T1.db";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Execute(*device_, "Echo").result, kResultNotEnabled);
  EXPECT_EQ(device_->SaveItemsToBuff(1, {Item("1")}), kResultUnknownError);
  EXPECT_THAT(device_->GetResultDescription(kResultUnknownError), HasSubstr("not open"));

  // An ID containing "../" is refused by Enable; the processor stays disabled and no file appears
  // outside DataBuffer.
  device_->SetDeviceID("../escape");
  EXPECT_EQ(device_->Enable(), kResultUnknownError);
  EXPECT_FALSE(device_->Enabled());
  EXPECT_THAT(device_->GetResultDescription(kResultUnknownError), HasSubstr("Недопустимый идентификатор"));
  EXPECT_FALSE(fs::exists(root_ + "/dct_lomarmobile/escape.db"));

  device_->SetDeviceID("T1");
  ASSERT_EQ(device_->Enable(), kResultOk);
  // The engine fails inside a command: the command's text is the buffer's.
  {
    // A separate connection drops the items table under the enabled processor, so the next command
    // fails inside the engine.
    SqliteDatabase raw;
    raw.Open(file);
    raw.Execute("DROP TABLE items");
  }
  const Outcome out = Execute(*device_, "DownloadItems");
  EXPECT_EQ(out.result, kResultUnknownError);
  // SQLite's own message reaches the command's description.
  EXPECT_THAT(out.description, HasSubstr("no such table: items"));
  const Outcome info = Execute(*device_, "GetItemInfo", Args({Variant(0), Variant("1")}));
  EXPECT_EQ(info.result, kResultUnknownError);
  EXPECT_THAT(info.description, HasSubstr("no such table: items"));
}

// SetDeviceID alone does not switch files; Enable reopens the buffer at <ID>.db, and switching
// back to T1 finds its item again.
TEST_F(DeviceTest, EnableReopensUnderTheCurrentDeviceId) {
  ASSERT_EQ(device_->SaveItemsToBuff(0, {Item("1")}), kResultOk);
  device_->SetDeviceID("T2");
  ASSERT_EQ(device_->Enable(), kResultOk);
  EXPECT_EQ(StoredItems(), 0u);
  EXPECT_EQ(device_->DatabaseFile(), root_ + "/dct_lomarmobile/DataBuffer/T2.db");
  device_->SetDeviceID("T1");
  ASSERT_EQ(device_->Enable(), kResultOk);
  EXPECT_EQ(StoredItems(), 1u);
}

// A host process replacing the catalogue and a document over and over is killed at moments spread over its
// work: the file holds one complete catalogue and one complete document each time, never an empty or half one.
using DeviceCrash = TempAppDataTest;

// Each attempt runs a child process that alternates between two full generations of catalogue and
// document, and kills it after 5, 15, … 95 ms. The parent then checks that the file holds exactly
// one complete generation.
TEST_F(DeviceCrash, AHostKilledWhileReplacingLeavesOldOrNewData) {
  constexpr int kItems = 10000;
  constexpr int kRows = 2000;
  const std::string folder = root_ + "/dct_lomarmobile/DataBuffer/";
  int journals_seen = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string id = "replace" + std::to_string(attempt);
    int exit_code = 0;
    const bool killed = testing::RunAndKill(
        [&](const std::function<void()>& ready) {
          TDevice device;
          device.SetDeviceID(id);
          // Exit codes 2, 3 and 4 tell which step failed; they reach the assertion message when
          // the child ended on its own.
          if (device.Enable() != kResultOk) _exit(2);
          // The generations differ in item name (A or B) and in row prefix ("0-" or "1-"), so one
          // distinct name and one distinct two-character prefix prove that no mix survived.
          TItemsArray items[2];
          TDocument docs[2];
          for (int g = 0; g < 2; ++g) {
            for (int i = 0; i < kItems; ++i) items[g].push_back(Item(std::to_string(i), g == 0 ? "A" : "B"));
            docs[g] = TDocument{"D", 0, 0, g == 0 ? "A" : "B", {}};
            for (int i = 0; i < kRows; ++i)
              docs[g].Rows.push_back({std::to_string(g) + "-" + std::to_string(i), 1, ""});
          }
          for (int generation = 0;; ++generation) {
            if (device.SaveItemsToBuff(0, items[generation % 2]) != kResultOk) _exit(3);
            if (device.SaveDocToBuff(docs[generation % 2], false) != kResultOk) _exit(4);
            // ready is signalled only after a full first generation, so the file already holds
            // complete data before any kill.
            if (generation == 0) ready();
          }
        },
        std::chrono::milliseconds(10 * attempt + 5), &exit_code,
        [&] { return fs::exists(folder + id + ".db-journal"); });
    ASSERT_TRUE(killed) << "child ended early with " << exit_code;
    // A journal left behind means the kill landed inside a transaction; SQLite rolls such a
    // journal back when the file is next opened.
    if (fs::exists(folder + id + ".db-journal")) ++journals_seen;

    SqliteDatabase db;
    db.Open(folder + id + ".db");
    testing::ExpectIntact(db);
    EXPECT_EQ(db.QueryInt64("SELECT count(*) FROM items"), kItems);
    EXPECT_EQ(db.QueryInt64("SELECT count(DISTINCT name) FROM items"), 1);
    EXPECT_EQ(db.QueryInt64("SELECT count(*) FROM docheaders"), 1);
    EXPECT_EQ(db.QueryInt64("SELECT count(*) FROM doctables"), kRows);
    EXPECT_EQ(db.QueryInt64("SELECT count(DISTINCT substr(barcode, 1, 2)) FROM doctables"), 1);
  }
  // Without at least one kill inside a transaction in 10 attempts, the checks above would prove
  // nothing about rollback.
  EXPECT_GE(journals_seen, 1) << "no kill landed inside a transaction";
}

// ---- Registry and listener ------------------------------------------------------------------------------

using DeviceRegistry = TempAppDataTest;

// Default IDs follow registry position: "0", "1", "2". FindDevice compares IDs exactly, with case
// and trailing space counted.
TEST_F(DeviceRegistry, PositionsExactLookupAndSlotReuse) {
  auto a = std::make_unique<TDevice>();
  auto b = std::make_unique<TDevice>();
  auto c = std::make_unique<TDevice>();
  EXPECT_EQ(a->DeviceID(), "0");
  EXPECT_EQ(b->DeviceID(), "1");
  EXPECT_EQ(c->DeviceID(), "2");
  b->SetDeviceID("Term");
  EXPECT_EQ(TDevice::FindDevice("Term").get(), b.get());
  EXPECT_FALSE(TDevice::FindDevice("term"));
  EXPECT_FALSE(TDevice::FindDevice("Term "));
  EXPECT_EQ(TDevice::FirstDevice().get(), a.get());
  a.reset();  // the last entry moves into the freed first position
  EXPECT_EQ(TDevice::FirstDevice().get(), c.get());
  // The moved processor keeps its ID "2" even though its position is now 0.
  EXPECT_EQ(TDevice::FindDevice("2").get(), c.get());
  c.reset();
  b.reset();
  EXPECT_FALSE(TDevice::FirstDevice());
  EXPECT_FALSE(TDevice::FindDevice("Term"));
}

// Counts starts and stops, and throws from Start while fail is set; the fields are atomic so that
// other threads may read them.
class FakeListener : public ServiceListener {
 public:
  void Start() override {
    if (fail) throw Error("Порт 7211 занят");
    ++starts;
    active = true;
  }
  void Stop() override {
    ++stops;
    active = false;
  }
  bool Active() const override { return active; }

  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> active{false}, fail{false};
};

class ListenerTest : public DeviceTest {
 protected:
  // DeviceTest enabled device_ before this listener was installed, so disabling it first lets each
  // test start with a share count of 0.
  void SetUp() override {
    DeviceTest::SetUp();
    device_->Disable();
    SetSharedServiceListener(&listener_);
  }
  void TearDown() override {
    // device_ is destroyed while the fake is still installed, so an enabled processor gives its
    // share back to this listener.
    DeviceTest::TearDown();
    SetSharedServiceListener(nullptr);
  }
  FakeListener listener_;
};

// The first Enable starts the listener and later ones only add shares. Disabling twice gives the
// share back once, and the listener stops only when the last share is returned.
TEST_F(ListenerTest, RunsFromTheFirstEnabledProcessorToTheLastDisabled) {
  TDevice other;
  other.SetDeviceID("T9");
  ASSERT_EQ(ServiceShareCount(), 0);
  ASSERT_EQ(device_->Enable(), kResultOk);
  ASSERT_EQ(other.Enable(), kResultOk);
  EXPECT_EQ(listener_.starts, 1);
  EXPECT_EQ(ServiceShareCount(), 2);
  ASSERT_EQ(device_->Enable(), kResultOk);  // re-enabling gives its share back first
  EXPECT_EQ(ServiceShareCount(), 2);
  EXPECT_EQ(listener_.stops, 0);
  device_->Disable();
  device_->Disable();
  EXPECT_EQ(ServiceShareCount(), 1);
  EXPECT_TRUE(listener_.active);
  other.Disable();
  EXPECT_EQ(ServiceShareCount(), 0);
  EXPECT_EQ(listener_.stops, 1);
  EXPECT_FALSE(listener_.active);
}

// Enable lets the listener's Error propagate instead of returning a code, and the processor is
// left disabled with no share and a closed buffer.
TEST_F(ListenerTest, AListenerThatCannotStartLeavesTheProcessorDisabled) {
  listener_.fail = true;
  try {
    device_->Enable();
    ADD_FAILURE() << "the listener failure was not raised";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("7211"));
  }
  EXPECT_FALSE(device_->Enabled());
  EXPECT_EQ(ServiceShareCount(), 0);
  EXPECT_EQ(device_->SaveItemsToBuff(1, {Item("1")}), kResultUnknownError);  // the buffer was closed again
  listener_.fail = false;
  EXPECT_EQ(device_->Enable(), kResultOk);
  EXPECT_EQ(ServiceShareCount(), 1);
}

// Destroying an enabled processor returns its share, and as the last holder it also stops the
// listener.
TEST_F(ListenerTest, DestroyingAnEnabledProcessorGivesItsShareBack) {
  ASSERT_EQ(device_->Enable(), kResultOk);
  device_.reset();
  EXPECT_EQ(ServiceShareCount(), 0);
  EXPECT_FALSE(listener_.active);
}

// ---- The engine missing -----------------------------------------------------------------------------------

TEST(DeviceWithoutSqlite, EnableAnswers1006) {
  // The "threadsafe" style re-runs the test binary for the child. The child points the library
  // candidates at a missing file and exits 0 only if Enable answers kResultLibraryNotFound with
  // its text, stays disabled and creates no 0.db.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string folder = (fs::temp_directory_path() / "dct_nolib_XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) std::exit(2);
        setenv("DCT_COMMON_APPDATA", folder.c_str(), 1);
        SqliteLibrary::SetCandidatesForTesting({"/nonexistent/libsqlite3.so.0"});
        int code = 1;
        {
          TDevice device;
          const int32_t result = device.Enable();
          if (result == kResultLibraryNotFound && !device.Enabled() &&
              device.GetResultDescription(result) == "Библиотека не найдена" &&
              !fs::exists(folder + "/dct_lomarmobile/DataBuffer/0.db")) {
            // Any condition that fails leaves code at 1, which fails ExitedWithCode(0).
            code = 0;
          }
        }
        fs::remove_all(folder);
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Concurrency ----------------------------------------------------------------------------------------

// Terminal requests on many threads, the host's buffer operations and SetSingleDeviceParams-style writes all
// at once: nothing interleaves on the connection, every pushed document arrives, every result is clean.
TEST_F(DeviceTest, TerminalCommandsAndHostOperationsDoNotInterleave) {
  // Six threads each push 25 documents with distinct IDs, so 150 headers are expected at the end.
  constexpr int kThreads = 6;
  constexpr int kPushes = 25;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPushes; ++i) {
        // A fresh handle on each pass keeps the processor alive for the commands that use it.
        DeviceHandle device = TDevice::FindDevice("T1");
        if (!device) continue;  // renamed for a moment by the writer below
        const std::string id = "P" + std::to_string(t) + "-" + std::to_string(i);
        Outcome out{};
        {
          std::lock_guard lock(CommandLock());
          out.result = device->ExecuteCommand(
              "PushDocumentData",
              Args({Variant(id), Variant(0), Variant(0), RowsTable({{"1", double(i), ""}}), Variant("")}),
              out.output, out.description);
        }
        if (out.result != kResultOk) {
          failed = true;
          ADD_FAILURE() << out.description;
        }
        std::lock_guard lock(CommandLock());
        Variant output;
        std::string description;
        // CheckIn's answer is ignored; the call reads the fields that the writer thread is
        // changing at the same time.
        device->ExecuteCommand("CheckIn", Variant(), output, description);
      }
    });
  }
  // The host alternates between item modes 1 and 0 and reads headers, where kResultNoDocuments is
  // accepted before the first push lands.
  threads.emplace_back([&] {  // the host
    for (int i = 0; i < 40; ++i) {
      if (device_->SaveItemsToBuff(i % 2, {Item(std::to_string(i))}) != kResultOk) {
        failed = true;
        ADD_FAILURE() << device_->ResultDescription();
      }
      TDocuments docs;
      const int32_t result = device_->ReadDocsHeadersFromBuff(1, docs);
      if (result != kResultOk && result != kResultNoDocuments) {
        failed = true;
        ADD_FAILURE() << device_->ResultDescription();
      }
    }
  });
  // The handle from FirstDevice is used without a check, because device_ is the only processor
  // registered in this fixture.
  threads.emplace_back([&] {  // a terminal announcing itself
    DeviceHandle first = TDevice::FirstDevice();
    for (int i = 0; i < 200; ++i) {
      first->SetAutoClearItems(i % 2 == 0);
      first->SetLicenseID("L" + std::to_string(i));
      first->SetAppVersion("v" + std::to_string(i));
      first->SetAppName("n" + std::to_string(i));
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
  TDocuments docs;
  ASSERT_EQ(device_->ReadDocsHeadersFromBuff(1, docs), kResultOk);
  // 6 threads times 25 pushes gives 150 documents, none lost.
  EXPECT_EQ(docs.size(), size_t{kThreads * kPushes});
}

// A request that found a processor keeps it alive: its destruction waits until the command has finished.
TEST_F(DeviceTest, DestructionWaitsForTheRunningRequest) {
  // entered tells the test that the callback is running; released holds the callback until the
  // test lets it finish.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  device_->SetGetItemInfo([&](const std::string& barcode, TItemRec& item) {
    entered.set_value();
    released.wait();
    item = Item(barcode);
    return kResultOk;
  });
  std::thread request([&] {
    DeviceHandle device = TDevice::FindDevice("T1");
    ASSERT_TRUE(device);
    const Outcome out = Execute(*device, "GetItemInfo", Args({Variant(1), Variant("7")}));
    EXPECT_EQ(out.result, kResultOk);
    finished = true;
  });
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread host([&] {
    device_.reset();
    destroyed = true;
  });
  // Once the processor has left the registry no new request can find it, while the running one goes on.
  for (int i = 0; i < 2000 && TDevice::FindDevice("T1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The processor must leave the registry within about 2000 ms even though a request still holds
  // it.
  EXPECT_FALSE(TDevice::FindDevice("T1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // 20 ms later the destruction must still be blocked, because the running request has not
  // returned.
  EXPECT_FALSE(destroyed);
  release.set_value();
  request.join();
  host.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(destroyed);
}

// Processors come and go while requests look them up.
TEST_F(DeviceRegistry, LookupsDuringCreationAndDestruction) {
  // Four threads look up "R" and the first device in a loop while the main thread creates and
  // destroys 100 processors named "R".
  std::atomic<bool> stop{false};
  std::vector<std::thread> lookups;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    lookups.emplace_back([&] {
      while (!stop) {
        if (DeviceHandle d = TDevice::FindDevice("R")) {
          d->SetAppName("x");
          ++found;
        }
        DeviceHandle first = TDevice::FirstDevice();
        if (first) (void)first->DeviceID();
      }
    });
  }
  // Each processor lives for one loop pass: it is renamed to "R", yields so that lookups can find
  // it, and is destroyed at the closing brace.
  for (int i = 0; i < 100; ++i) {
    TDevice device;
    device.SetDeviceID("R");
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : lookups) t.join();
  // After the last pass, no processor named "R" may remain in the registry.
  EXPECT_FALSE(TDevice::FindDevice("R"));
}

}  // namespace
}  // namespace dct
