// Registration and unregistration of the driver, through its exports and through regsvr32: the
// exports with their message boxes, and the installer's quiet DllInstall.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wine/harness.h"
#include "tests/wine/ui_texts.h"

namespace {

// One registry value as name and text. Equality needs both to match, so tests that compare
// `Values` vectors fail on a changed text as well as on a missing name, and `operator<<` below
// prints them in failure messages.
struct Value {
  std::string name;
  std::string data;
  bool operator==(const Value& o) const { return name == o.name && data == o.data; }
};
using Values = std::vector<Value>;

// One key of the registration: its path plus the values the driver is expected to write there.
struct Key {
  std::string path;  // below the SINEC root, without a trailing backslash
  Values values;     // in write order
};

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.name << "=\"" << v.data << "\""; }

// The `DriverDesc` text the 32-bit file writes under `DLLs\*QMZT0002\0000`. It is checked in place
// of `traits::kDriverDesc` when that file is registered.
constexpr char kDriverDesc32[] = "TalvoPD  Programing Driver";  // the 32-bit file's text
// Keys that exist above the driver's own keys and survive unregistration. Every expected tree and
// every after-unregister tree starts from this list.
const std::vector<std::string> kParents = {"DefDevices", "DefDevices\\DefaultLogDevices",
                                           "DefDevices\\DeviceID", "DLLs", "LogDevices"};

// The device values of the host's tables, `Unit` included, in write order.
Values DeviceValues(const std::string& kind) {
  // PPI has its own list with `Busparam`, `Parity`, `SimulateLoopBack` and `Multimasternetwork`,
  // and it has no `ComRate`, `DP_MODE`, `SUBNET_TYP`, `TS_ADR` or `TTR`. That gives it 19 values
  // where the other two kinds have 20.
  if (kind == "PPI") {
    return {{"BAUDRATE", "3"},       {"Busparam", "DP"},
            {"CP_TYPE", "MPI"},      {"Device", "2"},
            {"DeviceID", "*QMZT0002"}, {"HIGHEST_ADR", "31"},
            {"L4_PROTOCOL", "S7"},   {"L4_TIMEOUT", "545"},
            {"L4DRIVER", "TalvoPDN.dll"}, {"LOC_SUBNET_NB", "0"},
            {"Multimasternetwork", "NO"}, {"Parity", "1"},
            {"SimulateLoopBack", "1"}, {"SOFT_ENTRY", "YES"},
            {"TCP_ADDR", "192.168.1.188"}, {"TCP_PORT", "102"},
            {"TCP_TIMEOUT", "10000"}, {"Unit", "0000"},
            {"FastAck", "1"}};
  }
  // Any kind but PPI gets this list, and only four texts separate MPI from the PROFIBUS form. For
  // MPI they are `CP_TYPE` MPI, `DP_MODE` NO, `SUBNET_TYP` MPI and `HIGHEST_ADR` 31; any other
  // kind gets L2, YES, DP and 126.
  const bool mpi = kind == "MPI";
  return {{"BAUDRATE", "3"},          {"ComRate", "3"},
          {"CP_TYPE", mpi ? "MPI" : "L2"}, {"Device", "2"},
          {"DeviceID", "*QMZT0002"},  {"DP_MODE", mpi ? "NO" : "YES"},
          {"L4_PROTOCOL", "S7"},      {"L4_TIMEOUT", "545"},
          {"FastAck", "1"},           {"L4DRIVER", "TalvoPDN.dll"},
          {"LOC_SUBNET_NB", "0"},     {"SOFT_ENTRY", "YES"},
          {"SUBNET_TYP", mpi ? "MPI" : "DP"}, {"TCP_ADDR", "192.168.1.188"},
          {"TCP_PORT", "102"},        {"TCP_TIMEOUT", "10000"},
          {"TS_ADR", "0"},            {"HIGHEST_ADR", mpi ? "31" : "126"},
          {"Unit", "0000"},           {"TTR", "39"}};
}

// The factory keys under `DefaultLogDevices` hold the device values without `Unit`. This drops
// every value of that name and keeps the rest in order, so 20 becomes 19 for MPI and 19 becomes 18
// for PPI.
Values WithoutUnit(Values values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](const Value& v) { return v.name == "Unit"; }),
               values.end());
  return values;
}

// Builds an `NDi` key's values. `Hidden` comes first, then the two flags only in the settings
// form, then six more values, giving 7 values or 9.
Values NdiValues(const std::string& kind, bool settings_form) {
  // PROFIBUS is named `DP` in the export names but keeps its own name in `DescText`. PROFIBUS
  // therefore gives `TalvoPDN.dll,DllDPEntryFkt` and `TalvoPD(PROFIBUS)`.
  const std::string bus = kind == "PROFIBUS" ? "DP" : kind;
  Values values = {{"Hidden", "No"}};
  if (settings_form) values.insert(values.end(), {{"is default", "NO"}, {"IsDeact", "NO"}});
  values.insert(values.end(), {{"PropSheet", "TalvoPDN.dll,Dll" + bus + "EntryFkt"},
                               {"Diagnosis", "TalvoPDN.dll,Dll" + bus + "DiagFkt"},
                               {"DisableCopy", "No"},
                               {"enable_delete", "No"},
                               {"DescText", "TalvoPD(" + kind + ")"},
                               {"PGSP_Register#", "0"}});
  return values;
}

