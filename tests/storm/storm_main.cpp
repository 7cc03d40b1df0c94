// scp_storm: a host that misbehaves in every way the exports allow, from several threads at once,
// against the chaos simulator. Each host thread draws its calls from its own seeded generator:
// opens with good and bad names, closes in the middle of sessions, sends of every request kind
// and of random bytes with lengths from 0 to far past a block, handles in and out of range and of
// other threads, receives into buffers of every size that end on a guard page, windows that are
// real, null, destroyed or garbage, and calls made again from inside the notice window procedure.
//
// Invariants: no crash; no call runs past its bound (a watchdog names the calls in progress and
// has the debugger print every thread's stack); nothing is read or written past the host's
// buffers (guard pages); no data length beyond the buffer; errno always one the driver
// documents; afterwards every handle closes and a fresh session works.
//
// usage: scp_storm.exe [--seconds S] [--threads N] [--seed N] [--timeout MS] [--bound MS] [--reload S]
// [--no-dump]
#include <windows.h>
// clang-format off
#include <dbghelp.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/build_traits.h"
#include "tests/soak/chaos_feed.h"
#include "tests/wine/harness.h"
#include "tests/wine/scp_host.h"

namespace {

constexpr int kHandles = traits::kHandleCount;
constexpr UINT kNotice = WM_APP + 91;
constexpr DWORD kPage = 4096;

struct Options {
  double seconds = 60;
  int threads = 4;
  std::uint32_t seed = 1;
  int timeout_ms = 800;
  int bound_ms = 0;  // 0: derived from the time-out
  bool dump = true;
  double reload = 20;  // seconds between unloads of the driver; 0: never
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-dump") {
      o->dump = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const double v = std::atof(argv[++i]);
    if (a == "--seconds" && v > 0) {
      o->seconds = v;
    } else if (a == "--threads" && v >= 1 && v <= 16) {
      o->threads = static_cast<int>(v);
    } else if (a == "--seed" && v >= 0) {
      o->seed = static_cast<std::uint32_t>(v);
    } else if (a == "--timeout" && v >= 100) {
      o->timeout_ms = static_cast<int>(v);
    } else if (a == "--reload" && v >= 0) {
      o->reload = v;
    } else if (a == "--bound" && v >= 100) {
      o->bound_ms = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return true;
}

// The errno values the driver documents (scp/handles.h).
bool DocumentedErrno(int e) {
  switch (e) {
    case 0:
    case 207:
    case 219:
    case 225:
    case 233:
    case 236:
    case 237:
    case 4865:
      return true;
    default:
      return false;
  }
}

enum class Call { kNone, kOpen, kOpenW, kClose, kSend, kReceive, kSetHwnd, kSetHwndMsg, kGetErrno };
const char* CallName(Call c) {
  static const char* const names[] = {
      "-",           "SCP_open",     "SCP_openW",       "SCP_close",    "SCP_send",
      "SCP_receive", "SetSinecHWnd", "SetSinecHWndMsg", "SCP_get_errno"};
  return names[static_cast<int>(c)];
}

// What a host thread is doing right now, for the watchdog. Two levels: a call, and one made from
// the notice window procedure while a call of the same thread pumps messages (a message box).
struct CallSlot {
  std::atomic<int> call{0};
  std::atomic<int> handle{0};
  std::atomic<int> detail{0};  // length of a send or a receive's buffer
  std::atomic<unsigned long long> since{0};
  std::atomic<unsigned long long> number{0};
  std::atomic<unsigned> bound_ms{0};
};

struct Figures {
  std::atomic<unsigned long long> calls{0};
  std::atomic<unsigned long long> blocks{0};
  std::atomic<unsigned long long> notices{0};
  std::atomic<unsigned long long> reentries{0};
  std::atomic<unsigned long long> boxes{0};
  std::atomic<unsigned long long> longest_ms[9] = {};
};

std::mutex g_report_lock;
std::atomic<unsigned long long> g_violations{0};

void Violation(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_report_lock);
  if (++g_violations <= 20) std::printf("VIOLATION: %s\n", text.c_str());
}

// A buffer that ends on a page the process may not touch: a read or write past its end faults.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ != nullptr) VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old);
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  // `size` bytes (at most a page) that end right before the guard page.
  char* Last(size_t size) { return base_ + kPage - size; }

