// The device object as a host drives it: the standard host methods called by name, a scriptable equipment
// manager answering the calls back, the life-cycle states, the settings table, and the debug log.
#include "device/base_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/debug_log.h"
#include "core/log_text.h"
#include "platform/errors.h"
#include "platform/foreground_window.h"
#include "platform/module_info.h"
#include "support/host_call.h"
#include "support/temp_dir.h"

namespace dct {
namespace {

using test::ByValue;
using test::CallHost;
using test::HostAnswer;
using test::RefTo;
using testing::ElementsAre;

// The host's equipment manager: answers its seven methods by name, records what it received (as log text of
// the argument array) and can be scripted to answer otherwise or to fail.
class TestManager : public TBaseObject {
 public:
  using TBaseObject::TBaseObject;
  // Registers the seven manager methods as non-public methods that all route to Answer with their
  // own name, so the device reaches each one by name through dispatch.
  void Initialize() override {
    TBaseObject::Initialize();
    for (const char* name :
         {"GetAppProperty", "DataEvent", "ErrorEvent", "MessageDlg", "InputDataDlg", "TaskState", "WriteLog"})
      AddPrivateMethod(name, [this, n = std::string(name)](Variant& params) { return Answer(n, params); });
  }
  // Records the call and copies any script while holding the lock, then runs the script after
  // releasing it, so a script that throws or calls back never holds the mutex. Without a script,
  // GetAppProperty looks up element 1 in properties, writes the value into element 2 and answers
  // true, or answers false for an unknown name; every other method answers true.
  Variant Answer(const std::string& name, Variant& params) {
    std::function<Variant(Variant&)> script;
    {
      std::lock_guard lock(mutex);
      calls.push_back({name, VariantToLogText(params)});
      if (auto it = scripts.find(name); it != scripts.end()) script = it->second;
    }
    if (script) return script(params);
    if (name == "GetAppProperty") {
      std::lock_guard lock(mutex);
      auto it = properties.find(params.At(1).ToString());
      if (it == properties.end()) return Variant(false);
      params.Put(2, Variant(it->second));
      return Variant(true);
    }
    return Variant(true);
  }
  // Returns the argument texts of every recorded call to that method, oldest first.
  std::vector<std::string> CallsOf(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [n, args] : calls)
      if (n == name) out.push_back(args);
    return out;
  }
  // Replaces any earlier script for the same method.
  void Script(const std::string& name, std::function<Variant(Variant&)> answer) {
    std::lock_guard lock(mutex);
    scripts[name] = std::move(answer);
  }

  std::mutex mutex;  // guards everything below: service threads call the manager too
  std::map<std::string, std::string> properties;
  std::map<std::string, std::function<Variant(Variant&)>> scripts;
  std::vector<std::pair<std::string, std::string>> calls;
};

// A device whose hooks answer as scripted and record the order in which they ran.
class TestDevice : public TBaseDevice {
 public:
  using TBaseDevice::TBaseDevice;
  using TBaseDevice::FDeviceInfo;
  using TBaseDevice::WriteDebugLog;

  // Each creation hook records how many methods were registered when it ran; the model ID set here
  // later decides the model folder Init builds.
  void OnSetDeviceInfo() override {
    events.push_back("OnSetDeviceInfo:" + std::to_string(MethodList().size()));
    FDeviceInfo.ModelID = "Model1";
  }
  void OnCreate() override { events.push_back("OnCreate:" + std::to_string(MethodList().size())); }
  void OnDestroy() override { Note("OnDestroy"); }
  int32_t OnInit(std::string& d) override { return Hook("OnInit", init_code, d); }
  int32_t OnOpen(std::string& d) override { return Hook("OnOpen", open_code, d); }
  int32_t OnEnable(std::string& d) override { return Hook("OnEnable", enable_code, d); }
  int32_t OnDisable(std::string& d) override { return Hook("OnDisable", disable_code, d); }
  void OnClose() override { events.push_back("OnClose"); }
  void OnClosed() override { events.push_back("OnClosed"); }
  void OnSetSettings() override { events.push_back("OnSetSettings"); }
  bool OnShowSettingsDlg() override { return accept_settings; }
  // Records the message number each time the device's window receives a message.
  void WndProc(WindowMessage& m) override { events.push_back("WndProc:" + std::to_string(m.message)); }

  // Records on the device and, when set, in the outside sink, which keeps the events after the
  // device is destroyed.
  void Note(const std::string& event) {
    events.push_back(event);
    if (sink) sink->push_back(event);
  }
  // Shared body of the four state hooks: record the name, hand back the scripted description and
  // return the scripted code.
  int32_t Hook(const char* name, int32_t code, std::string& description) {
    Note(name);
    description = hook_description;
    return code;
  }

  std::vector<std::string> events;
  int32_t init_code = 0, open_code = 0, enable_code = 0, disable_code = 0;
  std::string hook_description;
  bool accept_settings = false;
  std::vector<std::string>* sink = nullptr;  // also receives the events, and outlives the device
};

class DeviceTest : public testing::Test {
 protected:
  // Creates the devices folder that Open builds device folders under, and gives the manager the
  // folder and language properties the device asks for.
  void SetUp() override {
    mkdir((dir.Path() + "/devices").c_str(), 0700);
    manager->properties = {{"ModelsFolder", dir.Path() + "/models"},
                           {"DevicesFolder", dir.Path() + "/devices"},
                           {"Language", "ru"}};
  }
  // The device is itself the dispatch object the host calls by method name.
  IDispatch* Host() { return device.Get(); }

