// DllRegisterServer, DllUnregisterServer and DllInstall: the SINEC keys by which the host finds the
// driver and its three logical devices, written as the tables below say and deleted again tree by
// tree.
#include <windows.h>

#include <cstring>
#include <string>

#include "runtime/build_traits.h"
#include "runtime/message_box.h"

namespace {

struct RegValue {
  const char* name;
  const char* data;
  // Written only where a key takes the full form: `Unit` into the settings keys, `is default`
  // and `IsDeact` into the MPI and PROFIBUS settings NDi keys.
  bool full_form_only = false;
};

// Device values of MPI and PROFIBUS, in write order.
constexpr RegValue kMpiDevice[] = {
    {"BAUDRATE", "3"},        {"ComRate", "3"},           {"CP_TYPE", "MPI"},
    {"Device", "2"},          {"DeviceID", "*QMZT0002"},  {"DP_MODE", "NO"},
    {"L4_PROTOCOL", "S7"},    {"L4_TIMEOUT", "545"},      {"FastAck", "1"},
    {"L4DRIVER", "TalvoPDN.dll"}, {"LOC_SUBNET_NB", "0"}, {"SOFT_ENTRY", "YES"},
    {"SUBNET_TYP", "MPI"},    {"TCP_ADDR", "192.168.1.188"}, {"TCP_PORT", "102"},
    {"TCP_TIMEOUT", "10000"}, {"TS_ADR", "0"},            {"HIGHEST_ADR", "31"},
    {"Unit", "0000", true},   {"TTR", "39"},
};

constexpr RegValue kProfibusDevice[] = {
    {"BAUDRATE", "3"},        {"ComRate", "3"},           {"CP_TYPE", "L2"},
    {"Device", "2"},          {"DeviceID", "*QMZT0002"},  {"DP_MODE", "YES"},
    {"L4_PROTOCOL", "S7"},    {"L4_TIMEOUT", "545"},      {"FastAck", "1"},
    {"L4DRIVER", "TalvoPDN.dll"}, {"LOC_SUBNET_NB", "0"}, {"SOFT_ENTRY", "YES"},
    {"SUBNET_TYP", "DP"},     {"TCP_ADDR", "192.168.1.188"}, {"TCP_PORT", "102"},
    {"TCP_TIMEOUT", "10000"}, {"TS_ADR", "0"},            {"HIGHEST_ADR", "126"},
    {"Unit", "0000", true},   {"TTR", "39"},
};

// Device values of PPI, in write order.
constexpr RegValue kPpiDevice[] = {
    {"BAUDRATE", "3"},           {"Busparam", "DP"},          {"CP_TYPE", "MPI"},
    {"Device", "2"},             {"DeviceID", "*QMZT0002"},   {"HIGHEST_ADR", "31"},
    {"L4_PROTOCOL", "S7"},       {"L4_TIMEOUT", "545"},       {"L4DRIVER", "TalvoPDN.dll"},
    {"LOC_SUBNET_NB", "0"},      {"Multimasternetwork", "NO"}, {"Parity", "1"},
    {"SimulateLoopBack", "1"},   {"SOFT_ENTRY", "YES"},       {"TCP_ADDR", "192.168.1.188"},
    {"TCP_PORT", "102"},         {"TCP_TIMEOUT", "10000"},    {"Unit", "0000", true},
    {"FastAck", "1"},
};

// Presentation data of the NDi keys, in write order ("No" and "NO" as the host expects them).
constexpr RegValue kMpiNdi[] = {
    {"Hidden", "No"},
    {"is default", "NO", true},
    {"IsDeact", "NO", true},
    {"PropSheet", "TalvoPDN.dll,DllMPIEntryFkt"},
    {"Diagnosis", "TalvoPDN.dll,DllMPIDiagFkt"},
    {"DisableCopy", "No"},
    {"enable_delete", "No"},
    {"DescText", "TalvoPD(MPI)"},
    {"PGSP_Register#", "0"},
};

constexpr RegValue kPpiNdi[] = {
    {"Hidden", "No"},
    {"is default", "NO", true},
    {"IsDeact", "NO", true},
    {"PropSheet", "TalvoPDN.dll,DllPPIEntryFkt"},
    {"Diagnosis", "TalvoPDN.dll,DllPPIDiagFkt"},
    {"DisableCopy", "No"},
    {"enable_delete", "No"},
    {"DescText", "TalvoPD(PPI)"},
    {"PGSP_Register#", "0"},
};

constexpr RegValue kProfibusNdi[] = {
    {"Hidden", "No"},
    {"is default", "NO", true},
    {"IsDeact", "NO", true},
    {"PropSheet", "TalvoPDN.dll,DllDPEntryFkt"},
    {"Diagnosis", "TalvoPDN.dll,DllDPDiagFkt"},
    {"DisableCopy", "No"},
    {"enable_delete", "No"},
    {"DescText", "TalvoPD(PROFIBUS)"},
    {"PGSP_Register#", "0"},
};

// Driver-wide keys, written with the MPI device.
constexpr RegValue kDeviceIdKey[] = {
    {"IsDll", "YES"},   {"Alias", "TalvoPD"},          {"Class", "SINEC"},
    {"CP_TYPE", "L2"},  {"DescText", "TalvoPD(MPI)"},  {"StillInstallable", "YES"},
};
constexpr RegValue kDllsKey[] = {{"Alias", "TalvoPD"}, {"Class", "SINEC"}, {"CP_TYPE", "L2"}};
constexpr RegValue kDllsUnitKey[] = {{"DriverDesc", traits::kDriverDesc}};
constexpr RegValue kDllsUnitNdiKey[] = {{"BoardMap", "1"}};

struct RegStep {
  const char* path;  // below the SINEC root
  const RegValue* values;
  size_t count;
  bool full_form;
};

template <size_t N>
constexpr RegStep Step(const char* path, const RegValue (&values)[N], bool full_form) {
  return {path, values, N, full_form};
}

// The keys in write order: the devices PPI, MPI, PROFIBUS, each factory entry first.
constexpr RegStep kRegisterSteps[] = {
    Step("DefDevices\\DefaultLogDevices\\TalvoPD(PPI)\\", kPpiDevice, false),
    Step("DefDevices\\DefaultLogDevices\\TalvoPD(PPI)\\NDi\\", kPpiNdi, false),
    Step("LogDevices\\TalvoPD(PPI)\\", kPpiDevice, true),
    Step("LogDevices\\TalvoPD(PPI)\\NDi\\", kPpiNdi, false),
    Step("DefDevices\\DefaultLogDevices\\TalvoPD(MPI)\\", kMpiDevice, false),
    Step("DefDevices\\DefaultLogDevices\\TalvoPD(MPI)\\NDi\\", kMpiNdi, false),
    Step("LogDevices\\TalvoPD(MPI)\\", kMpiDevice, true),
    Step("LogDevices\\TalvoPD(MPI)\\NDi\\", kMpiNdi, true),
    Step("DefDevices\\DeviceID\\*QMZT0002\\", kDeviceIdKey, true),
    Step("DLLs\\*QMZT0002\\", kDllsKey, true),
    Step("DLLs\\*QMZT0002\\0000\\", kDllsUnitKey, true),
    Step("DLLs\\*QMZT0002\\0000\\NDi\\", kDllsUnitNdiKey, true),
    Step(traits::kProfibusFactoryKey, kProfibusDevice, false),
    Step("DefDevices\\DefaultLogDevices\\TalvoPD(PROFIBUS)\\NDi\\", kProfibusNdi, false),
    Step("LogDevices\\TalvoPD(PROFIBUS)\\", kProfibusDevice, true),
    Step("LogDevices\\TalvoPD(PROFIBUS)\\NDi\\", kProfibusNdi, true),
};

// The trees unregistration deletes, in order. Their parents stay.
constexpr const char* kUnregisterTrees[] = {
    "DefDevices\\DefaultLogDevices\\TalvoPD(PPI)\\",
    "LogDevices\\TalvoPD(PPI)\\",
    "DefDevices\\DefaultLogDevices\\TalvoPD(MPI)\\",
    "LogDevices\\TalvoPD(MPI)\\",
    traits::kProfibusFactoryKey,
    "LogDevices\\TalvoPD(PROFIBUS)\\",
    "DLLs\\*QMZT0002\\",
    "DefDevices\\DeviceID\\*QMZT0002\\",
};

constexpr unsigned kInstallMessage = IDS_INSTALLED;

std::string SinecPath(const char* relative) { return std::string(traits::kSinecRoot) + relative; }

// Creates or opens the key and writes its values in order; a key that cannot be created is
// skipped, and the first failed write skips the rest of that key. Returns that failure, if any.
LONG WriteKey(const RegStep& step) {
  HKEY key = nullptr;
  const LONG created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SinecPath(step.path).c_str(), 0, nullptr, 0,
                                       KEY_WRITE, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) return created;
  LONG status = ERROR_SUCCESS;
  for (size_t i = 0; i < step.count && status == ERROR_SUCCESS; ++i) {
    const RegValue& value = step.values[i];
    if (value.full_form_only && !step.full_form) continue;
    const DWORD size = static_cast<DWORD>(strlen(value.data)) + 1;
    status = RegSetValueExA(key, value.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data), size);
  }
  RegCloseKey(key);
  return status;
}