// Every key registration writes, in write order.
std::vector<Key> ExpectedKeys(const std::string& driver_desc) {
  // The order here is the order of the driver's create and write calls, which the recording test
  // compares one to one. Each kind adds four keys and MPI adds four more, so there are 16 in all.
  std::vector<Key> keys;
  for (const std::string kind : {"PPI", "MPI", "PROFIBUS"}) {
    const std::string device = "TalvoPD(" + kind + ")";
    keys.push_back({"DefDevices\\DefaultLogDevices\\" + device, WithoutUnit(DeviceValues(kind))});
    keys.push_back({"DefDevices\\DefaultLogDevices\\" + device + "\\NDi", NdiValues(kind, false)});
    keys.push_back({"LogDevices\\" + device, DeviceValues(kind)});
    // Only the live MPI and PROFIBUS `NDi` keys take the settings form. The factory `NDi` keys and
    // the live PPI one have 7 values.
    keys.push_back({"LogDevices\\" + device + "\\NDi", NdiValues(kind, kind != "PPI")});
    // The device-ID and `DLLs` keys come once, between the MPI and PROFIBUS device keys, because
    // that is where the driver writes them.
    if (kind == "MPI") {
      keys.push_back({"DefDevices\\DeviceID\\*QMZT0002",
                      {{"IsDll", "YES"}, {"Alias", "TalvoPD"}, {"Class", "SINEC"}, {"CP_TYPE", "L2"},
                       {"DescText", "TalvoPD(MPI)"}, {"StillInstallable", "YES"}}});
      keys.push_back({"DLLs\\*QMZT0002", {{"Alias", "TalvoPD"}, {"Class", "SINEC"}, {"CP_TYPE", "L2"}}});
      keys.push_back({"DLLs\\*QMZT0002\\0000", {{"DriverDesc", driver_desc}}});
      keys.push_back({"DLLs\\*QMZT0002\\0000\\NDi", {{"BoardMap", "1"}}});
    }
  }
  return keys;
}

// How many values each key holds after a registration on a clean registry.
const std::map<std::string, size_t> kValueCounts = {
    {"LogDevices\\TalvoPD(MPI)", 20},
    {"LogDevices\\TalvoPD(PROFIBUS)", 20},
    {"LogDevices\\TalvoPD(PPI)", 19},
    {"DefDevices\\DefaultLogDevices\\TalvoPD(MPI)", 19},
    {"DefDevices\\DefaultLogDevices\\TalvoPD(PROFIBUS)", 19},
    {"DefDevices\\DefaultLogDevices\\TalvoPD(PPI)", 18},
    {"LogDevices\\TalvoPD(MPI)\\NDi", 9},
    {"LogDevices\\TalvoPD(PROFIBUS)\\NDi", 9},
    {"LogDevices\\TalvoPD(PPI)\\NDi", 7},
    {"DefDevices\\DefaultLogDevices\\TalvoPD(MPI)\\NDi", 7},
    {"DefDevices\\DefaultLogDevices\\TalvoPD(PROFIBUS)\\NDi", 7},
    {"DefDevices\\DefaultLogDevices\\TalvoPD(PPI)\\NDi", 7},
    {"DefDevices\\DeviceID\\*QMZT0002", 6},
    {"DLLs\\*QMZT0002", 3},
    {"DLLs\\*QMZT0002\\0000", 1},
    {"DLLs\\*QMZT0002\\0000\\NDi", 1},
};

// The SINEC root as a `std::string`. `Relative` strips it from the driver's paths and the readers
// prepend it to relative ones.
std::string Root() { return std::string(traits::kSinecRoot); }

// A path as the driver passed it, made relative to the SINEC root and without a trailing backslash.
std::string Relative(std::string path) {
  // Paths that do not start with the root are kept as they are, so a key created relative to
  // another open key is recorded with only its subkey name.
  if (path.compare(0, Root().size(), Root()) == 0) path.erase(0, Root().size());
  // Only one trailing backslash is removed. `LogDevices\X\` becomes `LogDevices\X`, the form the
  // expected tables use.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Every key below the SINEC root, as relative paths, sorted.
void CollectKeys(HKEY key, const std::string& prefix, std::vector<std::string>& out) {
  char name[512];
  for (DWORD i = 0;; ++i) {
    // `RegEnumKeyExA` overwrites the size with the name's length, so it is reset to the buffer
    // size before each index.
    DWORD size = sizeof name;
    // Enumeration stops at the first index that does not return `ERROR_SUCCESS`, normally
    // `ERROR_NO_MORE_ITEMS` after the last subkey.
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::string path = prefix.empty() ? name : prefix + "\\" + name;
    out.push_back(path);
    HKEY sub = nullptr;
    // Depth first: each key is listed before its subkeys, and a subkey that cannot be opened for
    // reading is listed without its children.
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
      CollectKeys(sub, path, out);
      RegCloseKey(sub);
    }
  }
}

// The whole tree below the root as sorted relative paths. When the root is missing the list is
// empty, which the refused-`DllInstall` test relies on.
std::vector<std::string> KeyTree() {
  std::vector<std::string> out;
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Root().c_str(), 0, KEY_READ, &root) == ERROR_SUCCESS) {
    CollectKeys(root, "", out);
    RegCloseKey(root);
  }
  // Sorting makes the result comparable to `Sorted` lists, whatever order the registry enumerates
  // in.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The values of a key, sorted by name (the registry lists them in its own order). Every one must
// be REG_SZ text whose size counts its NUL.
Values ReadValues(const std::string& relative) {
  Values values;
  HKEY key = nullptr;
  // A key that cannot be opened reads as having no values, so a missing key shows up as a value
  // mismatch rather than an error.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (Root() + relative).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return values;
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[512] = {};
    // One byte less than the buffer is offered, so the zero-filled last byte always ends the text
    // even if the stored data has no NUL.
    DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
    if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size) != ERROR_SUCCESS) break;
    // The text stops at the first NUL. With the size check below, this catches data written with
    // an embedded NUL or with a size that leaves the NUL out.
    const std::string text = reinterpret_cast<const char*>(data);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << relative << "\\" << name;
    // For `"3"` the expected size is 2: one character plus its NUL.
    EXPECT_EQ(data_size, text.size() + 1) << relative << "\\" << name;
    values.push_back({name, text});
  }
  RegCloseKey(key);
  return values;
}

// Stable order for comparing values read back from the registry with the table, since both sides
// are sorted the same way.
Values SortedByName(Values v) {
  std::sort(v.begin(), v.end(), [](const Value& a, const Value& b) { return a.name < b.name; });
  return v;
}