  // The link goes by value and the result text by reference, so the device can write its text back
  // into the caller's variable.
  HostAnswer Init(const Variant& link, Variant& text) {
    return CallHost(Host(), "Init", {ByValue(link), RefTo(text)});
  }
  // Links the test's own manager and discards the result text.
  HostAnswer Init() {
    Variant text;
    return Init(Variant::Dispatch(manager.Get()), text);
  }
  HostAnswer Open(const Variant& id, Variant& text) { return CallHost(Host(), "Open", {ByValue(id), RefTo(text)}); }
  HostAnswer Open(std::string_view id) {
    Variant text;
    return Open(Variant(id), text);
  }
  // A public host method with InData by value, OutData by reference and TimeOut 0.
  HostAnswer Public(std::string_view name, const Variant& in, Variant& out) {
    return CallHost(Host(), name, {ByValue(in), RefTo(out), ByValue(Variant(0))});
  }
  HostAnswer Public(std::string_view name) {
    Variant out;
    return Public(name, Variant(), out);
  }

  test::TempDir dir;
  ComPtr<TestManager> manager = TBaseObject::Make<TestManager>();
  // Making the device runs its creation hooks, so each test starts from a freshly created device.
  ComPtr<TestDevice> device = TBaseObject::Make<TestDevice>();
};

// ---- Creation ----------------------------------------------------------------------------------------

TEST_F(DeviceTest, CreationFillsTableSettingsAndDescription) {
  // The four life-cycle methods are registered as non-public and the six standard calls as public,
  // in this order; OnSetDeviceInfo runs before any method is registered and OnCreate after all
  // ten.
  std::vector<std::string> names;
  for (const auto& m : device->MethodList()) names.push_back(m.Name + (m.IsPublic ? "+" : "-"));
  EXPECT_THAT(names, ElementsAre("Init-", "Open-", "Close-", "ShowSettingsDlg+", "GetDeviceInfo+", "Enable+",
                                 "Disable+", "GetSettings+", "SetSettings+", "CheckHealth+"));
  EXPECT_THAT(device->events, ElementsAre("OnSetDeviceInfo:0", "OnCreate:10"));
  EXPECT_EQ(device->DeviceState(), dsCreated);
  EXPECT_TRUE(device->EqManager().IsEmpty());
  EXPECT_EQ(device->DeviceID(), "");
  EXPECT_FALSE(device->DebugLogEnabled());

  // Three settings exist from creation; DefaultTimeOut starts at 120 and DebugLogEnabled is
  // boolean, and index 3 is already past the end.
  ASSERT_EQ(device->SettingsCount(), 3);
  EXPECT_EQ(device->Settings(0)->ID, "DefaultTimeOut");
  EXPECT_EQ(device->Settings(0)->Name, "Таймаут по умолчанию");
  EXPECT_EQ(device->DefaultTimeOut(), 120);
  EXPECT_EQ(device->Settings(1)->ID, "EventLogEnabled");
  EXPECT_EQ(device->Settings(2)->ID, "DebugLogEnabled");
  EXPECT_EQ(device->Settings(2)->ValueType, dtBoolean);
  EXPECT_EQ(device->Settings(3), nullptr);

  const auto& info = device->DeviceInfo();
  EXPECT_EQ(info.TypeName, "Unknown");
  EXPECT_EQ(info.GetVersion(), "1.1.19");
  EXPECT_EQ(info.ProcessorType, 1);
  EXPECT_FALSE(info.IsSettingsDlgExist);
  EXPECT_EQ(info.DeveloperName, kDeveloperName);
  // The contact text is a label, a tab, the value and CR LF for each developer constant in turn.
  EXPECT_EQ(info.GetContactinfo(), std::string("E-mail:\t") + kDeveloperEmail + "\r\nWeb:\t" + kDeveloperWeb +
                                       "\r\nТел:\t" + kDeveloperPhones + "\r\nАдрес:\t" + kDeveloperAddress + "\r\n");
  EXPECT_EQ(device->AddActionsCount(), 0);
  EXPECT_EQ(device->AddActions(0), nullptr);
}

TEST_F(DeviceTest, TheMessageWindowDeliversToWndProc) {
  ASSERT_NE(device->DeviceHandle(), 0u);
  EXPECT_TRUE(PostWindowMessage(device->DeviceHandle(), kWmUser + 5));
  // Posted messages reach WndProc only when this thread's messages are processed.
  ProcessThreadMessages();
  EXPECT_EQ(device->events.back(), "WndProc:" + std::to_string(kWmUser + 5));
}

// Releasing the last reference disables the device, runs OnDestroy, closes its window so posting
// to it fails, and lowers the live object count by one.
TEST(DeviceLife, ReleaseDisablesAndDestroys) {
  std::vector<std::string> sink;
  auto device = TBaseObject::Make<TestDevice>();
  device->sink = &sink;
  const WindowHandle window = device->DeviceHandle();
  // The count is taken before the release so the drop by exactly one can be checked.
  const long live = TBaseObject::LiveObjects();
  device.Reset();
  EXPECT_THAT(sink, ElementsAre("OnDisable", "OnDestroy"));
  EXPECT_FALSE(PostWindowMessage(window, kWmUser));
  EXPECT_EQ(TBaseObject::LiveObjects(), live - 1);
}

// ---- Init, Open, Close -------------------------------------------------------------------------------

TEST_F(DeviceTest, InitLinksTheManagerAndReadsFolders) {
  // On success the text is the no-error text, the state becomes dsInited, and the model folder is
  // ModelsFolder, the model ID from OnSetDeviceInfo, and a slash.
  Variant text;
  auto answer = Init(Variant::Dispatch(manager.Get()), text);
  ASSERT_EQ(answer.hr, S_OK) << answer.description;
  EXPECT_TRUE(answer.result.ToBool());
  EXPECT_EQ(text.ToString(), "Нет ошибок");
  EXPECT_EQ(device->DeviceState(), dsInited);
  EXPECT_EQ(device->EqManager().ToDispatch(), static_cast<IDispatch*>(manager.Get()));
  EXPECT_EQ(device->ModelFolder(), dir.Path() + "/models/Model1/");
  EXPECT_EQ(device->Language(), "ru");
  // The device ID is sent, empty, even during Init.
  EXPECT_THAT(manager->CallsOf("GetAppProperty"),
              ElementsAre("[(''; 'ModelsFolder'; '')]", "[(''; 'Language'; '')]"));
}

// A link that is not a non-null object fails with the input-parameter text and leaves the manager
// unlinked. An OnInit failure keeps the link but stays dsCreated, and the text is the hook's
// description when it set one, otherwise the standard text of its code.
TEST_F(DeviceTest, InitAnswers) {
  struct Case {
    const char* what;
    std::function<Variant()> link;
    int32_t init_code;
    std::string description;
    bool result;
    std::string text;
    TDeviceState state;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"number", [] { return Variant(5); }, 0, "", false, "Ошибка входных параметров команды", dsCreated, false},
      {"no object", [] { return Variant::Dispatch(nullptr); }, 0, "", false, "Ошибка входных параметров команды",
       dsCreated, false},
      {"OnInit fails", [&] { return Variant::Dispatch(manager.Get()); }, 1005, "",  false,
       "Устройство не найдено или не проинициализировано", dsCreated, true},
      {"OnInit fails with text", [&] { return Variant::Dispatch(manager.Get()); }, 1013, "нет порта", false,
       "нет порта", dsCreated, true},
  };
  for (const auto& c : cases) {
    // A new device per case, so every case starts from dsCreated with no link.
    auto fresh = TBaseObject::Make<TestDevice>();
    fresh->init_code = c.init_code;
    fresh->hook_description = c.description;
    Variant text;
    auto answer = CallHost(fresh.Get(), "Init", {ByValue(c.link()), RefTo(text)});
    ASSERT_EQ(answer.hr, S_OK) << c.what;
    EXPECT_EQ(answer.result.ToBool(), c.result) << c.what;
    EXPECT_EQ(text.ToString(), c.text) << c.what;
    EXPECT_EQ(fresh->DeviceState(), c.state) << c.what;
    EXPECT_EQ(!fresh->EqManager().IsEmpty(), c.linked) << c.what;
  }
  // A host that passes nothing at all, and one that passes no variable for the text.
  EXPECT_FALSE(CallHost(Host(), "Init", {}).result.ToBool());
  // Without the by-reference text argument Init still succeeds; there is simply nowhere to write
  // the text.
  auto without_text = CallHost(Host(), "Init", {ByValue(Variant::Dispatch(manager.Get()))});
  EXPECT_EQ(without_text.hr, S_OK);
  EXPECT_TRUE(without_text.result.ToBool());
  EXPECT_EQ(device->DeviceState(), dsInited);
}

