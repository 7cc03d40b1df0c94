#include "scp/handles.h"

#include <algorithm>
#include <new>

#include "runtime/driver_thread.h"

namespace {

std::atomic<uint32_t> g_errno{0};

// Built at load in this order and torn down in reverse at unload. Their construction cannot throw:
// the default address fits the string's own buffer, the events and locks are made without memory
// from the C++ heap, and a fresh mutex always locks.
CScpTask g_tasks[traits::kHandleCount];          // NOLINT(cert-err58-cpp)
CMsgList g_local_answers[traits::kHandleCount];  // NOLINT(cert-err58-cpp)

// A local answer wakes a waiting receive of its handle like a completion does.
const bool g_lists_linked = [] {  // NOLINT(cert-err58-cpp): only stores pointers
  for (int i = 0; i < traits::kHandleCount; ++i)
    g_local_answers[i].SetPushEvent(g_tasks[i].receive_event, &g_tasks[i].receive_waiters);
  return true;
}();

bool InTable(int handle) { return handle >= 0 && handle < traits::kHandleCount; }

// Which handle numbers are open, which were closed and in what order, and how many fresh numbers
// were handed out. SCP_open and SCP_openW hold different entry-point mutexes: this lock makes
// their handing out atomic.
struct HandleTable {
  SlimLock lock;
  int fresh_taken = 0;
  bool open[traits::kHandleCount] = {};
  // The closed handles, longest closed first: a ring of the table's size (a handle is in it at
  // most once), so that closing never needs memory.
  int closed[traits::kHandleCount] = {};
  int closed_first = 0;
  int closed_count = 0;
};
HandleTable g_handle_table;

}  // namespace

CScpTask::CScpTask()
    : wake_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      receive_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  ResetSlots();
  requests.SetPushEvent(wake_event, &worker_waits);
  completions.SetPushEvent(receive_event, &receive_waiters);
}

CScpTask::~CScpTask() {
  for (const Started& s : threads_) CloseHandle(s.thread);
  if (wake_event != nullptr) CloseHandle(wake_event);
  if (receive_event != nullptr) CloseHandle(receive_event);
}

void CScpTask::ResetSlots() {
  std::lock_guard<SlimLock> lock(slot_lock_);
  for (int i = 0; i < kSlotCount; ++i) slots[i] = Slot{i + 1, false};
  fresh_taken_ = 0;
  count_ = 0;
}

uint8_t CScpTask::TakeConnectionNumber(bool first_open) {
  std::lock_guard<SlimLock> lock(slot_lock_);
  const auto take = [this](int number) {
    if (number >= 1 && number <= kSlotCount) slots[number - 1].in_use = true;
    ++fresh_taken_;
    return static_cast<uint8_t>(number);
  };
  if (traits::kSlotTable) {
    if (fresh_taken_ < traits::kConnectionCount) return take(fresh_taken_ + 1);
  } else {
    // The first open carries the handle + 1, further opens count 2, 3, ... past the number the
    // first one took, so that no two opens of a session share a number.
    const int first = handle + 1;
    if (first_open) return take(first);
    int next = count_ == 0 ? 2 : count_ + 1;
    if (next == first) ++next;
    if (next <= traits::kConnectionCount) {
      count_ = next;
      return take(next);
    }
  }
  // The fresh numbers have run out: the lowest number whose connection was disconnected.
  for (int i = 0; i < traits::kConnectionCount; ++i) {
    if (!slots[i].in_use) {
      slots[i].in_use = true;
      return static_cast<uint8_t>(slots[i].number);
    }
  }
  if (traits::kSlotTable) return 0;
  // Without a slot table the count goes on, to numbers without a connection record.
  int next = count_ < traits::kConnectionCount ? traits::kConnectionCount + 1 : count_ + 1;
  if (next > 255) next = 255;
  count_ = next;
  return static_cast<uint8_t>(next);
}

void CScpTask::ReleaseConnectionNumber(int number) {
  std::lock_guard<SlimLock> lock(slot_lock_);
  if (number >= 1 && number <= traits::kConnectionCount) slots[number - 1].in_use = false;
}

bool CScpTask::BeginSession() {
  std::lock_guard<SlimLock> lock(session_lock_);
  if (running == 1) return false;
  ++session;
  stop = 0;
  notify = 0;
  running = 1;
  return true;
}

unsigned CScpTask::RequestStop() {
  unsigned asked;
  {
    std::lock_guard<SlimLock> lock(session_lock_);
    stop = 1;
    asked = session;
  }
  SetEvent(wake_event);
  return asked;
}