 private:
  char* base_ = nullptr;
};

struct Shared {
  harness::Driver* driver = nullptr;
  Options options;
  Figures figures;
  std::atomic<bool> stop{false};
  unsigned bound_ms = 0;  // the base bound of every call
  // Unloading and loading the driver again: the host threads wait idle, outside every call.
  std::atomic<bool> pause{false};
  std::atomic<int> idle{0};
  HANDLE resume = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<unsigned> loads{1};
  std::atomic<unsigned> reloads{0};
  std::atomic<unsigned> unloads{0};  // of them, the library really left the process
  // Handles some thread opened lately: the others use them too.
  std::atomic<int> recent[16] = {};
  std::atomic<unsigned> recent_next{0};
};

class HostThread {
 public:
  HostThread(Shared& shared, int index)
      : shared_(shared), index_(index), random_(shared.options.seed * 7919u + static_cast<unsigned>(index)) {}

  void Run();
  const CallSlot& slot(int level) const { return slots_[level]; }
  int index() const { return index_; }
  DWORD tid() const { return tid_; }

  static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Runs one export call with the watchdog told; `fn` returns the call's result. `extra_ms` is what
  // the call may take beyond the base bound: a module query's second wait, a receive's own wait,
  // the message box of a wrong name until it is dismissed.
  template <typename Fn>
  int Timed(Call call, int handle, int detail, Fn fn, unsigned extra_ms = 0);
  int CheckErrno();

  int AnyHandle();
  HWND AnyWindow();
  void Step();
  void Open();
  void Close(int handle);
  void Send(int handle);
  void Receive(int handle, unsigned short timeout);
  void RegisterWindow(int handle);
  void NewWindow();
  void Pump();
  void OnNotice();

  Shared& shared_;
  int index_;
  std::mt19937 random_;
  CallSlot slots_[2];
  int depth_ = 0;
  DWORD tid_ = 0;
  HWND window_ = nullptr;
  std::vector<HWND> stale_;  // destroyed windows of this thread
  std::vector<int> mine_;    // handles this thread opened and did not close
  GuardedBuffer receive_buffer_;
  GuardedBuffer send_buffer_;
};

template <typename Fn>
int HostThread::Timed(Call call, int handle, int detail, Fn fn, unsigned extra_ms) {
  CallSlot& s = slots_[depth_ > 0 ? 1 : 0];
  ++depth_;
  s.bound_ms = shared_.bound_ms + extra_ms;
  s.handle = handle;
  s.detail = detail;
  s.since = GetTickCount64();
  ++s.number;
  s.call = static_cast<int>(call);
  const int result = fn();
  const unsigned long long took = GetTickCount64() - s.since;
  s.call = 0;
  --depth_;
  ++shared_.figures.calls;
  auto& longest = shared_.figures.longest_ms[static_cast<int>(call)];
  unsigned long long seen = longest;
  while (took > seen && !longest.compare_exchange_weak(seen, took)) {
  }
  return result;
}

int HostThread::CheckErrno() {
  const int e = Timed(Call::kGetErrno, -1, 0, [&] { return shared_.driver->get_errno(); });
  if (!DocumentedErrno(e))
    Violation("SCP_get_errno returned " + std::to_string(e) + ", not a documented errno");
  return e;
}

int HostThread::AnyHandle() {
  const int r = Pick(100);
  if (r < 55 && !mine_.empty()) return mine_[Pick(static_cast<int>(mine_.size()))];
  if (r < 80) return shared_.recent[Pick(16)];
  if (r < 90) return Pick(kHandles);
  static const int odd[] = {-1, kHandles, kHandles + 1, 64, 1000, -100000, INT32_MIN, INT32_MAX};
  return odd[Pick(8)];
}

HWND HostThread::AnyWindow() {
  const int r = Pick(100);
  if (r < 70) return window_;
  if (r < 80) return nullptr;
  if (r < 92 && !stale_.empty()) return stale_[Pick(static_cast<int>(stale_.size()))];
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10000 + Pick(0x40000) * 4));
}