// Properties the manager does not know read as empty text, so the model folder is the model ID
// between slashes, and Init still succeeds.
TEST_F(DeviceTest, InitWithAManagerThatKnowsNoProperty) {
  manager->properties.clear();
  Variant text;
  auto answer = Init(Variant::Dispatch(manager.Get()), text);
  EXPECT_TRUE(answer.result.ToBool());
  EXPECT_EQ(text.ToString(), "Нет ошибок");
  EXPECT_EQ(device->ModelFolder(), "/Model1/");
  EXPECT_EQ(device->Language(), "");
}

// Open without a manager does not answer false: it raises a dispatch exception carrying the code
// and text in the exception info.
TEST_F(DeviceTest, OpenBeforeInitFails) {
  auto answer = Open("DEV1");
  EXPECT_EQ(answer.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(answer.scode, 1001);
  EXPECT_EQ(answer.description, "Менеджер оборудования недоступен");
}

// Open stores the ID cut to 255 characters and builds the device folder from DevicesFolder, while
// an empty ID leaves the folder empty. An ID that is not text fails and clears the ID; an OnOpen
// failure keeps the new ID and reports the standard text of its code.
TEST_F(DeviceTest, OpenSetsIdentityAndFolder) {
  Init();
  Variant text;
  auto answer = Open(Variant("DEV1"), text);
  EXPECT_TRUE(answer.result.ToBool());
  EXPECT_EQ(text.ToString(), "Нет ошибок");
  EXPECT_EQ(device->DeviceID(), "DEV1");
  EXPECT_EQ(device->DeviceFolder(), dir.Path() + "/devices/DEV1/");
  EXPECT_EQ(device->DeviceState(), dsInited);  // Open leaves the state alone

  EXPECT_TRUE(Open("").result.ToBool());
  EXPECT_EQ(device->DeviceID(), "");
  EXPECT_EQ(device->DeviceFolder(), "");

  const std::string long_id(300, 'x');
  EXPECT_TRUE(Open(long_id).result.ToBool());
  EXPECT_EQ(device->DeviceID(), long_id.substr(0, 255));

  answer = Open(Variant(12), text);
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(text.ToString(), "Ошибка входных параметров команды");
  EXPECT_EQ(device->DeviceID(), "");

  device->open_code = 1013;
  answer = Open(Variant("DEV2"), text);
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(text.ToString(), "Устройство не найдено");
  EXPECT_EQ(device->DeviceID(), "DEV2");
}

// Close runs OnClose and then OnClosed, drops the manager and the ID, and leaves the state and the
// device folder as they were.
TEST_F(DeviceTest, CloseDropsLinkAndIdButNotTheState) {
  Init();
  Open("DEV1");
  ASSERT_TRUE(Public("Enable").result.ToBool());
  device->events.clear();
  auto answer = CallHost(Host(), "Close", {});
  EXPECT_TRUE(answer.result.ToBool());
  EXPECT_THAT(device->events, ElementsAre("OnClose", "OnClosed"));
  EXPECT_EQ(device->DeviceState(), dsEnabled);
  EXPECT_EQ(device->DeviceID(), "");
  EXPECT_TRUE(device->EqManager().IsEmpty());
  EXPECT_EQ(device->DeviceFolder(), dir.Path() + "/devices/DEV1/");
}

// ---- States --------------------------------------------------------------------------------------------

TEST_F(DeviceTest, EnableAndDisableStateTable) {
  // Enable and Disable work without Init. A failing hook keeps the state and puts code and text
  // into OutData as a two-element array. SetEnabled runs a hook only when the state changes,
  // whereas the host's Enable runs OnEnable each time.
  Variant out;
  // Disable of a device never enabled runs OnDisable and moves to dsInited.
  EXPECT_TRUE(Public("Disable").result.ToBool());
  EXPECT_EQ(device->DeviceState(), dsInited);

  device->enable_code = 1013;
  auto answer = Public("Enable", Variant(), out);
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(VariantToLogText(out), "[(1013; 'Устройство не найдено')]");
  EXPECT_EQ(device->DeviceState(), dsInited);

  device->enable_code = 0;
  EXPECT_TRUE(Public("Enable").result.ToBool());
  EXPECT_EQ(device->DeviceState(), dsEnabled);
  EXPECT_TRUE(device->Enabled());
  EXPECT_TRUE(Public("Enable").result.ToBool());  // enabled again: OnEnable runs again

  device->disable_code = 1009;
  device->hook_description = "занято";
  answer = Public("Disable", Variant(), out);
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(VariantToLogText(out), "[(1009; 'занято')]");
  EXPECT_EQ(device->DeviceState(), dsEnabled);

  device->disable_code = 0;
  device->SetEnabled(false);
  EXPECT_EQ(device->DeviceState(), dsInited);
  device->events.clear();
  device->SetEnabled(false);  // already: nothing runs
  EXPECT_TRUE(device->events.empty());
  device->SetEnabled(true);
  EXPECT_THAT(device->events, ElementsAre("OnEnable"));
}

// On a disabled device CheckHealth enables and disables again, ending in dsInited; on an enabled
// device it runs no hook at all.
TEST_F(DeviceTest, CheckHealth) {
  device->events.clear();
  EXPECT_TRUE(Public("CheckHealth").result.ToBool());
  EXPECT_THAT(device->events, ElementsAre("OnEnable", "OnDisable"));
  EXPECT_EQ(device->DeviceState(), dsInited);

  device->SetEnabled(true);
  device->events.clear();
  EXPECT_TRUE(Public("CheckHealth").result.ToBool());
  EXPECT_TRUE(device->events.empty());
  EXPECT_TRUE(device->Enabled());

  device->SetEnabled(false);
  device->enable_code = 1007;
  device->hook_description = "своё описание";
  Variant out;
  EXPECT_FALSE(Public("CheckHealth", Variant(), out).result.ToBool());
  EXPECT_EQ(VariantToLogText(out), "[(1007; 'Устройство не отвечает')]");  // always the standard text
  EXPECT_FALSE(device->Enabled());
}

// Without a settings dialog the call is unsupported; with one, an OnShowSettingsDlg that returns
// false reads as cancelled by the user.
TEST_F(DeviceTest, ShowSettingsDlg) {
  Variant out;
  EXPECT_FALSE(Public("ShowSettingsDlg", Variant(), out).result.ToBool());
  EXPECT_EQ(VariantToLogText(out), "[(1003; 'Команда не поддерживаеся устройством')]");
  device->FDeviceInfo.IsSettingsDlgExist = true;
  EXPECT_FALSE(Public("ShowSettingsDlg", Variant(), out).result.ToBool());
  EXPECT_EQ(VariantToLogText(out), "[(201; 'Операция отменена пользователем')]");
  device->accept_settings = true;
  EXPECT_TRUE(Public("ShowSettingsDlg").result.ToBool());
}

// OutData is a zero-based array of 15 elements; element 3 is a VT_I4 and element 8 is the dialog
// flag as VT_BOOL.
TEST_F(DeviceTest, GetDeviceInfo) {
  device->FDeviceInfo.IsSettingsDlgExist = true;
  Variant out;
  ASSERT_TRUE(Public("GetDeviceInfo", Variant(), out).result.ToBool());
  ASSERT_EQ(out.Count(), 15u);
  EXPECT_EQ(out.LBound(), 0);
  EXPECT_EQ(out.At(0).ToString(), "Unknown");
  EXPECT_EQ(out.At(1).ToString(), "Model1");
  EXPECT_EQ(out.At(3).Raw().vt, VT_I4);
  EXPECT_EQ(out.At(5).ToInt32(), 19);
  EXPECT_EQ(out.At(7).ToInt32(), 1);
  EXPECT_EQ(out.At(8).Raw().vt, VT_BOOL);
  EXPECT_TRUE(out.At(8).ToBool());
  EXPECT_EQ(out.At(10).ToString(), kDeveloperName);
  EXPECT_EQ(out.At(14).ToString(), kDeveloperAddress);
}

// ---- Settings table ------------------------------------------------------------------------------------

TEST_F(DeviceTest, SettingsTableRoundTrip) {
  // GetSettings returns a one-element array holding a 7×3 table with one column per setting; rows
  // 0 to 4 are ID, value, type name, default and read-only flag. Writing the same array back
  // through SetSettings leaves every setting as it was.
  device->SetSettingValue("DefaultTimeOut", Variant(30));
  Variant out;
  ASSERT_TRUE(Public("GetSettings", Variant(), out).result.ToBool());
  ASSERT_EQ(out.Count(), 1u);
  Variant table = out.At(0);
  ASSERT_EQ(table.Dims(), 2u);
  EXPECT_EQ(table.Count(1), 7u);
  EXPECT_EQ(table.Count(2), 3u);
  EXPECT_EQ(table.At(0, 0).ToString(), "DefaultTimeOut");
  EXPECT_EQ(table.At(1, 0).ToInt32(), 30);
  EXPECT_EQ(table.At(2, 0).ToString(), "Number");
  EXPECT_EQ(table.At(3, 0).ToInt32(), 120);
  EXPECT_EQ(table.At(4, 0).Raw().vt, VT_BOOL);
  EXPECT_EQ(table.At(5, 1).ToString(), "Журнал событий");
  EXPECT_EQ(table.At(2, 2).ToString(), "Boolean");

  const std::string before = VariantToLogText(out);
  Variant ignored;
  ASSERT_TRUE(Public("SetSettings", out, ignored).result.ToBool());
  Variant again;
  Public("GetSettings", Variant(), again);
  EXPECT_EQ(VariantToLogText(again), before);
}

// Unknown IDs are skipped, IDs match regardless of case and values are stored without conversion
// to the setting's type; OnSetSettings runs once, after all rows.
TEST_F(DeviceTest, SetSettingsWritesValuesAsGiven) {
  Variant table = Variant::Array2(2, 3);
  table.Put(0, 0, Variant("Unknown"));
  table.Put(1, 0, Variant(1));
  table.Put(0, 1, Variant("defaulttimeout"));
  table.Put(1, 1, Variant("строка"));
  table.Put(0, 2, Variant("EventLogEnabled"));
  table.Put(1, 2, Variant(true));
  device->events.clear();
  Variant out;
  ASSERT_TRUE(Public("SetSettings", Variant::ArrayOf({table}), out).result.ToBool());
  EXPECT_EQ(device->GetSettingValueStr("DefaultTimeOut"), "строка");
  EXPECT_TRUE(device->EventLogEnabled());
  EXPECT_THAT(device->events, ElementsAre("OnSetSettings"));
}

TEST_F(DeviceTest, SetSettingsFailures) {
  Variant out;
  // Text instead of a table fails with 1004.
  auto answer = Public("SetSettings", Variant("not a table"), out);
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(VariantToLogText(out), "[(1004; 'Ошибка входных параметров команды')]");

  // The table has to arrive wrapped in a one-element array: passed bare it fails with 1001 before
  // anything changes. Wrapped, rows are written in order, so the first row is stored before the
  // Null ID fails.
  Variant table = Variant::Array2(2, 2);
  table.Put(0, 0, Variant("DefaultTimeOut"));
  table.Put(1, 0, Variant(7));
  table.Put(0, 1, Variant::Null());  // an ID that is no text: fails in the middle
  answer = Public("SetSettings", table, out);  // the table itself, not wrapped
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(out.At(0).ToInt32(), 1001);
  EXPECT_EQ(device->DefaultTimeOut(), 120);

  answer = Public("SetSettings", Variant::ArrayOf({table}), out);
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(out.At(0).ToInt32(), 1001);
  EXPECT_EQ(device->DefaultTimeOut(), 7);  // changed before the failure, kept
}

// StoreSettings with no IDs snapshots every setting; with IDs it snapshots only those it finds,
// matched regardless of case. RestoreSettings writes the snapshot back and then empties it.
TEST_F(DeviceTest, SettingsSnapshot) {
  device->StoreSettings();
  device->SetDefaultTimeOut(5);
  device->SetEventLogEnabled(true);
  device->RestoreSettings();
  EXPECT_EQ(device->DefaultTimeOut(), 120);
  EXPECT_FALSE(device->EventLogEnabled());

  const std::vector<std::string> ids = {"eventlogenabled", "Missing"};
  device->StoreSettings(ids);
  device->SetDefaultTimeOut(5);
  device->SetEventLogEnabled(true);
  device->RestoreSettings();
  EXPECT_EQ(device->DefaultTimeOut(), 5);
  EXPECT_FALSE(device->EventLogEnabled());
  device->SetDefaultTimeOut(6);
  device->RestoreSettings();  // the snapshot was emptied
  EXPECT_EQ(device->DefaultTimeOut(), 6);
}

// Reads today's log file in the folder and returns, for the given instance's lines, what follows
// the instance and its tab; 9 is the length of " Inst.: " plus the tab.
std::vector<std::string> LogTail(const std::string& folder, const std::string& instance) {
  std::vector<std::string> out;
  const std::string path = DebugLogFilePath(folder, ToLocalTime(std::chrono::system_clock::now()));
  for (const auto& line : test::SplitCrLf(test::ReadFileText(path))) {
    auto at = line.find(" Inst.: " + instance + "\t");
    if (at != std::string::npos) out.push_back(line.substr(at + 9 + instance.size()));
  }
  return out;
}

// ---- Calls toward the manager --------------------------------------------------------------------------

TEST_F(DeviceTest, WithoutManagerTheCallsFail) {
  // Every call toward the manager throws Error with the no-manager text when no manager is linked;
  // WriteLog instead answers false, even with the event log on.
  const std::string no_manager = "Менеджер оборудования недоступен";
  auto expect_no_manager = [&](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), no_manager);
    }
  };
  expect_no_manager([&] { device->DataEvent("ItemRequest", "123"); });
  expect_no_manager([&] { device->ErrorEvent("E", "d"); });
  expect_no_manager([&] { device->ShowMessageDlg("t", 1, 2, 3); });
  expect_no_manager([&] { device->InputDataDlg("c", "d", "e", "m", false, 0); });
  expect_no_manager([&] { device->TaskState(5, "d"); });
  expect_no_manager([&] { device->GetAppProperty("Language"); });
  device->SetEventLogEnabled(true);
  EXPECT_FALSE(device->WriteLog("name", "text", 1));
}