void CScpTask::AwaitSessionEnd(unsigned asked) {
  // Only the session asked to stop is waited for: an open request from another host thread may
  // begin the next one as soon as it has ended.
  while (running == 1 && session == asked) Sleep(10);
}

void CScpTask::StopSession() { AwaitSessionEnd(RequestStop()); }

void CScpTask::MakeFresh(int number) {
  StopSession();
  window = nullptr;
  message = 0;
  empty_notices = 0;
  owed_notices = 0;
  std::lock_guard<SlimLock> lock(session_lock_);
  // An open request of another host thread (with the handle's old number) may have begun a
  // session since: that session keeps what its worker reads.
  if (running == 1) return;
  requests.Clear();
  completions.Clear();
  ResetSlots();
  handle = number;
  module_address = "192.168.1.188";
  timeout_ms = 4000;
  fast_ack = true;
}

bool CScpTask::StartThread(LPTHREAD_START_ROUTINE procedure) {
  std::lock_guard<SlimLock> lock(threads_lock_);
  // Threads that have ended are forgotten here, so the list holds only the live ones.
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                [](const Started& s) {
                                  if (WaitForSingleObject(s.thread, 0) != WAIT_OBJECT_0) return false;
                                  CloseHandle(s.thread);
                                  return true;
                                }),
                 threads_.end());
  try {
    threads_.reserve(threads_.size() + 1);  // room first: a started thread is always kept
  } catch (const std::bad_alloc&) {
    return false;
  }
  HANDLE thread = nullptr;
  if (!StartDriverThread(procedure, this, &thread)) return false;
  threads_.push_back({thread, session});
  return true;
}

void CScpTask::WaitForThreads(unsigned asked, DWORD bound_ms) {
  std::vector<Started> threads;
  {
    std::lock_guard<SlimLock> lock(threads_lock_);
    const auto later = std::partition(threads_.begin(), threads_.end(),
                                      [asked](const Started& s) { return s.session > asked; });
    try {
      threads.assign(later, threads_.end());
    } catch (const std::bad_alloc&) {
      return;  // no memory to wait with: the threads are forgotten at their next look
    }
    threads_.erase(later, threads_.end());
  }
  const ULONGLONG deadline = GetTickCount64() + bound_ms;
  for (const Started& s : threads) {
    const ULONGLONG now = GetTickCount64();
    WaitForSingleObject(s.thread, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
    CloseHandle(s.thread);
  }
}

CScpTask* TaskFor(int handle) { return InTable(handle) ? &g_tasks[handle] : nullptr; }
CMsgList* LocalAnswersFor(int handle) { return InTable(handle) ? &g_local_answers[handle] : nullptr; }

int TakeNextHandle() {
  int handle = -1;
  bool reused = false;
  {
    std::lock_guard<SlimLock> lock(g_handle_table.lock);
    if (g_handle_table.fresh_taken < traits::kHandleCount) {
      handle = g_handle_table.fresh_taken++;
    } else if (g_handle_table.closed_count > 0) {
      handle = g_handle_table.closed[g_handle_table.closed_first];
      g_handle_table.closed_first = (g_handle_table.closed_first + 1) % traits::kHandleCount;
      --g_handle_table.closed_count;
      reused = true;
    } else {
      return -1;
    }
    g_handle_table.open[handle] = true;
  }
  if (reused) g_tasks[handle].MakeFresh(handle);
  // An open empties the local answers of the handle it returns, and no other handle's.
  g_local_answers[handle].Clear();
  return handle;
}

void CloseHandleNumber(int handle) {
  if (!InTable(handle)) return;
  {
    std::lock_guard<SlimLock> lock(g_handle_table.lock);
    if (!g_handle_table.open[handle]) return;
    g_handle_table.open[handle] = false;
    g_handle_table
        .closed[(g_handle_table.closed_first + g_handle_table.closed_count) % traits::kHandleCount] = handle;
    ++g_handle_table.closed_count;
  }
  ++g_tasks[handle].closes;
  SetEvent(g_tasks[handle].receive_event);
}

bool HandleIsOpen(int handle) {
  if (!InTable(handle)) return false;
  std::lock_guard<SlimLock> lock(g_handle_table.lock);
  return g_handle_table.open[handle];
}

void SetScpErrno(uint32_t value) { g_errno.store(value); }
uint32_t ScpErrno() { return g_errno.load(); }
int ResultFromErrno() { return g_errno.load() == 0 ? 0 : -1; }
