// The ten steps of scpcli doctor, in the order the host's connection depends on them: the driver,
// its registration, the device's settings, the PC's network, the maintenance search, TCP to the
// module, the module queries through the driver, the bus as the module sees it, the PLC, and the
// round-trip time. Each step records what it found; a step that cannot run because an earlier one
// failed says so. The maintenance datagrams are built and read by the same code the dialogs use
// (maintenance/core); only the small blocking exchange around them lives here.
#include "tools/scpcli/doctor/doctor.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "config/core/settings_rules.h"
#include "maintenance/core/maint_protocol.h"
#include "maintenance/core/maint_records.h"
#include "runtime/build_traits.h"
#include "tools/common/driver_loader.h"
#include "tools/scpcli/client.h"
#include "tools/scpcli/console.h"
#include "tools/scpcli/doctor/report.h"
#include "tools/scpcli/driver_link.h"
#include "tools/scpcli/requests.h"
#include "tools/scpcli/s7_pdu.h"

namespace doctor {
namespace {

// The search collects every reply arriving within this window, counted from one deadline set after
// the broadcast, not per reply.
constexpr int kSearchWaitMs = 2000;       // the maintenance protocol's answer window
// Each AskModule call waits up to this long. Step 8 asks up to three times, so it can take three
// windows when the module stays silent.
constexpr int kMaintenanceWaitMs = 2000;  // read parameters, diagnosis
// The count is even, so step 10's median is the mean of the two middle sorted times, at indices 9
// and 10.
constexpr int kTimingReads = 20;
// Appended to the root key, this subkey is the driver's own registration, which step 2 checks
// beside the device's settings key.
constexpr const char* kDeviceIdKey = "DLLs\\*QMZT0002\\";

using scpcli::Utf8;

// Windows' own words for an error, in the user's language, without the trailing line break.
std::string WindowsError(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW stores a LocalAlloc'd pointer in text. If
  // the call fails, text stays null and only the code number is returned.
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = text != nullptr ? Utf8(text) : std::string();
  if (text != nullptr) LocalFree(text);
  // Trailing line breaks, blanks and periods are trimmed so the words fit inside a sentence:
  // "Access is denied.\r\n" for code 5 becomes "Access is denied (5)".
  while (!words.empty() &&
         (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' || words.back() == '.'))
    words.pop_back();
  return words.empty() ? "error " + std::to_string(code) : words + " (" + std::to_string(code) + ")";
}

// The dialogs' labels of a protocol mode, in English.
std::string ModeLabel(const std::string& label, Lang lang) {
  // Chinese output keeps the module's own labels. English output translates the three known labels
  // and passes any other label through unchanged.
  if (lang == Lang::kZh) return label;
  if (label == "PPI从站") return "PPI slave";
  if (label == "MPI从站") return "MPI slave";
  if (label == "MPI主从站") return "MPI master/slave";
  return label;
}

// The table's marks in what the output can show: ✓ ✗ – in UTF-8, √ × – in code page 936.
Marks MarksFor(const scpcli::Console& out) {
  // Tries the candidates in order through Console::Shows and keeps the first one the output can
  // show as it is. "?" comes only when none passes.
  auto pick = [&out](std::initializer_list<const char*> candidates) -> std::string {
    for (const char* c : candidates) {
      if (out.Shows(c)) return c;
    }
    return "?";
  };
  Marks m;
  m.pass = pick({"\u2713", "\u221A", "v"});
  m.fail = pick({"\u2717", "\u00D7", "x"});
  m.skip = pick({"\u2013", "-"});
  return m;
}

// inet_ntoa returns a pointer into its own buffer. The text is copied into the returned string at
// once, before another call can overwrite it.
std::string AddressText(uint32_t network_order) {
  in_addr a;
  a.s_addr = network_order;
  return inet_ntoa(a);
}

// Strict dotted decimal: four numbers 0..255.
std::optional<uint32_t> ParseQuad(const std::string& text) {
  unsigned parts[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
    return std::nullopt;
  if (text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  for (unsigned p : parts) {
    if (p > 255) return std::nullopt;
  }
  return htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
}

// At most nine digits keeps the value below 10^9, within any long, so stol cannot throw. Empty
// text, signs, blanks and units are refused.
bool StrictNumber(const std::string& text, long* value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stol(text);
  return true;
}

// Separators go only between numbers: {2, 3} with " " gives "2 3", and an empty list gives "".
std::string Join(const std::vector<int>& numbers, const char* separator) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? separator : "") + std::to_string(numbers[i]);
  return out;
}

// The value is written as an array literal: {2, 3} gives "[2, 3]" and an empty list "[]".
Figure NumberList(const std::string& key, const std::vector<int>& numbers) {
  return {key, "[" + Join(numbers, ", ") + "]"};
}

// "2 3 4 " (the dialogs' list form) as numbers.
std::vector<int> ParseList(const std::string& text) {
  // Splits on single blanks. The j > i test drops empty pieces, so "2  3 4 " also gives {2, 3, 4}.
  // atoi turns a piece that is not a number into 0.
  std::vector<int> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) out.push_back(std::atoi(text.substr(i, j - i).c_str()));
    i = j + 1;
  }
  return out;
}

// One interface address of this PC.
struct LocalNet {
  std::string adapter;
  uint32_t address = 0;  // network order
  // The on-link prefix length, kept within 0..32 by LocalNets so InNet's shift stays defined.
  int prefix = 0;
  DWORD if_index = 0;
};

bool InNet(uint32_t address, const LocalNet& net) {
  uint32_t mask = net.prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - net.prefix));
  return (address & mask) == (net.address & mask);
}

std::vector<LocalNet> LocalNets() {
  std::vector<LocalNet> nets;
  // The first call uses 16 KB. On ERROR_BUFFER_OVERFLOW the API has put the needed size into size,
  // and one retry with that size follows. Any other failure returns an empty list, so no address
  // then counts as being in a subnet.
  ULONG size = 16384;
  std::vector<unsigned char> buffer(size);
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  if (rc != NO_ERROR) return nets;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    // Only adapters that are up are kept, and only their IPv4 unicast addresses. An adapter with
    // two addresses gives two entries with the same if_index.
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      LocalNet net;
      // FriendlyName is UTF-16 and converted. The ANSI AdapterName is used only when FriendlyName
      // is null.
      net.adapter = a->FriendlyName != nullptr ? Utf8(a->FriendlyName) : std::string(a->AdapterName);
      net.address = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr;
      net.prefix = std::min<int>(u->OnLinkPrefixLength, 32);
      net.if_index = a->IfIndex;
      nets.push_back(net);
    }
  }
  return nets;
}