// A manager that also records the kinds of the raw arguments, in call order, as the host receives them.
class KindRecordingManager : public TestManager {
 public:
  using TestManager::TestManager;
  // DISPPARAMS holds arguments last first, so the loop walks rgvarg backwards to record the kinds
  // in call order. The dispatch ID indexes MethodList to find the name, and at() throws for an ID
  // past the end.
  HRESULT Invoke(DISPID id, const IID* riid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr) override {
    std::vector<VARTYPE> kinds;
    for (uint32_t i = params->cArgs; i > 0; --i) kinds.push_back(params->rgvarg[i - 1].vt);
    {
      std::lock_guard lock(mutex);
      last_kinds[MethodList().at(static_cast<std::size_t>(id)).Name] = kinds;
    }
    return TestManager::Invoke(id, riid, lcid, flags, params, result, excepInfo, argErr);
  }
  std::map<std::string, std::vector<VARTYPE>> last_kinds;  // guarded by mutex
};

// GetAppProperty passes all three strings by reference. The extra data of DataEvent and ErrorEvent
// goes as a by-reference Variant, the numbers of MessageDlg, TaskState and WriteLog go by
// reference, and InputDataDlg passes its flag by value and its number by reference.
TEST_F(DeviceTest, ArgumentsReachTheManagerByValueOrByReferenceAsAgreed) {
  auto recorder = TBaseObject::Make<KindRecordingManager>();
  Variant text;
  ASSERT_TRUE(Init(Variant::Dispatch(recorder.Get()), text).result.ToBool());
  device->SetEventLogEnabled(true);
  device->DataEvent("ItemRequest", "1");
  device->ErrorEvent("E", "d");
  device->ShowMessageDlg("t", 1, 2, 3);
  device->InputDataDlg("c", "d", "e", "m", true, 5);
  device->TaskState(10, "d");
  device->WriteLog("n", "t", 2);
  constexpr VARTYPE kStr = VT_BSTR, kRefStr = VT_BYREF | VT_BSTR, kRefInt = VT_BYREF | VT_I4;
  const std::map<std::string, std::vector<VARTYPE>> expected = {
      {"GetAppProperty", {kRefStr, kRefStr, kRefStr}},
      {"DataEvent", {kStr, kStr, kStr, VT_BYREF | VT_VARIANT}},
      {"ErrorEvent", {kStr, kStr, kStr, VT_BYREF | VT_VARIANT}},
      {"MessageDlg", {kStr, kStr, kRefInt, kRefInt, kRefInt}},
      {"InputDataDlg", {kStr, kStr, kStr, kStr, kStr, VT_BOOL, kRefInt}},
      {"TaskState", {kStr, kRefInt, kStr}},
      {"WriteLog", {kStr, kStr, kStr, kRefInt}},
  };
  EXPECT_EQ(recorder->last_kinds, expected);
}