void HostThread::NewWindow() {
  if (window_ != nullptr) {
    DestroyWindow(window_);
    stale_.push_back(window_);
    if (stale_.size() > 8) stale_.erase(stale_.begin());
  }
  window_ =
      CreateWindowExW(0, L"TalvoStormHost", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

void HostThread::Pump() {
  MSG msg;
  for (int i = 0; i < 200 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK HostThread::WindowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == kNotice) {
    auto* self = reinterpret_cast<HostThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) self->OnNotice();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wp, lp);
}

// The host's answer to a notice: usually a receive; now and then it sends the next request or
// closes the handle right from its window procedure.
void HostThread::OnNotice() {
  ++shared_.figures.notices;
  if (depth_ > 1 || shared_.stop) return;
  const int handle = AnyHandle();
  const int r = Pick(100);
  if (r < 70) {
    Receive(handle, 0);
    return;
  }
  ++shared_.figures.reentries;
  if (r < 90) {
    Send(handle);
  } else {
    Close(handle);
  }
}

void HostThread::Open() {
  if (mine_.size() >= 6) {
    Close(mine_[Pick(static_cast<int>(mine_.size()))]);
  }
  static const char* const names[] = {
      "TalvoPD(MPI)", "TalvoPD(PPI)", "TalvoPD(PROFIBUS)", "TalvoPD(MPI)", "talvopd(mpi)", "", "Nonsense"};
  const int n = Pick(100) < 94 ? Pick(4) : 4 + Pick(3);
  const bool wide = Chance(30);
  const std::string name = names[n];
  const std::wstring wname = harness::Wide(name);
  int handle = -1;
  if (n >= 4) ++shared_.figures.boxes;
  const unsigned box_ms = n >= 4 ? 5000 : 0;
  if (wide) {
    handle = Timed(
        Call::kOpenW, -1, 0, [&] { return shared_.driver->openW(wname.c_str()); }, box_ms);
  } else {
    handle = Timed(
        Call::kOpen, -1, 0, [&] { return shared_.driver->open(name.c_str()); }, box_ms);
  }
  if (handle < -1 || handle >= kHandles) Violation("SCP_open returned " + std::to_string(handle));
  if (handle >= 0) {
    mine_.push_back(handle);
    shared_.recent[shared_.recent_next++ % 16] = handle;
    if (Chance(85)) RegisterWindow(handle);
  }
  CheckErrno();
}

void HostThread::Close(int handle) {
  mine_.erase(std::remove(mine_.begin(), mine_.end(), handle), mine_.end());
  const int r = Timed(Call::kClose, handle, 0, [&] { return shared_.driver->close(handle); });
  if (r != 0 && r != -1) Violation("SCP_close returned " + std::to_string(r));
}

void HostThread::RegisterWindow(int handle) {
  const HWND w = AnyWindow();
  if (Chance(15)) {
    Timed(Call::kSetHwnd, handle, 0, [&] { return shared_.driver->set_hwnd(handle, w); });
    return;
  }
  const UINT message = Chance(95) ? kNotice : static_cast<UINT>(Pick(3) == 0 ? 0 : WM_USER + Pick(100));
  const int r =
      Timed(Call::kSetHwndMsg, handle, 0, [&] { return shared_.driver->set_hwnd_msg(handle, w, message); });
  if (r != 0 && r != -1) Violation("SetSinecHWndMsg returned " + std::to_string(r));
}

void HostThread::Send(int handle) {
  using namespace scptest;
  CMsgNode block;
  const int kind = Pick(100);
  const uint8_t connection = static_cast<uint8_t>(Pick(100) < 85 ? 1 + Pick(4) : Pick(256));
  if (kind < 12) {
    block = OpenRequest();
  } else if (kind < 24) {
    block = ConnectRequest(connection);
  } else if (kind < 52) {
    std::vector<uint8_t> data(1 + Pick(Pick(10) == 0 ? 520 : 40));
    for (auto& b : data) b = static_cast<uint8_t>(Pick(256));
    if (data.size() >= 2 && Chance(70)) data[0] = 0x32, data[1] = 0x01;
    block = DataRequest(connection, data);
    if (Chance(25)) PutU8(block, rb::kOpcode, 4);  // data without reply
  } else if (kind < 60) {
    block = DisconnectRequest(Chance(10) ? 0 : connection);
  } else if (kind < 66) {
    block = QueryRequest(Chance(50) ? 26 : 11);
  } else if (kind < 74) {
    block = Subsystem28Request();
  } else if (kind < 80) {
    block = QueryRequest(23);
  } else {
    block.length = static_cast<uint16_t>(Pick(kBlockSize + 1));
    for (auto& b : block.block) b = static_cast<uint8_t>(Pick(256));
    if (Chance(50)) PutU8(block, rb::kSubsystem, static_cast<uint8_t>(Chance(50) ? 0x40 : 0x22));
  }
  // The length the host claims: mostly the block's own, now and then anything up to far past a
  // block (the host's buffer is that long: the driver may read all of it, and no byte more).
  unsigned short length = block.length;
  const int r = Pick(100);
  if (r < 5) length = 0;
  if (r >= 5 && r < 12) length = static_cast<unsigned short>(kBlockSize + 1 + Pick(kPage - kBlockSize - 1));
  if (r >= 12 && r < 16) length = static_cast<unsigned short>(Pick(80));
  const bool null_block = Pick(200) == 0;
  char* bytes = send_buffer_.Last(length);
  std::memset(bytes, 0x5A, length);
  std::memcpy(bytes, block.block, std::min<size_t>(length, kBlockSize));
  char* given = null_block ? nullptr : bytes;
  // A module query connects and then waits for the reply, each bounded by the time-out.
  const unsigned query_ms = kind >= 60 && kind < 66 ? static_cast<unsigned>(shared_.options.timeout_ms) : 0;
  const int result = Timed(
      Call::kSend, handle, length, [&] { return shared_.driver->send(handle, length, given); }, query_ms);
  if (result != 0) Violation("SCP_send returned " + std::to_string(result));
}

void HostThread::Receive(int handle, unsigned short timeout) {
  const int r = Pick(100);
  unsigned short length =
      r < 60 ? static_cast<unsigned short>(kBlockSize) : static_cast<unsigned short>(Pick(701));
  char* buffer = receive_buffer_.Last(length);
  if (Pick(100) == 0) buffer = nullptr;
  unsigned short got = 0xBEEF;
  unsigned short* got_ptr = Pick(50) == 0 ? nullptr : &got;
  const int result = Timed(
      Call::kReceive, handle, length,
      [&] { return shared_.driver->receive(handle, timeout, got_ptr, length, buffer); }, timeout);
  if (result != 0 && result != -1) Violation("SCP_receive returned " + std::to_string(result));
  if (got_ptr != nullptr && got != 0 && got > length)
    Violation("SCP_receive gave " + std::to_string(got) + " bytes into a buffer of " +
              std::to_string(length));
  if (got_ptr != nullptr && got != 0 && got != 0xBEEF) ++shared_.figures.blocks;
}

void HostThread::Step() {
  const int r = Pick(1000);
  if (r < 60) {
    Open();
  } else if (r < 100) {
    Close(AnyHandle());
  } else if (r < 560) {
    Send(AnyHandle());
  } else if (r < 850) {
    // Mostly at once; now and then a receive that may wait (a handle without a window).
    Receive(AnyHandle(), static_cast<unsigned short>(Pick(10) == 0 ? Pick(300) : 0));
  } else if (r < 910) {
    RegisterWindow(AnyHandle());
  } else if (r < 960) {
    CheckErrno();
  } else if (r < 965) {
    NewWindow();
  } else {
    Sleep(static_cast<DWORD>(Pick(3)));
  }
  Pump();
}

void HostThread::Run() {
  tid_ = GetCurrentThreadId();
  NewWindow();
  unsigned loads = shared_.loads;
  while (!shared_.stop) {
    if (shared_.pause) {
      ++shared_.idle;
      WaitForSingleObject(shared_.resume, INFINITE);
      --shared_.idle;
    }
    // A driver that was really unloaded forgot every handle.
    if (shared_.loads != loads) {
      loads = shared_.loads;
      mine_.clear();
    }
    Step();
  }
  for (int h : std::vector<int>(mine_)) Close(h);
  if (window_ != nullptr) DestroyWindow(window_);
  Pump();
}

// Prints the stack of every other thread of this process: module, offset and, where the debug
// information has it, the function.
void DumpStacks() {
  const HANDLE process = GetCurrentProcess();
  SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
  SymInitialize(process, nullptr, TRUE);
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId())
      continue;
    const HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    // Only the registers are taken while the thread is held: a hung thread's stack stands still,
    // and the walk below may need a lock the thread holds.
    SuspendThread(thread);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    const bool got = GetThreadContext(thread, &context) != FALSE;
    ResumeThread(thread);
    if (got) {
      std::printf("thread %04lx:\n", entry.th32ThreadID);
      STACKFRAME64 frame = {};
      frame.AddrPC.Offset = TALVO_CONTEXT_PC(context);
      frame.AddrFrame.Offset = TALVO_CONTEXT_FRAME(context);
      frame.AddrStack.Offset = TALVO_CONTEXT_STACK(context);
      frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
      for (int depth = 0; depth < 24; ++depth) {
        if (!StackWalk64(TALVO_CONTEXT_MACHINE, process, thread, &frame, &context, nullptr,
                         SymFunctionTableAccess64, SymGetModuleBase64, nullptr) ||
            frame.AddrPC.Offset == 0) {
          break;
        }
        const DWORD64 pc = frame.AddrPC.Offset;
        wchar_t module[MAX_PATH] = L"?";
        HMODULE owner = nullptr;
        if (GetModuleHandleExW(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(pc)), &owner)) {
          GetModuleFileNameW(owner, module, MAX_PATH);
        }
        const wchar_t* base = std::wcsrchr(module, L'\\');
        alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256] = {};
        auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = 255;
        DWORD64 displacement = 0;
        const bool named = SymFromAddr(process, pc, &displacement, symbol) != FALSE;
        std::printf("  %ls+0x%llx %s\n", base != nullptr ? base + 1 : module,
                    static_cast<unsigned long long>(pc - reinterpret_cast<uintptr_t>(owner)),
                    named ? symbol->Name : "");
      }
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
}