// The registry holds exactly these keys (and their parents) with exactly these values.
void ExpectRegistry(const std::vector<Key>& keys) {
  // The tree must be exactly the parents plus the expected keys: an extra key or a missing one
  // fails the first check.
  std::vector<std::string> paths = kParents;
  for (const Key& k : keys) paths.push_back(k.path);
  EXPECT_EQ(KeyTree(), Sorted(paths));
  // Each key's values are compared as sorted sets, and the path is printed with any mismatch.
  for (const Key& k : keys) EXPECT_EQ(SortedByName(ReadValues(k.path)), SortedByName(k.values)) << k.path;
}

void ExpectCleanRegistration(const std::string& driver_desc) {
  // A registration on a clean registry must give the full expected tree.
  const std::vector<Key> keys = ExpectedKeys(driver_desc);
  ExpectRegistry(keys);
  // The literal counts of `kValueCounts` recheck the same keys independently of the table builders
  // above. For example, the live MPI `NDi` key must hold 9 values.
  for (const auto& [path, count] : kValueCounts) EXPECT_EQ(ReadValues(path).size(), count) << path;
}

// ---- The driver's registry calls, seen through its import table ----

struct SetCall {
  // One recorded `RegSetValueExA` call: the key's relative path, the name and text, and the raw
  // type and size passed by the driver.
  std::string path;
  Value value;
  DWORD type;
  DWORD size;
};

// State shared by the three hooks. A `RegistryRecorder` resets it, so only one recorder should be
// alive at a time.
struct Recording {
  std::vector<std::string> created;       // relative paths, in call order
  std::vector<SetCall> set;               // every value write, in call order
  // Only deletions whose parent is `HKEY_LOCAL_MACHINE` are kept, which is how the driver's
  // top-level tree deletions are told apart from its deletions of subkeys.
  std::vector<std::string> deleted_tops;  // deletions directly below HKEY_LOCAL_MACHINE
  // Maps each handle returned by the create hook to its relative path, so a value write can be
  // tied to its key.
  std::map<HKEY, std::string> open_keys;
  // Injected failures.
  std::string fail_create;      // relative path
  std::string fail_value_key;   // relative path of the key ...
  std::string fail_value_name;  // ... and the value whose write fails
  std::string fail_delete;      // subkey name whose deletion fails
};
// Global because the hooks are plain functions called through the driver's import table and cannot
// carry a context.
Recording g_rec;

using CreateFn = decltype(&RegCreateKeyExA);
using SetFn = decltype(&RegSetValueExA);
using DeleteFn = decltype(&RegDeleteKeyA);
// The import-table entries saved before patching. The hooks forward to them so the real registry
// still changes.
CreateFn g_real_create;
SetFn g_real_set;
DeleteFn g_real_delete;

LSTATUS WINAPI HookCreate(HKEY parent, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                          LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD disposition) {
  // Every attempt is recorded, the failed one included, so `created` lists the keys the driver
  // tried to create.
  const std::string path = Relative(sub);
  g_rec.created.push_back(path);
  // An injected failure returns before the real call, so the key is not created and no handle is
  // recorded for it.
  if (path == g_rec.fail_create) return ERROR_ACCESS_DENIED;
  const LSTATUS rc = g_real_create(parent, sub, reserved, cls, options, sam, sa, out, disposition);
  // The mapping uses the handle actually returned, so later writes through it are attributed to
  // this path.
  if (rc == ERROR_SUCCESS) g_rec.open_keys[*out] = path;
  return rc;
}

LSTATUS WINAPI HookSet(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  // A handle the create hook never returned maps to an empty path (and adds an entry), so such
  // writes are recorded with an empty path.
  const std::string path = g_rec.open_keys[key];
  g_rec.set.push_back({path, {name, reinterpret_cast<const char*>(data)}, type, size});
  // The failing write is still recorded before it returns, and the real value is not written.
  if (path == g_rec.fail_value_key && name == g_rec.fail_value_name) return ERROR_ACCESS_DENIED;
  return g_real_set(key, name, reserved, type, data, size);
}

LSTATUS WINAPI HookDelete(HKEY parent, LPCSTR sub) {
  // Recording happens before the failure check, so a refused deletion still appears in the list.
  if (parent == HKEY_LOCAL_MACHINE) g_rec.deleted_tops.push_back(Relative(sub));
  // The match is against the subkey name exactly as passed, so `Zheld` fails only when the driver
  // deletes it by that name relative to its parent.
  if (sub == g_rec.fail_delete) return ERROR_ACCESS_DENIED;
  return g_real_delete(parent, sub);
}