// The device ID set by Open leads every argument list, and each method returns what the manager's
// script answered.
TEST_F(DeviceTest, CallsCarryTheDeviceIdAndArgumentsInOrder) {
  Init();
  Open("DEV1");
  manager->Script("MessageDlg", [](Variant& p) {
    p.Put(2, Variant(99));  // a by-reference change stays with the manager
    return Variant(6);
  });
  manager->Script("InputDataDlg", [](Variant&) { return Variant("введено"); });
  manager->Script("ErrorEvent", [](Variant&) { return Variant(false); });
  EXPECT_EQ(device->ShowMessageDlg("Текст", 1, 2, 3), 6);
  EXPECT_EQ(device->InputDataDlg("Заголовок", "по умолчанию", "описание", "99", true, 500), "введено");
  EXPECT_FALSE(device->ErrorEvent("Ошибка", "описание", Variant(4)));
  EXPECT_THAT(manager->CallsOf("MessageDlg"), ElementsAre("[('DEV1'; 'Текст'; 1; 2; 3)]"));
  EXPECT_THAT(manager->CallsOf("InputDataDlg"),
              ElementsAre("[('DEV1'; 'Заголовок'; 'по умолчанию'; 'описание'; '99'; True; 500)]"));
  EXPECT_THAT(manager->CallsOf("ErrorEvent"), ElementsAre("[('DEV1'; 'Ошибка'; 'описание'; 4)]"));
}