// Watches the calls in progress; returns true when one ran past its bound.
bool Watch(Shared& shared, std::vector<std::unique_ptr<HostThread>>& hosts, double seconds) {
  const unsigned long long end = GetTickCount64() + static_cast<unsigned long long>(seconds * 1000);
  while (GetTickCount64() < end) {
    Sleep(50);
    const unsigned long long now = GetTickCount64();
    for (auto& h : hosts) {
      for (int level = 0; level < 2; ++level) {
        const CallSlot& s = h->slot(level);
        const int call = s.call;
        const unsigned long long since = s.since;
        const unsigned bound_ms = s.bound_ms;
        if (call == 0 || now < since || now - since <= bound_ms) continue;
        std::lock_guard<std::mutex> lock(g_report_lock);
        std::printf("HANG: seed %u: thread %d is in %s(handle %d, %d) for %llu ms (bound %u ms)\n",
                    shared.options.seed, h->index(), CallName(static_cast<Call>(call)), s.handle.load(),
                    s.detail.load(), now - since, bound_ms);
        for (auto& o : hosts) {
          for (int l = 0; l < 2; ++l) {
            const CallSlot& x = o->slot(l);
            if (x.call != 0)
              std::printf("  thread %d (%04lx) level %d: %s(handle %d, %d) for %llu ms, call #%llu\n",
                          o->index(), o->tid(), l, CallName(static_cast<Call>(x.call.load())),
                          x.handle.load(), x.detail.load(), now - x.since, x.number.load());
          }
        }
        return true;
      }
    }
  }
  return false;
}