// Deletes parent\path with every key below it; returns the status of the last deletion or of the
// failed open. A subkey that will not go ends the loop (index 0 would return it forever), and the
// key itself then fails to delete because it still has that subkey.
LONG DeleteKeyTree(HKEY parent, const char* path) {
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExA(parent, path, 0, KEY_ALL_ACCESS, &key);
  if (opened != ERROR_SUCCESS) return opened;
  char name[512];
  for (;;) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (DeleteKeyTree(key, name) != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return RegDeleteKeyA(parent, path);
}

// Every key in order, each attempted whatever happened to the others; the first failure.
LONG WriteAllKeys() {
  LONG first = ERROR_SUCCESS;
  for (const RegStep& step : kRegisterSteps) {
    const LONG status = WriteKey(step);
    if (first == ERROR_SUCCESS) first = status;
  }
  return first;
}

// Every tree in order; the first failure other than a tree that is not there.
LONG DeleteAllTrees() {
  LONG first = ERROR_SUCCESS;
  for (const char* tree : kUnregisterTrees) {
    const LONG status = DeleteKeyTree(HKEY_LOCAL_MACHINE, SinecPath(tree).c_str());
    if (first == ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) first = status;
  }
  return first;
}

}  // namespace

extern "C" HRESULT __stdcall DllRegisterServer(void) {
  WriteAllKeys();
  ShowMessage(kInstallMessage);
  return S_OK;
}

extern "C" HRESULT __stdcall DllUnregisterServer(void) {
  DeleteAllTrees();
  ShowMessage(traits::kUninstallMessage);
  return S_OK;
}

// The installer's registration (regsvr32 /n /i:quiet, with /u to unregister): the same keys as
// above, but the result tells success from failure, "quiet" shows no box, and a registration that
// fails part-way is taken back, so that the host never finds a half-registered driver. An empty
// command line shows the usual boxes; any other is refused before anything is written.
extern "C" HRESULT __stdcall DllInstall(BOOL install, LPCWSTR command_line) {
  const bool quiet = command_line != nullptr && _wcsicmp(command_line, L"quiet") == 0;
  if (!quiet && command_line != nullptr && command_line[0] != L'\0') return E_INVALIDARG;
  if (install) {
    const LONG status = WriteAllKeys();
    if (status != ERROR_SUCCESS) {
      DeleteAllTrees();
      return HRESULT_FROM_WIN32(status);
    }
    if (!quiet) ShowMessage(kInstallMessage);
    return S_OK;
  }
  const LONG status = DeleteAllTrees();
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  if (!quiet) ShowMessage(traits::kUninstallMessage);
  return S_OK;
}