// The manager's change to the extra data shows in the debug log line; an event without extra data
// sends EMPTY and logs no ExtData part.
TEST_F(DeviceTest, DataEventAndItsLogLine) {
  Init();
  Open("DEV1");
  device->SetDebugLogDir(dir.Path());
  device->SetDebugLogEnabled(true);
  manager->Script("DataEvent", [](Variant& p) {
    if (!p.At(3).IsEmpty()) p.Put(3, Variant("changed by the manager"));
    return Variant(true);
  });
  EXPECT_TRUE(device->DataEvent("ItemRequest", "4600000000000"));
  Variant ext = Variant::ArrayOf({Variant(1), Variant(2)});
  EXPECT_TRUE(device->DataEvent("Document", "D1", ext));
  EXPECT_EQ(VariantToLogText(ext), "[(1; 2)]");  // the caller's value is not changed
  EXPECT_THAT(manager->CallsOf("DataEvent"), ElementsAre("[('DEV1'; 'ItemRequest'; '4600000000000'; EMPTY)]",
                                                         "[('DEV1'; 'Document'; 'D1'; [(1; 2)])]"));
  auto lines = LogTail(dir.Path(), device->InstanceID());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "<-DataEvent: \tEvent=ItemRequest; Data: 4600000000000");
  EXPECT_EQ(lines.back(), "<-DataEvent: \tEvent=Document; Data: D1; ExtData: 'changed by the manager'");
}

