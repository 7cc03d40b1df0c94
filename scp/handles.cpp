#include "scp/handles.h"

namespace {

std::atomic<int> g_handle_counter{0};
std::atomic<uint32_t> g_errno{0};
HANDLE g_entry_mutexes[static_cast<int>(EntryPoint::kCount)] = {};

// Built at load in this order and torn down in reverse at unload.
CScpTask g_tasks[traits::kHandleCount];
CMsgList g_local_answers[traits::kHandleCount];

bool InTable(int handle) { return handle >= 0 && handle < traits::kHandleCount; }

}  // namespace

CScpTask::CScpTask() : wake_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  ResetSlots();
  requests.SetPushEvent(wake_event);
}

CScpTask::~CScpTask() {
  if (wake_event != nullptr) CloseHandle(wake_event);
}

void CScpTask::ResetSlots() {
  for (int i = 0; i < kSlotCount; ++i) slots[i] = Slot{i + 1, false};
  further_opens = 0;
}

uint8_t CScpTask::TakeConnectionNumber() {
  for (Slot& slot : slots) {
    if (!slot.in_use) {
      slot.in_use = true;
      return static_cast<uint8_t>(slot.number);
    }
  }
  return 0;
}

bool CScpTask::BeginSession() {
  std::lock_guard<std::mutex> lock(session_lock_);
  if (running == 1) return false;
  ++session;
  stop = 0;
  notify = 0;
  running = 1;
  return true;
}

unsigned CScpTask::RequestStop() {
  std::lock_guard<std::mutex> lock(session_lock_);
  stop = 1;
  return session;
}

CScpTask* TaskFor(int handle) { return InTable(handle) ? &g_tasks[handle] : nullptr; }
CMsgList* LocalAnswersFor(int handle) { return InTable(handle) ? &g_local_answers[handle] : nullptr; }

void ClearAllLocalAnswers() {
  for (CMsgList& list : g_local_answers) list.Clear();
}

int TakeNextHandle() { return g_handle_counter.fetch_add(1); }

void SetScpErrno(uint32_t value) { g_errno.store(value); }
uint32_t ScpErrno() { return g_errno.load(); }
int ResultFromErrno() { return g_errno.load() == 0 ? 0 : -1; }

void CreateEntryMutexes() {
  for (HANDLE& m : g_entry_mutexes) m = CreateMutexW(nullptr, FALSE, nullptr);
}

void CloseEntryMutexes() {
  for (HANDLE& m : g_entry_mutexes) {
    if (m != nullptr) CloseHandle(m);
    m = nullptr;
  }
}

EntryLock::EntryLock(EntryPoint which) : mutex_(g_entry_mutexes[static_cast<int>(which)]) {
  if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
}

EntryLock::~EntryLock() {
  if (mutex_ != nullptr) ReleaseMutex(mutex_);
}