// After the storm: every handle of the table closes within the bound, and a fresh session
// against a well-behaved module opens, connects and exchanges data.
bool FreshSessionWorks(harness::Driver& driver, DWORD bound_ms) {
  using namespace scptest;
  bool ok = true;
  for (int h = 0; h < kHandles; ++h) {
    const unsigned long long t0 = GetTickCount64();
    driver.close(h);
    if (GetTickCount64() - t0 > bound_ms) {
      std::printf("after the storm: SCP_close(%d) took %llu ms\n", h, GetTickCount64() - t0);
      ok = false;
    }
  }
  gwsim::SimulatorConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  gwsim::GatewaySimulator sim(config);
  std::string error;
  if (!sim.Start(&error)) {
    std::printf("after the storm: simulator: %s\n", error.c_str());
    return false;
  }
  harness::WriteSettings("TalvoPD(MPI)", {{"TCP_ADDR", "127.0.0.1"},
                                          {"TCP_TIMEOUT", "2000"},
                                          {"TCP_PORT", std::to_string(sim.Port())},
                                          {"FastAck", "0"}});
  const int handle = driver.open("TalvoPD(MPI)");
  if (handle < 0) {
    std::printf("after the storm: SCP_open returned %d (errno %d)\n", handle, driver.get_errno());
    return false;
  }
  // Sends a request and receives until a block with `response` comes: its connection number.
  auto exchange = [&](CMsgNode request, uint16_t response, const char* what) -> int {
    driver.send(handle, request.length, reinterpret_cast<char*>(request.block));
    for (int i = 0; i < 4; ++i) {
      CMsgNode got;
      unsigned short n = 0;
      if (driver.receive(handle, 5000, &n, kBlockSize, reinterpret_cast<char*>(got.block)) != 0 || n == 0)
        break;
      got.length = n;
      if (Response(got) == response) return Connection(got);
    }
    std::printf("after the storm: no answer %u to the %s of a fresh session\n", response, what);
    ok = false;
    return -1;
  };
  const int number = exchange(OpenRequest(), kRespAccepted, "open request");
  if (number > 0 &&
      exchange(ConnectRequest(static_cast<uint8_t>(number)), kRespAccepted, "connect request") >= 0)
    exchange(DataRequest(static_cast<uint8_t>(number), {0x32, 0x01, 0, 0, 0, 1}), kRespDataIndication,
             "data request");
  driver.close(handle);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Shared shared;
  if (!ParseArgs(argc, argv, &shared.options)) {
    std::printf(
        "usage: scp_storm.exe [--seconds S] [--threads N] [--seed N] [--timeout MS] [--bound MS] "
        "[--reload S] [--no-dump]\n");
    return 2;
  }
  const Options& o = shared.options;
  // Every call returns within the time-out and a second: a close waits for its worker's step in
  // progress, a call never for another thread's.
  const DWORD bound_ms =
      o.bound_ms > 0 ? static_cast<DWORD>(o.bound_ms) : static_cast<DWORD>(o.timeout_ms + 1000);
  shared.bound_ms = bound_ms;

  WNDCLASSW wc = {};
  wc.lpfnWndProc = HostThread::WindowProc;
  wc.lpszClassName = L"TalvoStormHost";
  RegisterClassW(&wc);
  harness::MessageBoxCatcher boxes;

  soak::ChaosFeed feed([](const std::vector<std::uint8_t>&) { return std::uint32_t{0}; });
  std::string error;
  const std::vector<std::string> chaos = {"--port",         "0",
                                          "--chaos",        std::to_string(o.seed),
                                          "--chaos-late",   std::to_string(2 * o.timeout_ms),
                                          "--chaos-rates",  "refuse=0.002",
                                          "--chaos-refuse", "100"};
  if (!feed.Start(TALVO_GWSIM_PROGRAM, chaos, &error)) {
    std::printf("chaos simulator: %s\n", error.c_str());
    return 1;
  }
  harness::DeleteSinecTree();
  for (const char* device : {"TalvoPD(MPI)", "TalvoPD(PPI)", "TalvoPD(PROFIBUS)"}) {
    harness::WriteSettings(device, {{"TCP_ADDR", "127.0.0.1"},
                                    {"TCP_TIMEOUT", std::to_string(o.timeout_ms)},
                                    {"TCP_PORT", std::to_string(feed.port())},
                                    {"FastAck", device[8] == 'M' ? "1" : "0"}});
  }
  auto driver = std::make_unique<harness::Driver>();
  if (driver->module == nullptr) {
    std::printf("cannot load %s\n", TALVO_DLL_FILE);
    return 1;
  }
  shared.driver = driver.get();
  std::printf("storm of %s: %.0f s, %d host threads, time-out %d ms, bound %lu ms, seed %u\n", TALVO_DLL_FILE,
              o.seconds, o.threads, o.timeout_ms, bound_ms, o.seed);

  std::vector<std::unique_ptr<HostThread>> hosts;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) hosts.push_back(std::make_unique<HostThread>(shared, i));
  for (auto& h : hosts) threads.emplace_back([&h] { h->Run(); });

  // Every `reload` seconds the host threads go idle and the driver is unloaded and loaded again:
  // every other time with every handle closed first (the library really goes), otherwise with
  // sessions still open (their threads keep it loaded).
  bool hung = false;
  const unsigned long long end = GetTickCount64() + static_cast<unsigned long long>(o.seconds * 1000);
  for (int round = 0; !hung && GetTickCount64() < end; ++round) {
    const double left = 0.001 * static_cast<double>(end - GetTickCount64());
    hung = Watch(shared, hosts, o.reload > 0 && o.reload < left ? o.reload : left);
    if (hung || o.reload <= 0 || GetTickCount64() >= end) break;
    ResetEvent(shared.resume);
    shared.pause = true;
    const unsigned long long t0 = GetTickCount64();
    while (shared.idle < o.threads && GetTickCount64() - t0 < bound_ms + 2000) Sleep(5);
    if (shared.idle < o.threads) {
      if (!Watch(shared, hosts, 0.1)) std::printf("storm: the host threads did not go idle\n");
      hung = true;
      break;
    }
    const bool close_first = round % 2 == 0;
    if (close_first) {
      for (int h = 0; h < kHandles; ++h) driver->close(h);
      for (auto& r : shared.recent) r = 0;
    }
    const unsigned long long u0 = GetTickCount64();
    driver.reset();
    if (GetModuleHandleA(TALVO_DLL_FILE) == nullptr) ++shared.unloads;  // really gone
    driver = std::make_unique<harness::Driver>();
    const unsigned long long took = GetTickCount64() - u0;
    ++shared.reloads;
    if (close_first) ++shared.loads;
    if (driver->module == nullptr || took > bound_ms + 2000) {
      std::printf("storm: unloading and loading the driver took %llu ms%s\n", took,
                  driver->module == nullptr ? " and failed" : "");
      hung = true;
      break;
    }
    shared.driver = driver.get();
    shared.pause = false;
    SetEvent(shared.resume);
  }
  if (hung) {
    if (o.dump) DumpStacks();
    // The calls may still return: the bound was passed either way.
    std::printf("STORM FAILED: a call ran past its bound (seed %u)\n", o.seed);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  shared.stop = true;
  // Winding down closes each thread's handles; that too is bounded.
  if (Watch(shared, hosts, 0.001 * (bound_ms + 2000))) {
    if (o.dump) DumpStacks();
    std::printf("STORM FAILED: a call ran past its bound while winding down (seed %u)\n", o.seed);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  for (auto& t : threads) t.join();

  const bool fresh = FreshSessionWorks(*driver, bound_ms);
  const Figures& f = shared.figures;
  std::printf(
      "calls %llu, blocks received %llu, notices %llu, calls from the window procedure %llu, "
      "invalid opens %llu, driver reloads %u (really unloaded %u)\nlongest:",
      f.calls.load(), f.blocks.load(), f.notices.load(), f.reentries.load(), f.boxes.load(),
      shared.reloads.load(), shared.unloads.load());
  for (int c = 1; c <= 8; ++c)
    std::printf(" %s %llu ms;", CallName(static_cast<Call>(c)), f.longest_ms[c].load());
  std::printf("\n");
  const bool ok = fresh && g_violations == 0 && f.calls > 0;
  std::printf(ok ? "STORM PASSED (seed %u)\n" : "STORM FAILED (seed %u)\n", o.seed);
  driver.reset();
  feed.Stop();
  return ok ? 0 : 1;
}