// An Error thrown by the manager reaches the device's caller with its text, and no WriteLog entry
// follows the failed TaskState even with the event log on.
TEST_F(DeviceTest, FailingManagerCallReachesTheCaller) {
  Init();
  manager->Script("TaskState", [](Variant&) -> Variant { throw Error("хост занят"); });
  manager->Script("DataEvent", [](Variant&) -> Variant { throw Error("нет ответа"); });
  device->SetEventLogEnabled(true);
  EXPECT_THROW(
      try { device->TaskState(1, "d"); } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "хост занят");
        throw;
      },
      Error);
  EXPECT_THROW(device->DataEvent("E", "D"), Error);
  EXPECT_TRUE(manager->CallsOf("WriteLog").empty());
}

// With the event log on, TaskState also forwards a WriteLog entry of type 1 giving percent,
// description and result. WriteLog answers false when the event log is off or when the manager
// answers false.
TEST_F(DeviceTest, TaskStateAndWriteLogGoToTheEventLogWhenOn) {
  Init();
  Open("DEV1");
  device->SetDebugLogDir(dir.Path());
  device->SetDebugLogEnabled(true);
  manager->Script("TaskState", [](Variant&) { return Variant(true); });
  EXPECT_TRUE(device->TaskState(50, "загрузка"));
  EXPECT_TRUE(manager->CallsOf("WriteLog").empty());  // EventLogEnabled is off
  EXPECT_FALSE(device->WriteLog("name", "text", 2));

  device->SetEventLogEnabled(true);
  EXPECT_TRUE(device->TaskState(50, "загрузка"));
  manager->Script("WriteLog", [](Variant&) { return Variant(false); });
  EXPECT_FALSE(device->WriteLog("Имя", "Текст", 3));
  EXPECT_THAT(manager->CallsOf("TaskState"),
              ElementsAre("[('DEV1'; 50; 'загрузка')]", "[('DEV1'; 50; 'загрузка')]"));
  EXPECT_THAT(manager->CallsOf("WriteLog"),
              ElementsAre("[('DEV1'; 'TaskState'; 'Percent=50; Description=загрузка; Result=True'; 1)]",
                          "[('DEV1'; 'Имя'; 'Текст'; 3)]"));
  // Every entry also goes to the debug log, forwarded or not.
  auto lines = LogTail(dir.Path(), device->InstanceID());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("TaskState: \tPercent=50; Description=загрузка; Result=True", "name: \ttext",
                          "TaskState: \tPercent=50; Description=загрузка; Result=True", "Имя: \tТекст"));
}