// A UDP socket for the maintenance protocol, bound to an ephemeral port as the dialogs' socket.
class Datagram {
 public:
  // If socket creation fails, socket_ stays invalid and ok() reports it. SO_BROADCAST is what lets
  // sendto reach a broadcast address. Binding a zeroed sockaddr takes any local address and lets
  // the system pick the port.
  explicit Datagram(bool broadcast) {
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket_ == INVALID_SOCKET) return;
    if (broadcast) {
      int on = 1;
      setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~Datagram() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  bool ok() const { return socket_ != INVALID_SOCKET; }
  // True only when sendto reports every byte sent. `to` is in network order and `port` in host
  // order.
  bool Send(uint32_t to, uint16_t port, const uint8_t* data, size_t n) {
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = to;
    return sendto(socket_, reinterpret_cast<const char*>(data), static_cast<int>(n), 0,
                  reinterpret_cast<sockaddr*>(&peer), sizeof peer) == static_cast<int>(n);
  }
  // The next datagram before the deadline (GetTickCount64), at most `capacity` bytes; false when
  // none came.
  bool Receive(ULONGLONG deadline, size_t capacity, std::vector<uint8_t>* data, uint32_t* from) {
    // The remaining time is worked out again on each pass, so skipped errors never push the wait
    // past the deadline. With 1500 ms left, select waits 1 s and 500000 µs. Winsock ignores
    // select's first argument.
    for (;;) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      fd_set read;
      FD_ZERO(&read);
      FD_SET(socket_, &read);
      timeval wait = {static_cast<long>((deadline - now) / 1000),
                      static_cast<long>((deadline - now) % 1000 * 1000)};
      if (select(0, &read, nullptr, nullptr, &wait) <= 0) return false;
      // The buffer is refilled with capacity zeros before each receive and cut to the received
      // length afterwards.
      data->assign(capacity, 0);
      sockaddr_in peer = {};
      int peer_size = sizeof peer;
      int n = recvfrom(socket_, reinterpret_cast<char*>(data->data()), static_cast<int>(capacity), 0,
                       reinterpret_cast<sockaddr*>(&peer), &peer_size);
      if (n < 0 && WSAGetLastError() == WSAEMSGSIZE) n = static_cast<int>(capacity);  // the rest is lost
      if (n < 0) continue;  // an ICMP error of an earlier send: keep listening
      data->resize(static_cast<size_t>(n));
      *from = peer.sin_addr.s_addr;
      return true;
    }
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// A module that answered the search. JudgeSearch uses in_subnet to sort modules other than the
// configured one into nearby and remote.
struct FoundModule {
  maint::ModuleRecordTexts texts;
  uint32_t address = 0;  // from the record, network order
  bool in_subnet = false;
};

// kOther is also the value before step 6 runs. Any later test for kConnected therefore treats a
// probe that never ran as failed.
enum class TcpResult { kConnected, kRefused, kTimedOut, kUnreachable, kOther };

// The ten steps hand their findings to later steps through the members below: settings, addresses,
// the TCP result, the search's finds, the bus stations and the connected client. Each step reads
// what earlier steps stored and marks itself skipped through NotRun when a prerequisite failed.
class Doctor {
 public:
  // The device and connection parameters go into the report first, so they appear in it whichever
  // steps run.
  Doctor(const scpcli::Options& options, const std::string& dll, const std::string& version)
      : options_(options), dll_(dll), version_(version), lang_(options.language), link_(options.language) {
    report_.device = options.device;
    report_.mpi = options.params.plc_address;
    report_.rack = options.params.rack;
    report_.slot = options.params.slot;
  }

  // The steps run in this fixed order because each reads members set by the ones before. Finish(0)
  // afterwards sends the disconnect request if step 9 left a PLC connection up, and only then is
  // the link closed. The exit code comes from the report, not from any single step.
  int Run() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    Driver();
    Registration();
    Settings();
    Network();
    Search();
    Tcp();
    Module();
    Bus();
    Plc();
    Timing();
    if (client_ != nullptr) client_->Finish(0);
    link_.Close();
    const scpcli::Console& out = scpcli::Out();
    if (options_.json) {
      // With json set to true the report is written in UTF-8 whatever the output's code page.
      out.Write(RenderJson(report_, lang_, version_), true);
    } else {
      out.Write(RenderConsole(report_, lang_, MarksFor(out), version_));
    }
    return report_.ExitCode();
  }

 private:
  const char* T(const char* en, const char* zh) const { return L(lang_, en, zh); }
  StepResult& S(int n) { return report_.step(n); }
  // A warning counts as passed, so a step that only warned still lets the steps that depend on it
  // run.
  bool Passed(int n) const {
    return report_.step(n).status == Status::kPass || report_.step(n).status == Status::kWarn;
  }
  // JudgeSearch relies on the message being non-empty to recognise a search skipped here and leave
  // it alone.
  void NotRun(int n, const std::string& why) {
    S(n).status = Status::kSkip;
    S(n).message = why;
  }
  // The skip message names the failed step by its number and its title in the user's language.
  std::string Because(int n) const {
    return Fmt(L(lang_, "not run: step {0} ({1}) failed", "未运行：第 {0} 步（{1}）失败"),
               {std::to_string(n), StepTitle(n, lang_)});
  }

  // What the driver's answers said, in the user's words; scpcli's own sentence stays in the
  // figures for a support case.
  std::string DriverSaid(StepResult& s, int code) {
    // The client's English sentence is always kept as the driver_detail figure. English output
    // returns it unchanged. Chinese output first looks for the errno text, then picks a fixed
    // sentence by exit code, and falls back to the English sentence after a prefix.
    const std::string& e = client_->last_error();
    s.figures.push_back(Text("driver_detail", e));
    if (lang_ == Lang::kEn) return e;
    if (e.find("errno 219") != std::string::npos) return "模块应答的长度不对（errno 219）";
    if (e.find("errno 207") != std::string::npos) return "无法到达模块（errno 207）";
    switch (code) {
      case scpcli::kExitTimeout:
        return "驱动在等待时间内没有应答";
      case scpcli::kExitUnreachable:
        return "连接无法建立：模块或其后的 PLC 没有应答（中断指示）";
      case scpcli::kExitAborted:
        return "与 PLC 的连接被中断";
      case scpcli::kExitPlcError:
        return "PLC 拒绝了请求";
      default:
        return "驱动报告：" + e;
    }
  }

  // 1: the driver loads as the host loads it.
  void Driver() {
    StepResult& s = S(kStepDriver);
    s.figures.push_back(Text("tried", dll_));
    // Loads the DLL as the host does. On failure the Windows error is kept as a figure and put
    // into words for the message.
    HMODULE module = talvo_tools::LoadDriverDll(dll_);
    if (module == nullptr) {
      DWORD error = GetLastError();
      s.status = Status::kFail;
      s.message = Fmt(T("cannot load {0}: {1}", "无法加载 {0}：{1}"), {dll_, WindowsError(error)});
      s.figures.push_back(Number("windows_error", error));
      // The wrong-bitness cause is listed first, and only for ERROR_BAD_EXE_FORMAT. The other two
      // causes are listed for every load failure.
      if (error == ERROR_BAD_EXE_FORMAT) {
        s.causes.push_back(T("the file is the driver of the other bitness (32-bit against 64-bit)",
                             "该文件是另一种位数的驱动（32 位与 64 位不匹配）"));
      }
      s.causes.push_back(
          T("the driver is not installed, or not where Windows looks for it (the system directory)",
            "驱动没有安装，或者不在 Windows 查找的位置（系统目录）"));
      s.causes.push_back(
          T("the file is damaged or was removed by a virus scanner", "文件已损坏，或被杀毒软件删除"));
      s.remedy =
          T("run the TalvoPD setup again (it puts TalvoPDN.dll and TalvoPDN64.dll into the system "
            "directories), "
            "or name the file with --dll PATH.",
            "重新运行 TalvoPD 安装程序（它把 TalvoPDN.dll 和 TalvoPDN64.dll 放入系统目录），或用 --dll 路径 "
            "指定文件。");
      return;
    }
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    std::string where = Utf8(path);
    std::string version = FileVersion(path);
    // A module handle is the image's base address, so the DOS header's e_lfanew leads to the NT
    // headers. Their Machine field gives 64 for AMD64 and 32 for any other machine.
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(reinterpret_cast<BYTE*>(module) + dos->e_lfanew);
    int bits = nt->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64 ? 64 : 32;
    s.figures.push_back(Text("path", where));
    s.figures.push_back(Text("version", version));
    s.figures.push_back(Number("bits", bits));
    std::string error;
    // A file that Windows loads can still lack what DriverLink::Load needs. Its error text goes
    // into the message, and the step fails.
    if (!link_.Load(dll_, &error)) {
      s.status = Status::kFail;
      s.message =
          Fmt(T("{0} loads but is not the driver: {1}", "{0} 可以加载，但不是本驱动：{1}"), {where, error});
      s.causes.push_back(
          T("another program's DLL has the driver's file name", "另一个程序的 DLL 使用了驱动的文件名"));
      s.remedy = T("remove the other file or name the driver with --dll PATH.",
                   "删除那个文件，或用 --dll 路径 指定驱动。");
      return;
    }
    s.status = Status::kPass;
    s.message =
        Fmt(T("{0}, version {1}, {2}-bit", "{0}，版本 {1}，{2} 位"), {where, version, std::to_string(bits)});
  }

  static std::string FileVersion(const wchar_t* path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return "?";
    std::vector<unsigned char> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path, 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr)
      return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", info->dwFileVersionMS >> 16,
                  info->dwFileVersionMS & 0xFFFF, info->dwFileVersionLS >> 16,
                  info->dwFileVersionLS & 0xFFFF);
    return text;
  }

  // 2: the device's settings key and the driver's key in this bitness's registry view.
  void Registration() {
    StepResult& s = S(kStepRegistration);
    std::optional<DeviceKind> kind = KindFromDeviceName(options_.device.c_str());
    // Without a known device kind there is no settings key to look for, so the step fails before
    // touching the registry.
    if (!kind) {
      s.status = Status::kFail;
      s.message = Fmt(T("the driver serves no device named '{0}' (errno 4865)",
                        "驱动不提供名为“{0}”的设备（errno 4865）"),
                      {options_.device});
      s.causes.push_back(T("a typing error in the device name", "设备名称输入错误"));
      s.remedy = T("name one of TalvoPD(MPI), TalvoPD(PPI), TalvoPD(PROFIBUS).",
                   "请使用 TalvoPD(MPI)、TalvoPD(PPI) 或 TalvoPD(PROFIBUS) 之一。");
      return;
    }
    // key_ is kept for step 3's reads and for the --fix write in JudgeSearch.
    key_ = SettingsKeyPath(traits::kSinecRoot, *kind);
    s.figures.push_back(Text("settings_key", "HKEY_LOCAL_MACHINE\\" + key_));
    std::vector<std::string> missing;
    // Both keys are tried, so missing collects every absent one, though the message names only the
    // first.
    for (const std::string& path : {key_, std::string(traits::kSinecRoot) + kDeviceIdKey}) {
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
      } else {
        missing.push_back("HKEY_LOCAL_MACHINE\\" + path);
      }
    }
    if (!missing.empty()) {
      s.status = Status::kFail;
      s.message = Fmt(T("not registered: {0} is missing", "未注册：缺少 {0}"), {missing.front()});
      s.causes.push_back(T("the setup did not run for this bitness, or ran without administrator rights",
                           "没有为这种位数运行安装程序，或者安装时没有管理员权限"));
      s.causes.push_back(T("the driver was uninstalled", "驱动已被卸载"));
      s.remedy = T("run the setup again as administrator, or `scpcli register`.",
                   "请以管理员身份重新运行安装程序，或运行 `scpcli register`。");
      return;
    }
    s.status = Status::kPass;
    s.message =
        Fmt(T("{0} is registered ({1})", "{0} 已注册（{1}）"), {LogicalDeviceName(*kind), "HKLM\\" + key_});
  }

  // Reads a value the way the driver does: into 80 bytes, whole or not at all.
  bool ReadValue(HKEY key, const char* name, std::string* text) {
    // A value longer than the buffer makes RegQueryValueExA fail rather than truncate, so it
    // counts as unreadable. TakeSettingsText then decides whether the bytes read form a whole
    // text.
    uint8_t buffer[kSettingsValueCapacity] = {};
    DWORD size = sizeof buffer;
    if (RegQueryValueExA(key, name, nullptr, nullptr, buffer, &size) != ERROR_SUCCESS) return false;
    return TakeSettingsText(buffer, size, *text);
  }

  // 3: the four values, read and checked.
  void Settings() {
    StepResult& s = S(kStepSettings);
    // Without step 2, key_ is empty or names an absent key, so the step is skipped instead of
    // failed.
    if (!Passed(kStepRegistration)) return NotRun(kStepSettings, Because(kStepRegistration));
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      s.status = Status::kFail;
      s.message = T("the settings key cannot be read", "无法读取设置键");
      s.remedy = T("run the setup again as administrator.", "请以管理员身份重新运行安装程序。");
      return;
    }
    std::string address, port, timeout, fast_ack;
    // All four values are read before any check, so the figures list each one, empty when
    // unreadable. The raw ANSI texts are what the checks use; FromAnsi converts them only for
    // display.
    bool read[4] = {ReadValue(key, "TCP_ADDR", &address), ReadValue(key, "TCP_PORT", &port),
                    ReadValue(key, "TCP_TIMEOUT", &timeout), ReadValue(key, "FastAck", &fast_ack)};
    RegCloseKey(key);
    const char* names[4] = {"TCP_ADDR", "TCP_PORT", "TCP_TIMEOUT", "FastAck"};
    std::string shown[4] = {scpcli::FromAnsi(address), scpcli::FromAnsi(port), scpcli::FromAnsi(timeout),
                            scpcli::FromAnsi(fast_ack)};
    for (int i = 0; i < 4; ++i) s.figures.push_back(Text(names[i], read[i] ? shown[i] : std::string()));
    const std::string page_comm =
        T("the property sheet's page \"通讯设置\" (communication settings)", "属性页“通讯设置”");
    const std::string page_tcp = T("the property sheet's page \"TCP/IP网络\"", "属性页“TCP/IP网络”");
    // Sets the failure with its one cause and a remedy naming the page. Callers return its result,
    // so the first failing check ends the step and leaves have_settings_ false for every later
    // step.
    auto fail = [&](const std::string& message, const std::string& cause, const std::string& where) {
      s.status = Status::kFail;
      s.message = message;
      s.causes.push_back(cause);
      s.remedy = Fmt(T("open the device's properties in the PG/PC interface settings and correct it on {0}; "
                       "the next connection reads it.",
                       "在 PG/PC 接口设置中打开该设备的属性，在{0}上改正；下一次连接会读取它。"),
                     {where});
    };
    // Index 3 is FastAck, which is edited on the TCP/IP page. The other three values are on the
    // communication page.
    for (int i = 0; i < 4; ++i) {
      if (!read[i]) {
        return fail(
            Fmt(T("{0} cannot be read: missing, or longer than 79 characters",
                  "{0} 无法读取：不存在或超过 79 个字符"),
                {names[i]}),
            T("the value was deleted or an over-long text was saved", "该值被删除，或保存了过长的文本"),
            i == 3 ? page_tcp : page_comm);
      }
    }
    // The address: a unicast IPv4 address, or a name the PC can resolve.
    std::optional<uint32_t> quad = ParseQuad(address);
    if (quad) {
      // The first octet is taken from host order. 0 is refused, and so is 224 and above, which
      // covers multicast and everything up to 255.255.255.255.
      uint8_t first = static_cast<uint8_t>(ntohl(*quad) >> 24);
      if (first == 0 || first >= 224) {
        return fail(Fmt(T("TCP_ADDR \"{0}\" is not a unicast address (0.x.x.x, multicast or broadcast)",
                          "TCP_ADDR“{0}”不是单播地址（0.x.x.x、组播或广播地址）"),
                        {shown[0]}),
                    T("a mask or a broadcast address was typed where the module's address belongs",
                      "在模块地址处输入了掩码或广播地址"),
                    page_comm);
      }
      module_address_ = *quad;
    } else {
      addrinfo hints = {};
      hints.ai_family = AF_INET;
      addrinfo* found = nullptr;
      // A name is resolved to its first IPv4 address. Empty text fails without calling
      // getaddrinfo.
      if (address.empty() || getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return fail(Fmt(T("TCP_ADDR \"{0}\" is neither an IPv4 address nor a name this PC can resolve",
                          "TCP_ADDR“{0}”既不是 IPv4 地址，也不是本机能解析的名称"),
                        {shown[0]}),
                    T("a typing error in the module's address", "模块地址输入错误"), page_comm);
      }
      module_address_ = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
      freeaddrinfo(found);
    }
    long n = 0;
    // Values must be 1..65535 in plain digits. The message puts AtoiLike's reading of the same
    // text next to the raw value.
    if (!StrictNumber(port, &n) || n < 1 || n > 65535) {
      return fail(
          Fmt(T("TCP_PORT \"{0}\" is not a port 1..65535: the driver would connect to port {1}",
                "TCP_PORT“{0}”不是 1..65535 的端口号：驱动会连接端口 {1}"),
              {shown[1], std::to_string(AtoiLike(port.c_str()))}),
          T("letters or blanks were typed into the port field (the module's port is 102 unless changed)",
            "端口栏中输入了字母或空格（模块的端口默认为 102）"),
          page_comm);
    }
    port_ = static_cast<uint16_t>(n);
    // The hard range is 100..600000 ms. The narrower range that only warns is checked after the
    // pass message is built.
    if (!StrictNumber(timeout, &n) || n < 100 || n > 600000) {
      return fail(
          Fmt(T("TCP_TIMEOUT \"{0}\" is not a time-out of 100..600000 ms: the driver would wait {1} ms",
                "TCP_TIMEOUT“{0}”不是 100..600000 毫秒的超时：驱动会等待 {1} 毫秒"),
              {shown[2], std::to_string(AtoiLike(timeout.c_str()))}),
          T("letters, a unit or a too small number in the time-out field (10000 is the default)",
            "超时栏中输入了字母、单位或过小的数字（默认 10000）"),
          page_comm);
    }
    timeout_ms_ = static_cast<int>(n);
    // Only the exact texts "0" and "1" pass. For any other text the message shows AtoiLike's
    // reading: 1 when it reads 1, else 0.
    if (fast_ack != "0" && fast_ack != "1") {
      return fail(Fmt(T("FastAck \"{0}\" is neither 1 nor 0: the driver reads it as {1}, the property sheet "
                        "shows it unchecked",
                        "FastAck“{0}”既不是 1 也不是 0：驱动按 {1} 处理，属性页显示为未选中"),
                      {shown[3], AtoiLike(fast_ack.c_str()) == 1 ? "1" : "0"}),
                  T("the value was edited by hand", "该值被手工修改过"), page_tcp);
    }
    s.status = Status::kPass;
    s.message = Fmt(T("address {0}, port {1}, time-out {2} ms, fast acknowledge {3}",
                      "地址 {0}，端口 {1}，超时 {2} 毫秒，快速确认 {3}"),
                    {shown[0], std::to_string(port_), std::to_string(timeout_ms_),
                     fast_ack == "1" ? T("on", "开") : T("off", "关")});
    // A time-out outside 1000..60000 ms still counts as passed with a warning. have_settings_ is
    // set, and the later steps run with it.
    if (timeout_ms_ < 1000 || timeout_ms_ > 60000) {
      s.status = Status::kWarn;
      s.message += Fmt(T("; a time-out of {0} ms is unusual (1000..60000 ms are sound)",
                         "；{0} 毫秒的超时不常见（1000..60000 毫秒为宜）"),
                       {std::to_string(timeout_ms_)});
    }
    have_settings_ = true;
  }

  // 4: which interface reaches the module, and whether it is in one of the PC's subnets.
  void Network() {
    StepResult& s = S(kStepNetwork);
    if (!have_settings_) return NotRun(kStepNetwork, Because(kStepSettings));
    // nets_ is filled here and also serves the search's in-subnet flags. When this step is skipped
    // the list stays empty.
    nets_ = LocalNets();
    std::string module = AddressText(module_address_);
    DWORD index = 0;
    DWORD rc = GetBestInterface(module_address_, &index);
    if (rc != NO_ERROR) {
      // Wine finds no best interface for a loopback address; an interface whose subnet holds the
      // address reaches it all the same.
      for (const LocalNet& n : nets_) {
        if (InNet(module_address_, n)) {
          index = n.if_index;
          rc = NO_ERROR;
          break;
        }
      }
    }
    if (rc != NO_ERROR) {
      s.status = Status::kFail;
      s.message =
          Fmt(T("no interface reaches {0}: {1}", "没有网络接口能到达 {0}：{1}"), {module, WindowsError(rc)});
      s.causes.push_back(
          T("the network cable is unplugged or the adapter is disabled", "网线未插好或网卡被禁用"));
      s.causes.push_back(T("the PC has no address in the module's network and no default gateway",
                           "计算机在模块的网段中没有地址，也没有默认网关"));
      s.remedy = T(
          "plug in the cable, enable the adapter and give it an address in the module's subnet (for example "
          "192.168.1.x for a module at 192.168.1.188).",
          "插好网线、启用网卡，并给它一个与模块同网段的地址（例如模块为 192.168.1.188 时用 192.168.1.x）。");
      return;
    }
    const LocalNet* via = nullptr;
    // Takes the first entry on the chosen interface, and replaces it with a later one on that
    // interface whose subnet holds the module. An adapter with several addresses so shows the one
    // in the module's subnet.
    for (const LocalNet& n : nets_) {
      if (n.if_index == index && (via == nullptr || InNet(module_address_, n))) via = &n;
    }
    bool in_subnet = false;
    // Counts any interface whose subnet holds the module, not only the one the route uses.
    for (const LocalNet& n : nets_) in_subnet = in_subnet || InNet(module_address_, n);
    in_subnet_ = in_subnet;
    std::string local = via != nullptr ? AddressText(via->address) + "/" + std::to_string(via->prefix) : "?";
    std::string adapter = via != nullptr ? via->adapter : "#" + std::to_string(index);
    s.figures.push_back(Text("interface", adapter));
    s.figures.push_back(Text("local_address", local));
    s.figures.push_back(Flag("in_subnet", in_subnet));
    if (in_subnet) {
      s.status = Status::kPass;
      s.message = Fmt(T("{0} is reached through \"{1}\", {2}, in the same subnet",
                        "通过“{1}”（{2}）到达 {0}，在同一网段"),
                      {module, adapter, local});
    } else {
      // Being outside every subnet is only a warning: Passed stays true, so step 6 still tries
      // TCP, which a router can carry.
      s.status = Status::kWarn;
      s.message = Fmt(
          T("{0} is outside every subnet of this PC (reached through \"{1}\", {2}): search and set IP cannot "
            "reach it, a router must",
            "{0} 不在本机任何网段内（经“{1}”，{2}）：搜索和设置 IP 无法到达它，必须经过路由器"),
          {module, adapter, local});
    }
  }

  // 5: the device list's search: a broadcast, and every module record within the answer window.
  void Search() {
    // Step 5 gives itself no verdict except through NotRun. JudgeSearch sets it once step 6 has a
    // TCP result.
    if (!have_settings_) return NotRun(kStepSearch, Because(kStepSettings));
    if (options_.no_search) return NotRun(kStepSearch, T("not run: --no-search", "未运行：--no-search"));
    Datagram socket(true);
    auto request = maint::BuildSearchRequest();
    uint32_t broadcast = inet_addr(maint::kBroadcastAddress);
    // If the socket or the broadcast fails, searched_ stays false, and JudgeSearch turns that into
    // a warning.
    if (!socket.ok() || !socket.Send(broadcast, maint::kDiscoveryPort, request.data(), request.size())) {
      searched_ = false;
      return;
    }
    searched_ = true;
    ULONGLONG deadline = GetTickCount64() + kSearchWaitMs;
    std::set<std::string> serials;
    std::vector<uint8_t> data;
    uint32_t from = 0;
    // Each datagram is taken at up to kDeviceListReceiveSize bytes. Datagrams that are not module
    // records, or cannot be rendered, are skipped, and so is any later record with a serial number
    // already seen.
    while (socket.Receive(deadline, maint::kDeviceListReceiveSize, &data, &from)) {
      if (!maint::IsModuleRecord(data.data(), data.size())) continue;
      auto texts = maint::RenderModuleRecord(data.data(), data.size());
      if (!texts || !serials.insert(texts->serial).second) continue;  // the first record of a module wins
      FoundModule m;
      m.texts = *texts;
      // inet_addr gives INADDR_NONE for text that is not a dotted address. Such a module then
      // matches no subnet.
      m.address = inet_addr(texts->ip.c_str());
      for (const LocalNet& n : nets_) m.in_subnet = m.in_subnet || InNet(m.address, n);
      found_.push_back(m);
    }
  }

  std::string Describe(const FoundModule& m) const {
    return Fmt(T("{0} at {1} (serial {2}, firmware {3})", "{0}，地址 {1}（序列号 {2}，固件 {3}）"),
               {m.texts.device_name, m.texts.ip, m.texts.serial, m.texts.firmware});
  }

  // Step 5's verdict needs step 6's: silence on UDP is only a warning when TCP works.
  void JudgeSearch() {
    StepResult& s = S(kStepSearch);
    // A search skipped through NotRun keeps its skip status and reason.
    if (s.status == Status::kSkip && !s.message.empty()) return;
    if (!searched_) {
      s.status = Status::kWarn;
      s.message = T("the search could not be sent (no broadcast on this PC)", "无法发送搜索广播");
      return;
    }
    // The modules figure is JSON text built by hand. Each string goes through JsonString, and
    // in_subnet is written as a bare true or false.
    std::string text = "[";
    for (size_t i = 0; i < found_.size(); ++i) {
      const auto& t = found_[i].texts;
      text += std::string(i ? ", " : "") + "{\"name\": " + JsonString(t.device_name) +
              ", \"ip\": " + JsonString(t.ip) + ", \"serial\": " + JsonString(t.serial) +
              ", \"firmware\": " + JsonString(t.firmware) + ", \"mac\": " + JsonString(t.mac) +
              ", \"mode\": " + JsonString(t.mode) +
              ", \"in_subnet\": " + (found_[i].in_subnet ? "true" : "false") + "}";
    }
    s.figures.push_back({"modules", text + "]"});
    std::string module = AddressText(module_address_);
    const FoundModule* configured = nullptr;
    std::vector<const FoundModule*> nearby, remote;
    // When two records carry the configured address, the later one becomes `configured`. Every
    // other module goes to nearby or remote by its in_subnet flag.
    for (const FoundModule& m : found_) {
      if (m.address == module_address_) {
        configured = &m;
      } else {
        (m.in_subnet ? nearby : remote).push_back(&m);
      }
    }
    // Each description is prefixed with "; ", so substr(2) drops only the separator in front of
    // the first one.
    std::string others;
    for (const FoundModule& m : found_) {
      if (&m != configured) others += "; " + Describe(m);
    }
    if (configured != nullptr) {
      s.status = Status::kPass;
      s.message =
          Fmt(T("the configured module answered: {0}", "已配置的模块应答了：{0}"), {Describe(*configured)}) +
          others;
      // A UDP answer at the configured address lets step 8 run even when TCP failed. It also tells
      // step 6 that a refused connection means a wrong port.
      module_answers_udp_ = true;
      return;
    }
    // tcp_ is valid here because step 6 calls this only after its probe. On step 6's skip paths it
    // is still kOther, which counts as not connected.
    bool tcp_ok = tcp_ == TcpResult::kConnected;
    if (found_.empty()) {
      s.status = Status::kWarn;
      s.message =
          tcp_ok
              ? Fmt(T("no module answered the search, but {0} answers on TCP: a router or firewall may drop "
                      "the maintenance protocol (UDP 25384/25385); the host needs only TCP",
                      "没有模块应答搜索，但 {0} 的 TCP 可以连接：路由器或防火墙可能拦截了维护协议（UDP "
                      "25384/25385）；"
                      "上位软件只需要 TCP"),
                    {module})
              : T("no module answered the search", "没有模块应答搜索");
      return;
    }
    // Found modules plus working TCP only warn. others is non-empty here, since some module
    // answered and none was the configured one.
    if (tcp_ok) {
      s.status = Status::kWarn;
      s.message = Fmt(T("the configured {0} did not answer the search but answers on TCP; other modules: ",
                        "已配置的 {0} 没有应答搜索，但 TCP 可以连接；其他模块："),
                      {module}) +
                  others.substr(2);
      return;
    }
    s.status = Status::kFail;
    // Exactly one module in this PC's subnets is the only case that names a single replacement
    // address, and the only case --fix acts on.
    if (nearby.size() == 1) {
      const FoundModule& m = *nearby.front();
      s.message = Fmt(
          T("the configured {0} did not answer; one module answered at {1}: set the device's address to it",
            "已配置的 {0} 没有应答；有一个模块在 {1} 应答：请把设备地址改为它"),
          {module, m.texts.ip});
      s.causes.push_back(Fmt(T("the module's address was changed (set IP) or another module replaced it: {0}",
                               "模块的地址被修改过（设置 IP），或者换了另一个模块：{0}"),
                             {Describe(m)}));
      s.causes.push_back(T("the address in the settings was typed wrong", "设置中的地址输入错误"));
      if (options_.fix) {
        if (WriteAddress(m.texts.ip)) {
          s.message +=
              Fmt(T(" (--fix wrote TCP_ADDR = {0})", "（--fix 已写入 TCP_ADDR = {0}）"), {m.texts.ip});
          s.figures.push_back(Text("fixed_address", m.texts.ip));
          s.remedy = Fmt(
              T("done: TCP_ADDR is now {0}, as the property sheet's \"Find Modules...\" would set it; run "
                "scpcli doctor again to check the chain.",
                "已完成：TCP_ADDR 现为 {0}，与属性页“查找本地的模块”的结果相同；请再次运行 scpcli doctor "
                "检查整条链路。"),
              {m.texts.ip});
        } else {
          s.message += T(" (--fix could not write the settings key: run as administrator)",
                         "（--fix 无法写入设置键：请以管理员身份运行）");
        }
      }
      // Without --fix, or when the write failed, the remedy offers both --fix and the property
      // sheet.
      if (s.remedy.empty()) {
        s.remedy = Fmt(
            T("run scpcli doctor --fix, or pick the module in the property sheet (\"Find Modules...\", then "
              "\"Select\") and press OK: the address becomes {0}.",
              "运行 scpcli doctor "
              "--fix，或在属性页中点击“查找本地的模块”，选中该模块后点“选择设备”并按“确定”：地址将改为 "
              "{0}。"),
            {m.texts.ip});
      }
      return;
    }
    if (!nearby.empty()) {
      s.message = Fmt(T("the configured {0} did not answer; {1} modules answered: ",
                        "已配置的 {0} 没有应答；有 {1} 个模块应答："),
                      {module, std::to_string(nearby.size())}) +
                  others.substr(2);
      s.remedy = T("pick the right one in the property sheet (\"Find Modules...\") by its serial number.",
                   "请在属性页（“查找本地的模块”）中按序列号选择正确的模块。");
      return;
    }
    // Reached only when some module answered, none at the configured address and none nearby, so
    // remote holds at least one entry.
    const FoundModule& m = *remote.front();
    s.message = Fmt(
        T("the configured {0} did not answer; a module answered from outside this PC's subnet: {1}: give it "
          "an address with set IP",
          "已配置的 {0} 没有应答；有一个模块从本机网段之外应答：{1}：请用“设置IP”给它一个本网段的地址"),
        {module, Describe(m)});
    s.causes.push_back(
        T("the module keeps an address of another network (factory address 192.168.1.188, or set "
          "elsewhere); broadcasts reach it, but TCP and the maintenance requests cannot",
          "模块使用的是另一个网段的地址（出厂地址 192.168.1.188 或在别处设置的）；广播能到达它，但 TCP "
          "和维护请求不能"));
    s.remedy = Fmt(T("in the property sheet press \"Find Modules...\", select serial {0}, press "
                     "\"Set IP...\" and give it a free address of this PC's subnet; then set the device's "
                     "address to it.",
                     "在属性页中点击“查找本地的模块”，选中序列号 "
                     "{0}，点击“设置IP”，给它一个本机网段中的空闲地址；然后把设备地址改为该地址。"),
                   {m.texts.serial});
  }

  // Opens the settings key for writing and stores the text as REG_SZ. The size counts the
  // terminating null, and a failed open or write returns false.
  bool WriteAddress(const std::string& address) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return false;
    LONG rc = RegSetValueExA(key, "TCP_ADDR", 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                             static_cast<DWORD>(address.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }

  // 6: a connect to address:port within the time-out.
  void Tcp() {
    StepResult& s = S(kStepTcp);
    // JudgeSearch runs on every path of this step, the skips included, because the search's
    // verdict depends on tcp_.
    if (!have_settings_) {
      JudgeSearch();
      return NotRun(kStepTcp, Because(kStepSettings));
    }
    if (!Passed(kStepNetwork)) {
      JudgeSearch();
      return NotRun(kStepTcp, Because(kStepNetwork));
    }
    std::string target = AddressText(module_address_) + ":" + std::to_string(port_);
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // A non-blocking connect lets select bound the wait by the configured time-out: 10000 ms gives
    // a wait of 10 s and 0 µs.
    u_long nonblocking = 1;
    ioctlsocket(sock, FIONBIO, &nonblocking);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port_);
    peer.sin_addr.s_addr = module_address_;
    auto start = std::chrono::steady_clock::now();
    int error = 0;
    // Any immediate error other than WSAEWOULDBLOCK is kept as it is and mapped below.
    if (connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        fd_set write, fail;
        FD_ZERO(&write);
        FD_ZERO(&fail);
        FD_SET(sock, &write);
        FD_SET(sock, &fail);
        timeval wait = {timeout_ms_ / 1000, timeout_ms_ % 1000 * 1000};
        int ready = select(0, nullptr, &write, &fail, &wait);
        // No ready socket means a time-out. A socket in the failure set takes its SO_ERROR, and
        // reads as refused when that is 0. A writable socket is connected.
        if (ready == 0) {
          error = WSAETIMEDOUT;
        } else if (FD_ISSET(sock, &fail)) {
          int e = 0;
          int size = sizeof e;
          getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &size);
          error = e != 0 ? e : WSAECONNREFUSED;
        } else {
          error = 0;
        }
      }
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The socket is closed straight after the probe. It only tests reachability; the driver opens
    // its own connection in step 7.
    closesocket(sock);
    tcp_ms_ = ms;
    char took[32];
    std::snprintf(took, sizeof took, "%.0f", ms);
    s.figures.push_back(Text("target", target));
    s.figures.push_back(Decimal("ms", ms));
    switch (error) {
      case 0:
        tcp_ = TcpResult::kConnected;
        break;
      case WSAECONNREFUSED:
        tcp_ = TcpResult::kRefused;
        break;
      case WSAETIMEDOUT:
        tcp_ = TcpResult::kTimedOut;
        break;
      case WSAENETUNREACH:
      case WSAEHOSTUNREACH:
        tcp_ = TcpResult::kUnreachable;
        break;
      default:
        tcp_ = TcpResult::kOther;
        break;
    }
    s.figures.push_back(Text("result", tcp_ == TcpResult::kConnected     ? "connected"
                                       : tcp_ == TcpResult::kRefused     ? "refused"
                                       : tcp_ == TcpResult::kTimedOut    ? "timed_out"
                                       : tcp_ == TcpResult::kUnreachable ? "unreachable"
                                                                         : "error"));
    // JudgeSearch runs before this step's own verdict, so module_answers_udp_ is known when the
    // refused case lists its causes.
    JudgeSearch();
    if (tcp_ == TcpResult::kConnected) {
      s.status = Status::kPass;
      s.message = Fmt(T("connected to {0} in {1} ms", "已在 {1} 毫秒内连接到 {0}"), {target, took});
      return;
    }
    s.status = Status::kFail;
    if (tcp_ == TcpResult::kRefused) {
      s.message = Fmt(
          T("{0} refused the connection after {1} ms: something answers at the address, but not a module on "
            "this port",
            "{0} 在 {1} 毫秒后拒绝连接：该地址有设备应答，但该端口上不是模块"),
          {target, took});
      if (module_answers_udp_) {
        s.causes.push_back(T("the module answered the search at this address, so the port is wrong",
                             "模块在该地址应答了搜索，所以是端口错误"));
      }
      s.causes.push_back(
          Fmt(T("TCP_PORT {0} is not the module's S7TCP port (102 unless changed in the module's parameters)",
                "TCP_PORT {0} 不是模块的 S7TCP 端口（除非在模块参数中改过，否则为 102）"),
              {std::to_string(port_)}));
      s.causes.push_back(T("the address belongs to another device (a PC, a PLC's own Ethernet port)",
                           "该地址属于另一台设备（计算机，或 PLC 自己的以太网口）"));
      s.remedy =
          T("set the port on the property sheet's page \"通讯设置\" to the module's S7TCP port (step 8 shows "
            "it "
            "when the module answers the maintenance protocol), or the address to the module's.",
            "在属性页“通讯设置”中把端口改为模块的 S7TCP 端口（模块应答维护协议时第 8 "
            "步会显示它），或把地址改为模块的地址。");
    } else if (tcp_ == TcpResult::kTimedOut) {
      s.message = Fmt(T("no answer from {0} within the time-out of {1} ms: timed out",
                        "{0} 在 {1} 毫秒的超时内没有应答：超时"),
                      {target, std::to_string(timeout_ms_)});
      s.causes.push_back(T("nothing is at this address: the module is off, unplugged or has another address",
                           "该地址上没有设备：模块未上电、未接网线或使用了其他地址"));
      s.causes.push_back(T("a firewall drops the connection (Windows firewall, a router's filter)",
                           "防火墙拦截了连接（Windows 防火墙或路由器的过滤）"));
      s.remedy =
          T("check the module's power and link lights and the cable; run the search (step 5) to see at which "
            "address it answers; allow TCP to the module's port in the firewall.",
            "检查模块的电源和网口指示灯以及网线；查看第 5 "
            "步搜索，看模块在哪个地址应答；在防火墙中放行到模块端口的 TCP。");
    } else {
      s.message = Fmt(T("cannot connect to {0}: {1}", "无法连接到 {0}：{1}"),
                      {target, WindowsError(static_cast<DWORD>(error))});
      s.causes.push_back(T("no route to the module's network", "没有到模块网段的路由"));
      s.remedy = T("give the PC an address in the module's subnet.", "给计算机设置一个与模块同网段的地址。");
    }
    // When the search found modules but not the configured one, the first one found is named as a
    // likely target.
    if (!found_.empty() && !module_answers_udp_) {
      s.causes.push_back(Fmt(T("the search found {0}", "搜索找到了 {0}"), {Describe(found_.front())}));
    }
  }

  // 7: the record query and the station query, through the driver as the host sends them.
  void Module() {
    StepResult& s = S(kStepModule);
    // Needs the driver, the settings and TCP. A skip blames registration when it failed, else
    // settings, and a skipped TCP step is blamed on the network step.
    if (!Passed(kStepDriver)) return NotRun(kStepModule, Because(kStepDriver));
    if (!Passed(kStepSettings))
      return NotRun(kStepModule, Because(S(kStepRegistration).status == Status::kFail ? kStepRegistration
                                                                                      : kStepSettings));
    if (!Passed(kStepTcp))
      return NotRun(kStepModule, Because(S(kStepTcp).status == Status::kSkip ? kStepNetwork : kStepTcp));
    client_options_ = options_;
    // The client waits twice the driver's time-out plus 3 s, e.g. 23000 ms for 10000, which is
    // longer than the driver's own time-out.
    client_options_.timeout_ms = timeout_ms_ * 2 + 3000;
    // The client's sentences stay English: they go into the findings for a support case, and
    // DriverSaid puts them in the user's words.
    client_options_.language = Lang::kEn;
    std::string error;
    if (!link_.Open(options_.device, scpcli::DriverLink::Notices::kWindow, &error)) {
      s.status = Status::kFail;
      s.message = error;
      return;
    }
    // client_ outlives this step: steps 9 and 10 reuse it over the same open link. Quiet mode
    // keeps its failures in last_error() instead of printing them.
    client_ = std::make_unique<scpcli::Client>(link_, client_options_);
    client_->set_quiet(true);
    CMsgNode answer;
    auto failed = [&](const char* what, int code) {
      s.status = Status::kFail;
      const std::string e = client_->last_error();
      s.message = Fmt(T("the {0} failed: {1}", "{0}失败：{1}"), {what, DriverSaid(s, code)});
      // The "219" test looks at the client's English sentence. Every other failure gets the cause
      // of a module that accepted TCP but stayed silent.
      if (e.find("219") != std::string::npos) {
        s.message +=
            T(" — errno 219: the module's reply had the wrong length", " — errno 219：模块应答的长度不对");
        s.causes.push_back(T("another device or service listens on this port (not a Talvo module)",
                             "该端口上是另一台设备或服务（不是 Talvo 模块）"));
        s.causes.push_back(T("the module's firmware is too old for this driver", "模块固件对本驱动来说太旧"));
      } else {
        s.causes.push_back(T("the module accepted TCP but did not answer within the time-out",
                             "模块接受了 TCP 连接，但在超时内没有应答"));
      }
      s.remedy = T(
          "check that the address and port are the module's (step 5's search lists the modules); restart the "
          "module; take a trace with tracev and send it with this report.",
          "检查地址和端口是否属于模块（第 5 步搜索列出了模块）；重启模块；用 tracev "
          "抓取跟踪并与本报告一起发送。");
    };
    if (int rc = client_->Query(scpcli::RecordQuery(), &answer))
      return failed(T("record query", "记录查询"), rc);
    std::vector<uint8_t> record;
    // The record stays as RecordBytes left it. record_bytes reports its actual size.
    scpcli::RecordBytes(answer, &record);
    // The figure holds up to the first 16 bytes, and the message shows up to the first 8 of those.
    std::vector<uint8_t> head(record.begin(), record.begin() + std::min<size_t>(record.size(), 16));
    if (int rc = client_->Query(scpcli::StationQuery(), &answer))
      return failed(T("station query", "站地址查询"), rc);
    uint8_t station = 0;
    scpcli::StationByte(answer, &station);
    // Step 9 uses this to leave the module itself out of the stations it suggests.
    module_station_ = station;
    s.figures.push_back(Text("record_head", scpcli::HexBytes(head)));
    s.figures.push_back(Number("record_bytes", static_cast<long long>(record.size())));
    s.figures.push_back(Number("station", station));
    s.status = Status::kPass;
    s.message = Fmt(T("record of {0} bytes ({1} ...), the module's own bus station {2}",
                      "记录 {0} 字节（{1} ...），模块自己的总线站地址 {2}"),
                    {std::to_string(record.size()),
                     scpcli::HexBytes(
                         std::vector<uint8_t>(head.begin(), head.begin() + std::min<size_t>(head.size(), 8))),
                     std::to_string(station)});
  }

  // One maintenance request to the module, its accepted reply within the window.
  template <typename Accept>
  bool AskModule(const uint8_t* request, size_t n, size_t capacity, Accept accept,
                 std::vector<uint8_t>* reply) {
    // Each call sends from a fresh unicast socket to the maintenance port. Datagrams that `accept`
    // rejects are skipped until the window ends. On false, reply holds whatever was received last.
    Datagram socket(false);
    if (!socket.ok() || !socket.Send(module_address_, maint::kMaintenancePort, request, n)) return false;
    ULONGLONG deadline = GetTickCount64() + kMaintenanceWaitMs;
    uint32_t from = 0;
    while (socket.Receive(deadline, capacity, reply, &from)) {
      if (accept(reply->data(), reply->size())) return true;
    }
    return false;
  }

  // 8: the module's diagnosis record (twice, to see the counters move) and its parameters.
  void Bus() {
    StepResult& s = S(kStepBus);
    if (!have_settings_) return NotRun(kStepBus, Because(kStepSettings));
    // Either TCP or an answer to the search is enough, because the diagnosis goes over UDP.
    bool reachable = tcp_ == TcpResult::kConnected || module_answers_udp_;
    if (!reachable)
      return NotRun(kStepBus, Because(S(kStepTcp).status == Status::kSkip ? kStepNetwork : kStepTcp));
    auto diag_request = maint::BuildDiagnosisRequest();
    auto is_diag = [](const uint8_t* d, size_t n) {
      return maint::IsDiagnosisRecord(d, n) && maint::RenderDiagnosisRecord(d, n).has_value();
    };
    // The order is diagnosis, then parameters, then diagnosis again, so the parameter exchange
    // lies between the two counter readings. The second diagnosis is asked only after a first one
    // came.
    std::vector<uint8_t> first, second, params;
    bool got_first =
        AskModule(diag_request.data(), diag_request.size(), maint::kDiagnosisReceiveSize, is_diag, &first);
    auto read_request = maint::BuildReadParametersRequest();
    bool got_params = AskModule(
        read_request.data(), read_request.size(), maint::kParameterReceiveSize,
        [](const uint8_t* d, size_t n) {
          return maint::ClassifyParameterReply(d, n) == maint::ParameterReply::kReadWithHeader;
        },
        &params);
    bool got_second = got_first && AskModule(diag_request.data(), diag_request.size(),
                                             maint::kDiagnosisReceiveSize, is_diag, &second);
    // parameters_ also serves step 9's own-station test, and the port check that can rewrite step
    // 6's remedy.
    if (got_params) {
      if (auto p = maint::ParseParameterBlock(params.data(), params.size())) {
        parameters_ = p;
        s.figures.push_back(Number("parameter_station", p->station));
        s.figures.push_back(Number("parameter_highest_station", p->highest));
        s.figures.push_back(Number("parameter_s7tcp_port", p->port));
        s.figures.push_back(Number("parameter_target_plc", p->target_plc));
        s.figures.push_back(Text("parameter_ip", p->ip));
      }
    }
    // A missing diagnosis only warns. The parameters, if they came, still add their port to the
    // message.
    if (!got_first) {
      s.status = Status::kWarn;
      s.message = tcp_ == TcpResult::kConnected
                      ? T("the module does not answer the maintenance protocol (UDP 25385) although TCP "
                          "works: a router or "
                          "firewall may drop it; the host needs only TCP",
                          "模块不应答维护协议（UDP 25385），但 TCP "
                          "可以连接：路由器或防火墙可能拦截了它；上位软件只需要 TCP")
                      : T("the module does not answer the diagnosis request", "模块不应答诊断请求");
      if (parameters_)
        s.message += Fmt(T("; parameters: S7TCP port {0}", "；参数：S7TCP 端口 {0}"),
                         {std::to_string(parameters_->port)});
      return;
    }
    auto d = *maint::RenderDiagnosisRecord(first.data(), first.size());
    // The station lists and have_bus_ feed step 9's suggestion of another MPI address.
    masters_ = ParseList(d.masters);
    slaves_ = ParseList(d.slaves);
    have_bus_ = true;
    // Both bus flags come from raw bytes of the record and count as set only when the byte is
    // exactly 1.
    bool bus_ok = first[8] == 1;
    bool baud_ok = first[9] == 1;
    s.figures.push_back(Flag("bus_running", bus_ok));
    s.figures.push_back(Flag("baud_detected", baud_ok));
    s.figures.push_back(Text("baud_rate", d.baud_rate));
    s.figures.push_back(Text("mode", d.mode));
    s.figures.push_back(NumberList("masters", masters_));
    s.figures.push_back(NumberList("slaves", slaves_));
    s.figures.push_back(Text("requests", d.total_requests));
    s.figures.push_back(Text("correct", d.correct_responses));
    s.figures.push_back(Text("errors", d.error_responses));
    s.figures.push_back(Text("clients", "S7 TCP " + d.s7tcp_clients + ", Talvo " + d.talvo_clients +
                                            ", ModbusTCP " + d.modbus_clients));
    s.figures.push_back(Text("fault", d.fault == "无故障" ? std::string("none") : d.fault));
    std::string stations =
        Fmt(T("masters {0}, slaves {1}", "主站 {0}，从站 {1}"),
            {masters_.empty() ? "-" : Join(masters_, " "), slaves_.empty() ? "-" : Join(slaves_, " ")});
    std::string summary =
        Fmt(T("{0}, {1}; {2}; requests {3}, errors {4}", "{0}，{1}；{2}；请求 {3}，错误 {4}"),
            {d.mode.empty() ? "?" : ModeLabel(d.mode, lang_), d.baud_rate, stations, d.total_requests,
             d.error_responses});
    if (parameters_) {
      summary += Fmt(T("; module station {0}, S7TCP port {1}", "；模块站地址 {0}，S7TCP 端口 {1}"),
                     {std::to_string(parameters_->station), std::to_string(parameters_->port)});
    }
    // The bus status is judged before the baud rate, and either failure ends the step. Neither
    // failure runs the counter or port checks below.
    if (!bus_ok) {
      s.status = Status::kFail;
      s.message = T("bus status error: ", "总线状态错误：") + summary;
      s.causes.push_back(T("the bus cable is off or its terminating resistors are wrong",
                           "总线电缆未接好或终端电阻设置不对"));
      s.causes.push_back(T("the module's protocol mode (MPI/PPI/PROFIBUS) does not match the bus",
                           "模块的协议模式（MPI/PPI/PROFIBUS）与总线不符"));
      s.causes.push_back(T("two stations share one bus address", "两个站使用了同一个总线地址"));
      s.remedy =
          T("check the plug and the terminating switches; check the mode and the station address in the "
            "module's "
            "parameters (device list, \"设置参数\").",
            "检查插头和终端电阻开关；在模块参数（设备列表中的“设置参数”）中检查协议模式和站地址。");
      return;
    }
    if (!baud_ok) {
      s.status = Status::kFail;
      s.message =
          T("baud-rate detection failed: is the bus cable on? ", "自动波特率检测失败：总线电缆接好了吗？") +
          summary;
      s.causes.push_back(
          T("the bus cable is not plugged into the module or the PLC", "总线电缆没有插在模块或 PLC 上"));
      s.causes.push_back(T("no active station (PLC) on the bus sends, so there is no baud rate to detect",
                           "总线上没有主动站（PLC）在发送，无法检测波特率"));
      s.remedy = T("plug the cable in, switch the PLC on, and look at the module's bus light.",
                   "插好电缆、给 PLC 上电，并查看模块的总线指示灯。");
      return;
    }
    s.status = Status::kPass;
    s.message = Fmt(T("bus running, {0}", "总线运行，{0}"), {summary});
    if (d.fault != "无故障") {
      s.status = Status::kWarn;
      s.message += Fmt(T("; internal fault code {0}", "；内部故障代码 {0}"), {d.fault});
    }
    if (got_second) {
      auto d2 = *maint::RenderDiagnosisRecord(second.data(), second.size());
      // Compares the two readings: errors 100 to 112 and correct replies 500 to 505 give +12
      // against +5, which warns. Errors that do not outgrow the correct replies pass.
      long long more_errors = std::atoll(d2.error_responses.c_str()) - std::atoll(d.error_responses.c_str());
      long long more_correct =
          std::atoll(d2.correct_responses.c_str()) - std::atoll(d.correct_responses.c_str());
      if (more_errors > 0 && more_errors > more_correct) {
        s.status = Status::kWarn;
        s.message += Fmt(T("; error responses rising (+{0} against +{1} correct): bad cable, missing "
                           "terminator or wrong baud rate",
                           "；错误响应在增加（+{0}，正确 +{1}）：电缆不良、缺少终端电阻或波特率不对"),
                         {std::to_string(more_errors), std::to_string(more_correct)});
      }
    }
    // A module port that differs from the settings warns even when everything else passed.
    if (parameters_ && parameters_->port != port_) {
      s.status = Status::kWarn;
      s.message += Fmt(T("; the module's S7TCP port is {0}, the settings say {1}",
                         "；模块的 S7TCP 端口为 {0}，设置中为 {1}"),
                       {std::to_string(parameters_->port), std::to_string(port_)});
    }
    // Step 8 rewrites step 6's remedy when TCP was refused and the module reports another port,
    // because only now is the right port known.
    if (S(kStepTcp).status == Status::kFail && parameters_ && tcp_ == TcpResult::kRefused &&
        parameters_->port != port_) {
      S(kStepTcp).remedy =
          Fmt(T("the module says its S7TCP port is {0}: set TCP_PORT to {0} on the property sheet's page "
                "\"通讯设置\".",
                "模块报告它的 S7TCP 端口为 {0}：请在属性页“通讯设置”中把端口改为 {0}。"),
              {std::to_string(parameters_->port)});
    }
  }

  // 9: an S7 connection to the PLC, its PDU size and its identity.
  void Plc() {
    StepResult& s = S(kStepPlc);
    // A skip of step 7 is passed on with its own reason. A failure of step 7 skips this step with
    // a reference to step 7.
    if (S(kStepModule).status == Status::kSkip) return NotRun(kStepPlc, S(kStepModule).message);
    if (!Passed(kStepModule)) return NotRun(kStepPlc, Because(kStepModule));
    s.figures.push_back(Number("mpi", options_.params.plc_address));
    s.figures.push_back(Number("rack", options_.params.rack));
    s.figures.push_back(Number("slot", options_.params.slot));
    // Connect runs the open, connect and S7 set-up requests on the client from step 7. On failure,
    // connected_ stays false unless the connect confirmation had already come.
    if (int rc = client_->Connect()) {
      s.status = Status::kFail;
      int mpi = options_.params.plc_address;
      s.message = Fmt(T("the module answers, but no PLC at MPI address {0}: {1}",
                        "模块有应答，但 MPI 地址 {0} 上没有 PLC：{1}"),
                      {std::to_string(mpi), DriverSaid(s, rc)});
      // The stations the module sees, without the module itself.
      auto own = [this](int a) {
        // module_station_ is -1 when unknown, and matches no station on the bus.
        return a == module_station_ || (parameters_ && a == static_cast<int>(parameters_->station));
      };
      std::vector<int> others;
      for (int a : masters_) {
        if (!own(a)) others.push_back(a);
      }
      for (int a : slaves_) {
        if (!own(a)) others.push_back(a);
      }
      // Sorted so the lowest other station is suggested. Masters {0, 2}, no slaves and module
      // station 0 with --mpi 3 give others {2}, so "try --mpi 2".
      std::sort(others.begin(), others.end());
      bool listed = std::find(others.begin(), others.end(), mpi) != others.end();
      // Three cases: the bus shows other stations but not the requested one; the bus shows no
      // other station; or no bus data, or the requested address is listed, which leaves the
      // general causes.
      if (have_bus_ && !others.empty() && !listed) {
        s.message =
            Fmt(T("the module answers, but no PLC at MPI address {0}; the module sees stations {1} on the "
                  "bus: try --mpi {2}",
                  "模块有应答，但 MPI 地址 {0} 上没有 PLC；模块在总线上看到站 {1}：请试 --mpi {2}"),
                {std::to_string(mpi), Join(others, T(" and ", " 和 ")), std::to_string(others.front())});
        s.causes.push_back(Fmt(T("the PLC has another MPI address than {0}", "PLC 的 MPI 地址不是 {0}"),
                               {std::to_string(mpi)}));
        s.remedy = Fmt(T("run scpcli doctor --mpi {0}; in the engineering software set the connection's "
                         "station address to the PLC's.",
                         "运行 scpcli doctor --mpi {0}；并在编程软件中把连接的站地址改为 PLC 的地址。"),
                       {std::to_string(others.front())});
      } else if (have_bus_ && others.empty()) {
        s.message = Fmt(T("the module answers, but no PLC at MPI address {0}; the module sees no other "
                          "station on the bus",
                          "模块有应答，但 MPI 地址 {0} 上没有 PLC；模块在总线上看不到其他站"),
                        {std::to_string(mpi)});
        s.causes.push_back(T("the PLC is off or in a fault state", "PLC 未上电或处于故障状态"));
        s.causes.push_back(
            T("the bus cable between the module and the PLC is off", "模块与 PLC 之间的总线电缆断开"));
        s.remedy = T("switch the PLC on, plug the bus cable in, and run the doctor again.",
                     "给 PLC 上电、插好总线电缆，然后再次运行 doctor。");
      } else {
        s.causes.push_back(T("the PLC is off, or its bus cable is off", "PLC 未上电，或其总线电缆断开"));
        s.causes.push_back(Fmt(T("rack {0} / slot {1} do not name the CPU (S7-300: rack 0, slot 2)",
                                 "机架 {0} / 槽 {1} 不是 CPU 的位置（S7-300：机架 0，槽 2）"),
                               {std::to_string(options_.params.rack), std::to_string(options_.params.slot)}));
        s.causes.push_back(T("the PLC has no free connection left", "PLC 没有空闲的连接资源"));
        s.remedy =
            T("check the PLC and its bus cable; try --rack and --slot of the CPU; close other programming "
              "connections.",
              "检查 PLC 和总线电缆；尝试 CPU 的 --rack 和 --slot；关闭其他编程连接。");
      }
      return;
    }
    // Only a successful connect enables step 10.
    plc_connected_ = true;
    s.figures.push_back(Number("pdu", client_->pdu_length()));
    // Each of the three SZL reads gives empty text when its exchange or parse fails. Empty texts
    // are left out of the message.
    std::string order =
        ReadSzl(s7::kSzlModuleIdentification, [](const s7::SzlAnswer& a) { return s7::SzlOrderNumber(a); });
    std::string name = ReadSzl(s7::kSzlComponentIdentification, [](const s7::SzlAnswer& a) {
      // The component name at index 2 is preferred, and index 1 is used when it is empty.
      std::string module = s7::SzlComponentName(a, 2);
      return module.empty() ? s7::SzlComponentName(a, 1) : module;
    });
    std::string mode = ReadSzl(s7::kSzlOperatingMode, [](const s7::SzlAnswer& a) {
      return std::string(s7::ModeName(s7::SzlModeByte(a)));
    });
    s.figures.push_back(Text("order_number", order));
    s.figures.push_back(Text("name", name));
    s.figures.push_back(Text("mode", mode));
    s.status = Status::kPass;
    s.message = Fmt(T("connected to MPI address {0}, PDU {1} bytes", "已连接到 MPI 地址 {0}，PDU {1} 字节"),
                    {std::to_string(options_.params.plc_address), std::to_string(client_->pdu_length())});
    if (!order.empty()) s.message += Fmt(T(", order number {0}", "，订货号 {0}"), {order});
    if (!name.empty()) s.message += T(", ", "，") + name;
    if (!mode.empty()) s.message += T(", ", "，") + mode;
  }

  template <typename Field>
  std::string ReadSzl(uint16_t id, Field field) {
    // Any failure gives empty text. A time-out inside Exchange also marks the client stuck, so
    // Run's Finish then sends no disconnect.
    uint16_t reference = client_->NextReference();
    s7::Bytes reply;
    if (client_->Exchange(s7::ReadSzlRequest(reference, id, 0), &reply, nullptr) != scpcli::kExitOk)
      return {};
    s7::SzlAnswer answer = s7::ParseSzlAnswer(reply.data(), reply.size(), reference);
    return answer.status == s7::Status::kOk ? field(answer) : std::string();
  }

  // 10: 20 reads of MB0, one after the other.
  void Timing() {
    StepResult& s = S(kStepTiming);
    if (S(kStepPlc).status == Status::kSkip) return NotRun(kStepTiming, S(kStepPlc).message);
    if (!plc_connected_) return NotRun(kStepTiming, Because(kStepPlc));
    std::vector<double> times;
    int refused = 0;
    uint8_t code = 0;
    for (int i = 0; i < kTimingReads; ++i) {
      uint16_t reference = client_->NextReference();
      s7::Bytes reply;
      double ms = 0;
      // A broken exchange fails the step at once and discards the times gathered so far.
      if (int rc = client_->Exchange(s7::ReadMarkerRequest(reference, 0, 1), &reply, &ms)) {
        s.status = Status::kFail;
        s.message = Fmt(T("read {0} of {1} failed: {2}", "第 {0}/{1} 次读取失败：{2}"),
                        {std::to_string(i + 1), std::to_string(kTimingReads), DriverSaid(s, rc)});
        s.causes.push_back(T("the connection broke during the reads: a loose cable or a module restart",
                             "读取期间连接中断：电缆松动或模块重启"));
        s.remedy = T("check the cables; run the doctor again; take a trace with tracev if it repeats.",
                     "检查电缆；再次运行 doctor；如果重复出现，用 tracev 抓取跟踪。");
        return;
      }
      s7::Answer a = s7::ParseReadAnswer(reply.data(), reply.size(), reference, 1);
      // A PLC refusal still counts as a timed round trip. Only the last refused return code is
      // kept for the message.
      if (a.status != s7::Status::kOk) {
        ++refused;
        code = a.return_code;
      }
      times.push_back(ms);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    // With 20 sorted times the median averages the values at indices 9 and 10.
    double median = (sorted[kTimingReads / 2 - 1] + sorted[kTimingReads / 2]) / 2;
    char text[128];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f ms", sorted.front(), median, sorted.back());
    s.figures.push_back(Number("reads", kTimingReads));
    s.figures.push_back(Decimal("min_ms", sorted.front()));
    s.figures.push_back(Decimal("median_ms", median));
    s.figures.push_back(Decimal("max_ms", sorted.back()));
    s.figures.push_back(Number("refused", refused));
    s.status = Status::kPass;
    s.message = Fmt(T("{0} reads of MB0: min / median / max {1}", "读取 MB0 {0} 次：最小 / 中位 / 最大 {1}"),
                    {std::to_string(kTimingReads), text});
    if (refused > 0) {
      const char* words = s7::ReturnCodeText(code, lang_);
      s.message += Fmt(T(" (the PLC answered {0} of them with return code 0x{1}{2})",
                         "（PLC 对其中 {0} 次返回代码 0x{1}{2}）"),
                       {std::to_string(refused),
                        [&] {
                          // Two hex digits and the terminator fit in four bytes for any uint8_t.
                          char h[4];
                          std::snprintf(h, sizeof h, "%02X", code);
                          return std::string(h);
                        }(),
                        words != nullptr ? T(", ", "，") + std::string(words) : std::string()});
    }
  }

  const scpcli::Options& options_;
  // The client holds a reference to this copy. It is declared before client_, so it is destroyed
  // after it.
  scpcli::Options client_options_;
  std::string dll_;
  std::string version_;
  Lang lang_;
  Report report_;
  // The client holds a reference to the link as well. Being declared before client_, it outlives
  // the client.
  scpcli::DriverLink link_;
  std::unique_ptr<scpcli::Client> client_;
  std::string key_;
  bool have_settings_ = false;
  uint32_t module_address_ = 0;
  uint16_t port_ = 0;
  int timeout_ms_ = 0;
  std::vector<LocalNet> nets_;
  bool in_subnet_ = false;
  bool searched_ = false;
  std::vector<FoundModule> found_;
  bool module_answers_udp_ = false;
  TcpResult tcp_ = TcpResult::kOther;
  double tcp_ms_ = 0;
  // -1 until step 7 reads the module's station.
  int module_station_ = -1;
  std::optional<maint::ParameterValues> parameters_;
  bool have_bus_ = false;
  std::vector<int> masters_, slaves_;
  bool plc_connected_ = false;
};

}  // namespace

// Builds a Doctor for one run and returns the report's exit code.
int RunDoctor(const scpcli::Options& options, const std::string& dll, const std::string& version) {
  Doctor doctor(options, dll, version);
  return doctor.Run();
}

}  // namespace doctor