// Points one of the module's imports at another function while it lives.
class ImportPatch {
 public:
  // Walks the module's PE import descriptors in memory to find the named function among its
  // `ADVAPI32.dll` imports and replaces the address in its import slot.
  ImportPatch(HMODULE module, const char* function, void* hook) {
    auto* base = reinterpret_cast<BYTE*>(module);
    // `e_lfanew` in the DOS header gives the offset of the NT headers, where the import directory
    // is found.
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptor array ends with an entry whose `Name` is zero.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
      // The module name is compared case-insensitively, and imports from every other DLL are
      // skipped.
      if (_stricmp(reinterpret_cast<char*>(base + d->Name), "ADVAPI32.dll") != 0) continue;
      // The name table and the address table run in parallel, so the same index in both belongs to
      // the same function.
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        // Imports by ordinal carry no name to compare, so they are passed over.
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (strcmp(reinterpret_cast<char*>(by_name->Name), function) != 0) continue;
        // Only the first matching slot is patched. If no slot matches, `slot_` stays null, nothing
        // is changed, and `original()` returns null.
        slot_ = reinterpret_cast<void**>(&slots->u1.Function);
        original_ = *slot_;
        Put(hook);
        return;
      }
    }
  }
  ~ImportPatch() {
    // Restores the saved address, so the driver calls the real function again after the scope
    // ends.
    if (slot_ != nullptr) Put(original_);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  // The real function's address as the slot held it, or null when the import was not found.
  void* original() const { return original_; }

 private:
  void Put(void* target) {
    DWORD old = 0;
    // The import table may be read-only after loading, so the slot is made writable just for the
    // store.
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
    *slot_ = target;
    // The previous protection is put back afterwards.
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// Records the driver's registry writes and deletions, and injects the failures set in g_rec.
class RegistryRecorder {
 public:
  // All three patches are applied in member order before the body runs, and they are undone in
  // reverse order when the recorder is destroyed.
  explicit RegistryRecorder(HMODULE driver)
      : create_(driver, "RegCreateKeyExA", reinterpret_cast<void*>(HookCreate)),
        set_(driver, "RegSetValueExA", reinterpret_cast<void*>(HookSet)),
        delete_(driver, "RegDeleteKeyA", reinterpret_cast<void*>(HookDelete)) {
    // The recording is cleared only after all three patches are in place, and a recorder per test
    // case gives each case an empty record with no injected failures.
    g_rec = Recording{};
    g_real_create = reinterpret_cast<CreateFn>(create_.original());
    g_real_set = reinterpret_cast<SetFn>(set_.original());
    g_real_delete = reinterpret_cast<DeleteFn>(delete_.original());
  }
  // False when any of the three imports was not found. Tests assert this first because a missing
  // patch would record nothing.
  bool installed() const { return g_real_create && g_real_set && g_real_delete; }

 private:
  // Declaration order fixes the order in which the patches are applied and removed.
  ImportPatch create_, set_, delete_;
};

// ---- Running registration ----

class Registration : public harness::DriverTest {
 protected:
  void SetUp() override {
    // Loaded before the catcher's thread starts, as in the host: under Wine their start-up within
    // the driver's load can deadlock against a thread that is loading the display driver.
    common_controls_ = LoadLibraryA("comctl32.dll");
    // The harness setup runs after `comctl32.dll` is loaded, so the driver and the box catcher
    // start with it already present.
    DriverTest::SetUp();
    register_ = reinterpret_cast<harness::Driver::RegisterFn>(driver()->Proc("DllRegisterServer"));
    unregister_ = reinterpret_cast<harness::Driver::RegisterFn>(driver()->Proc("DllUnregisterServer"));
    // `DllInstall` is looked up by name here and given its own type, since it takes arguments
    // unlike the other two exports.
    install_ = reinterpret_cast<InstallFn>(driver()->Proc("DllInstall"));
    ASSERT_NE(register_, nullptr);
    ASSERT_NE(unregister_, nullptr);
    ASSERT_NE(install_, nullptr);
  }

  // Calls an export and expects it to succeed after exactly one message box with this text.
  void Run(harness::Driver::RegisterFn fn, const std::string& message) {
    // Counting from the boxes already caught keeps earlier boxes from satisfying the wait.
    const size_t before = boxes().Boxes().size();
    EXPECT_EQ(fn(), S_OK);
    // Waits for exactly one new box. The size check below then fails if a second box arrived.
    ASSERT_TRUE(boxes().WaitFor(before + 1));
    const auto caught = boxes().Boxes();
    ASSERT_EQ(caught.size(), before + 1);
    EXPECT_EQ(caught.back().text, message);
    // The caption must be the module name.
    EXPECT_EQ(caught.back().caption, traits::kModuleName);
  }
  void Register() { Run(register_, ui::InstallMessage()); }
  void Unregister() { Run(unregister_, ui::UninstallMessage()); }

  // The harness teardown runs first, while the library loaded in `SetUp` is still present, and the
  // library is released last.
  void TearDown() override {
    DriverTest::TearDown();
    FreeLibrary(common_controls_);
  }

  // Calls DllInstall and returns its result, with the boxes it showed (after a short wait for any).
  HRESULT Install(BOOL install, const wchar_t* command_line, std::vector<std::string>* shown) {
    // The count before the call marks which caught boxes belong to this call.
    const size_t before = boxes().Boxes().size();
    const HRESULT result = install_(install, command_line);
    // The wait's result is ignored because quiet calls are expected to show nothing. The wait is
    // bounded so a quiet call costs only that time.
    boxes().WaitFor(before + 1, 500);
    const auto caught = boxes().Boxes();
    // Appends rather than replaces, so a caller can collect the boxes of several calls in one
    // vector.
    for (size_t i = before; i < caught.size(); ++i) shown->push_back(caught[i].text);
    return result;
  }

  using InstallFn = HRESULT(__stdcall*)(BOOL, LPCWSTR);
  // Held from `SetUp` to `TearDown` so the library stays loaded while the driver runs.
  HMODULE common_controls_ = nullptr;
  harness::Driver::RegisterFn register_ = nullptr;
  harness::Driver::RegisterFn unregister_ = nullptr;
  InstallFn install_ = nullptr;
};

// Recording the calls also checks that no key is created twice and that no extra value is written,
// beyond what reading the registry back could show.
TEST_F(Registration, WritesEveryKeyAndValueInTableOrder) {
  // The registry lists values in an order of its own, so the order is taken from the calls.
  RegistryRecorder recorder(driver()->module);
  // Without all three patches the recording would stay empty, so the test stops here.
  ASSERT_TRUE(recorder.installed());
  Register();
  const std::vector<Key> expected = ExpectedKeys(traits::kDriverDesc);
  std::vector<std::string> expected_created;
  std::vector<std::pair<std::string, Value>> expected_set, actual_set;
  for (const Key& k : expected) {
    expected_created.push_back(k.path);
    // Flattens the table into `(key, value)` pairs in write order, matching how the recorded calls
    // are flattened below.
    for (const Value& v : k.values) expected_set.push_back({k.path, v});
  }
  for (const SetCall& c : g_rec.set) {
    actual_set.push_back({c.path, c.value});
    EXPECT_EQ(c.type, static_cast<DWORD>(REG_SZ)) << c.path << "\\" << c.value.name;
    // The size passed must count the NUL, so `"10000"` must be written with size 6.
    EXPECT_EQ(c.size, c.value.data.size() + 1) << c.path << "\\" << c.value.name;
  }
  // Creation order must match the table exactly, key for key.
  EXPECT_EQ(g_rec.created, expected_created);
  EXPECT_EQ(actual_set, expected_set);
  ExpectCleanRegistration(traits::kDriverDesc);
}

// Registering over an existing registration overwrites the table's values and leaves values it
// does not write, such as `HostOnly`, in place.
TEST_F(Registration, RegisteringAgainResetsTheLiveSettings) {
  Register();
  for (const char* device : {"TalvoPD(MPI)", "TalvoPD(PPI)", "TalvoPD(PROFIBUS)"}) {
    harness::WriteSettings(device, {{"TCP_ADDR", "10.9.8.7"},
                                    {"TCP_PORT", "1102"},
                                    {"TCP_TIMEOUT", "3"},
                                    {"FastAck", "0"},
                                    {"HostOnly", "kept"}});
  }
  // The second registration must restore the table's texts for the four overwritten values.
  Register();
  for (const char* device : {"TalvoPD(MPI)", "TalvoPD(PPI)", "TalvoPD(PROFIBUS)"}) {
    const std::vector<std::pair<const char*, const char*>> after = {{"TCP_ADDR", "192.168.1.188"},
                                                                    {"TCP_PORT", "102"},
                                                                    {"TCP_TIMEOUT", "10000"},
                                                                    {"FastAck", "1"},
                                                                    {"HostOnly", "kept"}};
    for (const auto& [name, text] : after) {
      std::string got;
      EXPECT_TRUE(harness::ReadSetting(device, name, got)) << device << " " << name;
      EXPECT_EQ(got, text) << device << " " << name;
    }
  }
}

// A failed create leaves that key without values. A failed write ends that key's values at the
// failing one, while every other key is still written in full.
TEST_F(Registration, AFailedCreateSkipsTheKeyAndAFailedWriteTheRestOfIt) {
  struct Case {
    const char* fail_create;
    const char* fail_value_key;
    const char* fail_value_name;
  };
  const std::vector<Case> cases = {
      // The factory key still appears, empty, as the parent of its NDi key.
      {"DefDevices\\DefaultLogDevices\\TalvoPD(MPI)", "", ""},
      {"", "LogDevices\\TalvoPD(MPI)", "TCP_ADDR"},
      {"", "DLLs\\*QMZT0002", "Alias"},
  };
  // Each case starts from an empty tree with a fresh recorder, and the recorder is destroyed at
  // the end of the iteration, which removes the patches.
  for (const Case& c : cases) {
    harness::DeleteSinecTree();
    RegistryRecorder recorder(driver()->module);
    ASSERT_TRUE(recorder.installed());
    g_rec.fail_create = c.fail_create;
    g_rec.fail_value_key = c.fail_value_key;
    g_rec.fail_value_name = c.fail_value_name;
    Register();
    std::vector<Key> expected = ExpectedKeys(traits::kDriverDesc);
    for (Key& k : expected) {
      // The key still appears in the tree because creating its `NDi` subkey creates it as a
      // parent.
      if (k.path == c.fail_create) k.values.clear();
      if (k.path != c.fail_value_key) continue;
      const auto failed = std::find_if(k.values.begin(), k.values.end(),
                                       [&](const Value& v) { return v.name == c.fail_value_name; });
      // The failing value and all values after it are dropped. For `TCP_ADDR` in the live MPI key,
      // the first 13 of its 20 values remain, and for `Alias`, the first value, none remain.
      k.values.erase(failed, k.values.end());
    }
    // Labels the failing case in every assertion message.
    SCOPED_TRACE(std::string(c.fail_create) + c.fail_value_key + " " + c.fail_value_name);
    ExpectRegistry(expected);
  }
}

// Each device tree goes as a whole, subkeys the host added included, while an unrelated key under
// `LogDevices` is kept.
TEST_F(Registration, UnregisteringDeletesTheTreesAndKeepsTheParents) {
  Register();
  // A key the host added below a settings key goes with it; keys of others stay.
  HKEY added = nullptr;
  for (const char* extra : {"LogDevices\\TalvoPD(MPI)\\HostAdded\\Deeper", "LogDevices\\Other"}) {
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (Root() + extra).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &added, nullptr),
              ERROR_SUCCESS);
    // The value gives each added key content, so a tree that holds values must still be deleted.
    RegSetValueExA(added, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
    RegCloseKey(added);
  }
  {
    // The recorder is scoped so the patches are removed before the registry is checked and before
    // the second unregistration.
    RegistryRecorder recorder(driver()->module);
    ASSERT_TRUE(recorder.installed());
    Unregister();
    // The expected top-level deletions, in order: factory key then live key for each kind in PPI,
    // MPI, PROFIBUS order, then the `DLLs` and device-ID keys.
    const std::vector<std::string> trees = {
        "DefDevices\\DefaultLogDevices\\TalvoPD(PPI)",      "LogDevices\\TalvoPD(PPI)",
        "DefDevices\\DefaultLogDevices\\TalvoPD(MPI)",      "LogDevices\\TalvoPD(MPI)",
        "DefDevices\\DefaultLogDevices\\TalvoPD(PROFIBUS)", "LogDevices\\TalvoPD(PROFIBUS)",
        "DLLs\\*QMZT0002",                                  "DefDevices\\DeviceID\\*QMZT0002",
    };
    EXPECT_EQ(g_rec.deleted_tops, trees);
  }
  // What must survive: the parents and the unrelated key.
  std::vector<std::string> left = kParents;
  left.push_back("LogDevices\\Other");
  EXPECT_EQ(KeyTree(), Sorted(left));
  // Nothing left to delete: the same message and result.
  Unregister();
  // Unregistering twice must still show the uninstall box and return `S_OK` (checked by `Run`),
  // and it must leave the tree unchanged.
  EXPECT_EQ(KeyTree(), Sorted(left));
}

// Every key below the SINEC root with its values.
std::vector<Key> Snapshot() {
  std::vector<Key> keys;
  // Values are sorted by name so two snapshots compare equal whatever order the registry lists
  // values in.
  for (const std::string& path : KeyTree()) keys.push_back({path, SortedByName(ReadValues(path))});
  return keys;
}

// Lets `Snapshot` results be compared directly with `EXPECT_EQ`.
bool operator==(const Key& a, const Key& b) { return a.path == b.path && a.values == b.values; }
// Prints a key with all its values when a snapshot comparison fails.
std::ostream& operator<<(std::ostream& os, const Key& k) {
  os << k.path << ":";
  for (const Value& v : k.values) os << " " << v;
  return os;
}

// DllInstall writes exactly the tree of DllRegisterServer and deletes it as DllUnregisterServer
// does; "quiet" (in any case) shows no box, an empty command line the usual ones, and any other
// command line is refused before anything is written.
TEST_F(Registration, DllInstallDoesWhatTheServerExportsDo) {
  // The reference tree comes from `DllRegisterServer`, and each `DllInstall` result must equal it
  // exactly.
  Register();
  const std::vector<Key> registered = Snapshot();
  // 5 parents plus the 16 driver keys make 21 keys.
  ASSERT_EQ(registered.size(), kParents.size() + kValueCounts.size());
  struct Case {
    const wchar_t* command_line;
    bool quiet;
  };
  // Lower- and upper-case `quiet` must both stay silent, while an empty string and a null command
  // line both show the usual boxes.
  for (const Case& c : {Case{L"quiet", true}, Case{L"QUIET", true}, Case{L"", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.command_line == nullptr ? "no command line" : harness::Utf8(c.command_line));
    harness::DeleteSinecTree();
    std::vector<std::string> shown;
    // Each case starts from an empty tree, so this is a registration on a clean registry.
    EXPECT_EQ(Install(TRUE, c.command_line, &shown), S_OK);
    EXPECT_EQ(Snapshot(), registered);
    EXPECT_EQ(Install(FALSE, c.command_line, &shown), S_OK);
    EXPECT_EQ(KeyTree(), Sorted(kParents));
    // Unregistering what is not there is no failure.
    EXPECT_EQ(Install(FALSE, c.command_line, &shown), S_OK);
    const std::vector<std::string> expected_boxes = {ui::InstallMessage(), ui::UninstallMessage(),
                                                     ui::UninstallMessage()};
    EXPECT_EQ(shown, c.quiet ? std::vector<std::string>{} : expected_boxes);
  }
  // Near-misses of `quiet` and a regsvr32-style switch must all be refused.
  for (const wchar_t* other : {L"quite", L"quiet ", L"/s"}) {
    harness::DeleteSinecTree();
    std::vector<std::string> shown;
    EXPECT_EQ(Install(TRUE, other, &shown), E_INVALIDARG);
    // A refused install must write nothing at all, not even the parents.
    EXPECT_TRUE(KeyTree().empty()) << "nothing written for " << harness::Utf8(other);
    Register();
    // A refused uninstall must leave a full registration exactly as it was, and show no box either
    // time.
    EXPECT_EQ(Install(FALSE, other, &shown), E_INVALIDARG);
    EXPECT_EQ(Snapshot(), registered);
    EXPECT_TRUE(shown.empty());
  }
}

// A registration that fails part-way reports the failure and takes back what it wrote, also over
// an earlier registration: the host finds either the whole driver or none of it.
TEST_F(Registration, DllInstallTakesBackAFailedRegistration) {
  // `registered_before` checks that a failure over an existing registration also removes the keys
  // that earlier registration wrote.
  struct Case {
    const char* fail_create;
    const char* fail_value_key;
    const char* fail_value_name;
    bool registered_before;
  };
  const std::vector<Case> cases = {
      {"DefDevices\\DefaultLogDevices\\TalvoPD(PPI)", "", "", false},
      {"LogDevices\\TalvoPD(PROFIBUS)\\NDi", "", "", true},
      {"", "LogDevices\\TalvoPD(MPI)", "TCP_ADDR", false},
      {"", "DLLs\\*QMZT0002\\0000\\NDi", "BoardMap", true},
  };
  for (const Case& c : cases) {
    // Labels the failing case in every assertion message.
    SCOPED_TRACE(std::string(c.fail_create) + c.fail_value_key + " " + c.fail_value_name);
    harness::DeleteSinecTree();
    if (c.registered_before) Register();
    RegistryRecorder recorder(driver()->module);
    ASSERT_TRUE(recorder.installed());
    g_rec.fail_create = c.fail_create;
    g_rec.fail_value_key = c.fail_value_key;
    g_rec.fail_value_name = c.fail_value_name;
    std::vector<std::string> shown;
    // The injected `ERROR_ACCESS_DENIED` must come back as its `HRESULT`, not as a generic
    // failure.
    EXPECT_EQ(Install(TRUE, L"quiet", &shown), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // The keys after the failed one were still written, then everything went.
    EXPECT_EQ(g_rec.created.back(), "LogDevices\\TalvoPD(PROFIBUS)\\NDi");
    // The rollback removes every driver key and leaves only the parents, whatever the registry
    // held before.
    EXPECT_EQ(KeyTree(), Sorted(kParents));
    EXPECT_TRUE(shown.empty());
  }
}

// An unregistration that cannot delete a tree says so, and leaves no box.
TEST_F(Registration, DllInstallReportsATreeThatWouldNotGo) {
  // A registration first, then a key added below one live device key, so unregistering has a
  // subkey to fail on.
  Register();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (Root() + "LogDevices\\TalvoPD(PPI)\\Zheld").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  RegistryRecorder recorder(driver()->module);
  ASSERT_TRUE(recorder.installed());
  // Only the deletion of this one subkey is refused, and every other deletion goes through.
  g_rec.fail_delete = "Zheld";
  std::vector<std::string> shown;
  // The quiet uninstall must report a failed result, where the server export in the next test
  // returns 0.
  EXPECT_TRUE(FAILED(Install(FALSE, L"quiet", &shown)));
  EXPECT_TRUE(shown.empty());
  // The other trees went all the same.
  std::vector<std::string> left = kParents;
  // Only the tree holding the refused subkey stays, with that subkey itself.
  left.insert(left.end(), {"LogDevices\\TalvoPD(PPI)", "LogDevices\\TalvoPD(PPI)\\Zheld"});
  EXPECT_EQ(KeyTree(), Sorted(left));
}

// A thread entry point that calls the export passed as its argument. The exit code is the returned
// `HRESULT`, so `S_OK` becomes 0.
DWORD WINAPI UnregisterThread(LPVOID fn) {
  return static_cast<DWORD>(reinterpret_cast<harness::Driver::RegisterFn>(fn)());
}

// Replaces the DACL of a key given as a path below `HKEY_LOCAL_MACHINE`.
bool SetKeyDacl(const std::string& path, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The descriptor is built from SDDL text and must be released with `LocalFree`, which is done
  // below on both outcomes of the open.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  HKEY key = nullptr;
  // Only `WRITE_DAC` is requested, so the DACL can be changed even while the current DACL denies
  // other rights.
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
    RegCloseKey(key);
  }
  LocalFree(sd);
  return rc == ERROR_SUCCESS;
}

// A subkey that can be listed but not deleted ends the deletion of its tree instead of being
// listed again forever; the key above it stays, and the other trees still go.
TEST_F(Registration, UnregisteringEndsAtASubkeyThatCannotBeDeleted) {
  // A full path below `HKEY_LOCAL_MACHINE`, since `SetKeyDacl` and the direct opens below take it
  // as is.
  const std::string locked = Root() + "LogDevices\\TalvoPD(MPI)\\Zlocked";
  enum class Lock { kDenyDeleteDacl, kFailingDelete };
  // The two ways of making the subkey undeletable are checked in turn: through the key's DACL and
  // through an injected failure of the deletion call.
  for (Lock lock : {Lock::kDenyDeleteDacl, Lock::kFailingDelete}) {
    SCOPED_TRACE(lock == Lock::kDenyDeleteDacl ? "a DACL that denies DELETE" : "a deletion that fails");
    harness::DeleteSinecTree();
    Register();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, locked.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    RegistryRecorder recorder(driver()->module);
    ASSERT_TRUE(recorder.installed());
    if (lock == Lock::kDenyDeleteDacl) {
      ASSERT_TRUE(SetKeyDacl(locked, "D:(D;;SD;;;WD)(A;;KA;;;WD)"));
      // Confirms the DACL took effect: an open for all access, which includes `DELETE`, must now
      // be refused.
      ASSERT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, locked.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    } else {
      g_rec.fail_delete = "Zlocked";
    }
    const size_t before = boxes().Boxes().size();
    // The export runs on its own thread so a deletion loop that never ends times out instead of
    // hanging the test.
    HANDLE thread = CreateThread(nullptr, 0, UnregisterThread, reinterpret_cast<void*>(unregister_), 0, nullptr);
    const bool ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    // After a timeout the thread is killed so the test can go on and report the failure.
    if (!ended) TerminateThread(thread, 1);
    DWORD result = 1;
    GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    ASSERT_TRUE(ended) << "the deletion loop did not end";
    // The server export returns 0 even though a tree stayed behind.
    EXPECT_EQ(result, 0u);
    // The uninstall box is still shown.
    ASSERT_TRUE(boxes().WaitFor(before + 1));
    EXPECT_EQ(boxes().Boxes().back().text, ui::UninstallMessage());
    std::vector<std::string> left = kParents;
    // The locked subkey and the key above it stay, and nothing else of the driver remains.
    left.insert(left.end(), {"LogDevices\\TalvoPD(MPI)", "LogDevices\\TalvoPD(MPI)\\Zlocked"});
    EXPECT_EQ(KeyTree(), Sorted(left));
    if (lock == Lock::kDenyDeleteDacl) {
      // Access is granted again so the next iteration's `DeleteSinecTree`, and the cleanup after
      // the test, can remove the key.
      ASSERT_TRUE(SetKeyDacl(locked, "D:(A;;KA;;;WD)"));
    }
  }
}

// ---- Through regsvr32, as an installer runs it ----

// Presses OK on the message boxes of other processes, recording caption and text.
class OtherProcessBoxes {
 public:
  // The polling thread starts in the constructor. `thread_` is declared last, so the flag, the
  // mutex and the list already exist when it runs.
  OtherProcessBoxes() : thread_([this] { Run(); }) {}
  // Stopping needs the flag and the join, and the thread ends within one polling pass.
  ~OtherProcessBoxes() {
    stop_ = true;
    thread_.join();
  }
  std::vector<harness::CaughtBox> Boxes() {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy taken under the lock, safe to read while the thread keeps adding.
    return boxes_;
  }

 private:
  // Keeps a window only if it belongs to another process, is visible, has the `#32770` dialog
  // class, and has a control with ID `0xFFFF`.
  static BOOL CALLBACK Collect(HWND h, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    wchar_t cls[64] = {};
    // The class name is read into a 64-character buffer before the comparison.
    GetClassNameW(h, cls, 64);
    if (pid != GetCurrentProcessId() && IsWindowVisible(h) && wcscmp(cls, L"#32770") == 0 &&
        GetDlgItem(h, 0xFFFF) != nullptr)
      reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
    return TRUE;
  }
  static std::string Text(HWND h) {
    wchar_t text[1024] = {};
    GetWindowTextW(h, text, 1024);
    return harness::Utf8(text);
  }
  // Polls every 20 ms until stopped.
  void Run() {
    std::vector<HWND> seen;
    while (!stop_) {
      std::vector<HWND> found;
      EnumWindows(Collect, reinterpret_cast<LPARAM>(&found));
      for (HWND box : found) {
        // Each box is recorded once, the first time it is seen.
        if (std::find(seen.begin(), seen.end(), box) == seen.end()) {
          seen.push_back(box);
          std::lock_guard<std::mutex> guard(lock_);
          // Records the box's own title together with the text of its `0xFFFF` control.
          boxes_.push_back({Text(box), Text(GetDlgItem(box, 0xFFFF))});
        }
        // OK is posted on every pass until the box closes, so a lost click is repeated.
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
      }
      Sleep(20);
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<harness::CaughtBox> boxes_;
  std::thread thread_;
};

// Runs a command line and returns its exit code, or -1 when it did not end in time.
int RunProcess(const std::string& command, DWORD timeout_ms = 20000) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::string line = command;
  // The command line is copied because `CreateProcessA` needs a writable buffer. A process that
  // cannot be started returns -2, so it is told apart from a timeout (-1).
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -2;
  int code = -1;
  if (WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    GetExitCodeProcess(pi.hProcess, &exit_code);
    code = static_cast<int>(exit_code);
  } else {
    // A process that overruns the timeout is killed and reported as -1.
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

std::string SystemDirectory() {
  char dir[MAX_PATH] = {};
  GetSystemDirectoryA(dir, MAX_PATH);
  // `regsvr32.exe` is looked up in this directory.
  return dir;
}

std::string ModulePath(HMODULE module) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, MAX_PATH);
  // The full path of the loaded driver, so regsvr32 loads the same file the tests load.
  return path;
}

// Registers and unregisters `dll` with `regsvr32` (silent), checking the driver's own boxes.
void RegisterWithRegsvr32(const std::string& regsvr32, const std::string& dll, const char* caption,
                          const std::string& driver_desc, const std::string& uninstall_message) {
  OtherProcessBoxes boxes;
  // `/s` silences only regsvr32's own boxes, so exactly the driver's two boxes must be caught.
  EXPECT_EQ(RunProcess("\"" + regsvr32 + "\" /s \"" + dll + "\""), 0);
  ExpectCleanRegistration(driver_desc);
  EXPECT_EQ(RunProcess("\"" + regsvr32 + "\" /s /u \"" + dll + "\""), 0);
  // After unregistering, only the parents must remain.
  EXPECT_EQ(KeyTree(), Sorted(kParents));
  const auto caught = boxes.Boxes();
  // Exactly one install box and one uninstall box, in that order.
  ASSERT_EQ(caught.size(), 2u) << "/s silences regsvr32, not the driver";
  EXPECT_EQ(caught[0].caption, caption);
  EXPECT_EQ(caught[0].text, ui::InstallMessage());
  EXPECT_EQ(caught[1].caption, caption);
  EXPECT_EQ(caught[1].text, uninstall_message);
}

// The installer's way: DllInstall alone (/n), quiet, with regsvr32's exit code as the result.
void RegisterQuietlyWithRegsvr32(const std::string& regsvr32, const std::string& dll,
                                 const std::string& driver_desc) {
  OtherProcessBoxes boxes;
  // `/n` skips `DllRegisterServer` and `/i:quiet` passes `quiet` to `DllInstall`, so this is the
  // quiet path through another process.
  EXPECT_EQ(RunProcess("\"" + regsvr32 + "\" /s /n /i:quiet \"" + dll + "\""), 0);
  ExpectCleanRegistration(driver_desc);
  EXPECT_EQ(RunProcess("\"" + regsvr32 + "\" /s /u /n /i:quiet \"" + dll + "\""), 0);
  EXPECT_EQ(KeyTree(), Sorted(kParents));
  // A refused command line is a failure regsvr32 reports in its exit code.
  EXPECT_NE(RunProcess("\"" + regsvr32 + "\" /s /n /i:loud \"" + dll + "\""), 0);
  EXPECT_EQ(KeyTree(), Sorted(kParents));
  // Waits longer than a few polls so any late box from the three runs would be caught before
  // checking that there were none.
  Sleep(300);
  EXPECT_TRUE(boxes.Boxes().empty()) << boxes.Boxes().front().text;
}

TEST_F(Registration, Regsvr32RegistersAndUnregisters) {
  RegisterWithRegsvr32(SystemDirectory() + "\\regsvr32.exe", ModulePath(driver()->module),
                       traits::kModuleName, traits::kDriverDesc, ui::UninstallMessage());
  RegisterQuietlyWithRegsvr32(SystemDirectory() + "\\regsvr32.exe", ModulePath(driver()->module),
                              traits::kDriverDesc);
  // The driver's boxes appear in regsvr32's process, so the in-process catcher must have seen
  // none.
  EXPECT_TRUE(boxes().Boxes().empty()) << "the boxes belong to regsvr32's process";
}

#if TALVO_BUILD_64
// On 64-bit Windows both files use the same keys: the 32-bit file, registered by the 32-bit
// regsvr32, writes what this build reads under its Wow6432Node root.
TEST_F(Registration, The32BitFileRegistersIntoTheSameKeys) {
  // The 32-bit file is looked for beside the test executable, with the last `win64` in the
  // directory replaced by `win32`. For example, `out\win64\tests` becomes `out\win32\tests`.
  std::string dir = ModulePath(nullptr);
  dir.erase(dir.find_last_of('\\'));
  const size_t at = dir.rfind("win64");
  if (at != std::string::npos) dir.replace(at, 5, "win32");
  const std::string dll32 = dir + "\\TalvoPDN.dll";
  // Without a 32-bit build the test is skipped rather than failed.
  if (GetFileAttributesA(dll32.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no 32-bit build at " << dll32;
  }
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, MAX_PATH);
  // The `syswow64` copy of `regsvr32` loads the 32-bit file. Its boxes carry the caption
  // `TalvoPDN`, and its description and uninstall text are its own, while the keys checked are
  // this build's.
  RegisterWithRegsvr32(std::string(windows) + "\\syswow64\\regsvr32.exe", dll32, "TalvoPDN", kDriverDesc32,
                       ui::T("TalvoPD    接口驱动卸载成功！", "TalvoPD interface driver uninstalled."));
  RegisterQuietlyWithRegsvr32(std::string(windows) + "\\syswow64\\regsvr32.exe", dll32, kDriverDesc32);
}
#endif

}  // namespace