// A service thread calls the manager while the host keeps closing and re-initialising; DataEvent
// may throw while no manager is linked, but WriteLog must answer false then and never throw.
TEST_F(DeviceTest, ManagerCallsFromAServiceThreadWhileTheHostClosesAndInits) {
  Init();
  device->SetEventLogEnabled(true);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> log_failures{0};
  std::thread service([&] {
    while (!stop) {
      try {
        if (device->DataEvent("ItemRequest", "1")) ++answered;
      } catch (const Error&) {
        // no manager at this moment
      }
      try {
        device->WriteLog("entry", "text", 1);  // without a manager it only answers false
      } catch (const Error&) {
        ++log_failures;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    CallHost(Host(), "Close", {});
    Init();
  }
  stop = true;
  service.join();
  EXPECT_EQ(log_failures.load(), 0);
  SUCCEED() << answered.load() << " events answered";
}

// ---- Focus -------------------------------------------------------------------------------------------

class FakeWindows : public ForegroundWindows {
 public:
  // Records each call as text and changes the front window on BringToFront, so the decisions
  // RestoreFocus makes can be read back from the log.
  WindowHandle Foreground() override { return front; }
  void EnableInput(WindowHandle w, bool enable) override {
    log.push_back((enable ? "enable " : "disable ") + std::to_string(w));
  }
  void BringToFront(WindowHandle w) override {
    log.push_back("front " + std::to_string(w));
    front = w;
  }
  void GiveFocus(WindowHandle w) override { log.push_back("focus " + std::to_string(w)); }
  WindowHandle front = 0;
  std::vector<std::string> log;
};

// StoreFocus pushes the front window and disables its input; RestoreFocus pops one entry and
// re-enables it, bringing it to front and focusing it only when it is not already in front. A null
// entry and an empty stack do nothing.
TEST_F(DeviceTest, StoreAndRestoreFocusNest) {
  auto windows = std::make_shared<FakeWindows>();
  SetForegroundWindows(windows);
  device->RestoreFocus();  // nothing stored: nothing happens
  windows->front = 7;
  device->StoreFocus();
  windows->front = 0;
  device->StoreFocus();  // no window in front: a null entry
  windows->front = 9;
  device->RestoreFocus();
  device->RestoreFocus();
  device->RestoreFocus();
  device->StoreFocus();
  device->RestoreFocus();  // still in front: enabled, not brought forward
  // Unsets the fake so later tests do not go through it.
  SetForegroundWindows(nullptr);
  EXPECT_THAT(windows->log,
              ElementsAre("disable 7", "enable 7", "front 7", "focus 7", "disable 7", "enable 7"));
}

// ---- Debug log -----------------------------------------------------------------------------------------

TEST_F(DeviceTest, EnableWritesTheHeaderIntoTheDeviceFolder) {
  // The first Enable with DebugLogEnabled on writes the header: a line of 40 spaces, the banner,
  // the driver version, the device ID and every setting in log form. Host calls then log ">" with
  // their input and "<" with their result and output. The header appears once although Enable runs
  // twice, and nothing follows the Disable entry.
  Init();
  Open("DEV1");
  const std::string folder = dir.Path() + "/devices/DEV1";
  // Open does not create the device folder, so the directory is made here for the log file.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  device->SetSettingValue("DebugLogEnabled", Variant(true));
  device->SetSettingValue("DefaultTimeOut", Variant("a\r\nb"));
  ASSERT_TRUE(Public("Enable").result.ToBool());
  ASSERT_TRUE(Public("Enable").result.ToBool());
  ASSERT_TRUE(Public("Disable").result.ToBool());
  EXPECT_THAT(LogTail(folder, device->InstanceID()),
              ElementsAre(std::string(40, ' '), "============Begin debug log=============",
                          "driver ver.: \t1.1.19", "device ID: \tDEV1", "----------------Settings----------------",
                          "DefaultTimeOut: \t'a\\nb'", "EventLogEnabled: \tFalse", "DebugLogEnabled: \tTrue",
                          std::string(40, '-'), "> Enable: \tInData: EMPTY",
                          "< Enable: \tResult=True; OutData: EMPTY", "> Disable: \tInData: EMPTY"));
  EXPECT_FALSE(device->DebugLogEnabled());
}

// With an empty device ID the log goes into the module's folder, and the header's device ID line
// has nothing after the tab.
TEST_F(DeviceTest, WithoutDeviceFolderTheLogGoesBesideTheModule) {
  Init();
  Open("");
  device->SetSettingValue("DebugLogEnabled", Variant(true));
  ASSERT_TRUE(Public("Enable").result.ToBool());
  auto lines = LogTail(ModuleFolder(), device->InstanceID());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "device ID: \t");
  // Disabling turns the log off, so nothing more is written beside the module.
  device->SetEnabled(false);
}

// A directory at the log file's path makes the header unwritable; Enable then fails with 1001
// before OnEnable runs and stays in dsInited.
TEST_F(DeviceTest, UnwritableHeaderFailsEnableBeforeOnEnable) {
  Init();
  Open("DEV1");
  const std::string folder = dir.Path() + "/devices/DEV1";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string path = DebugLogFilePath(folder, ToLocalTime(std::chrono::system_clock::now()));
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  device->SetSettingValue("DebugLogEnabled", Variant(true));
  device->events.clear();
  Variant out;
  auto answer = Public("Enable", Variant(), out);
  EXPECT_FALSE(answer.result.ToBool());
  EXPECT_EQ(out.At(0).ToInt32(), 1001);
  EXPECT_TRUE(device->events.empty());
  EXPECT_EQ(device->DeviceState(), dsInited);
  // The log went off again, so the device still answers.
  EXPECT_FALSE(device->DebugLogEnabled());
  EXPECT_EQ(Public("GetDeviceInfo").hr, S_OK);
}

}  // namespace
}  // namespace dct
