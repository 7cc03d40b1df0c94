/*
 * Keeps the blocks in a singly linked chain from head_: Push walks to the tail to append, Pop and
 * PopIfFits take from the head, and every operation but destruction holds lock_ through a scoped
 * ListLock.
 */
#include "runtime/msg_list.h"

#include <cstring>
#include <new>

namespace {
class ListLock {
 public:
  explicit ListLock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~ListLock() { LeaveCriticalSection(&cs_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};
}  // namespace

CMsgList::CMsgList() { InitializeCriticalSection(&lock_); }

CMsgList::~CMsgList() {
  // Runs at unload, when nobody else uses the list: no lock.
  for (CMsgNode* n = head_; n != nullptr;) {
    CMsgNode* next = n->next;
    delete n;
    n = next;
  }
  DeleteCriticalSection(&lock_);
}

bool CMsgList::Push(const CMsgNode& node) {
  {
    // The copy is allocated before the lock is taken, so a slow or failing allocation never holds
    // other threads off the list.
    CMsgNode* copy = new (std::nothrow) CMsgNode();
    if (copy == nullptr) return false;
    ListLock lock(lock_);
    std::memcpy(copy->block, node.block, kBlockSize);
    copy->length = node.length;
    if (head_ == nullptr) {
      head_ = copy;
    } else {
      CMsgNode* last = head_;
      while (last->next != nullptr) last = last->next;
      last->next = copy;
    }
  }
  // The event is set after the lock is released, so a woken consumer does not at once block on
  // lock_.
  if (push_event_ != nullptr && (gate_ == nullptr || gate_->load() > 0)) SetEvent(push_event_);
  return true;
}

// 0xFFFF is the largest uint16_t length, so every block fits and Pop never returns -2.
int CMsgList::Pop(CMsgNode& out) { return PopIfFits(out, 0xFFFF); }

int CMsgList::PopIfFits(CMsgNode& out, uint16_t max_length) {
  ListLock lock(lock_);
  if (head_ == nullptr) return -1;
  if (head_->length > max_length) return -2;
  CMsgNode* first = head_;
  std::memcpy(out.block, first->block, kBlockSize);
  out.length = first->length;
  head_ = first->next;
  delete first;
  return 0;
}

void CMsgList::Clear() {
  ListLock lock(lock_);
  for (CMsgNode* n = head_; n != nullptr;) {
    CMsgNode* next = n->next;
    delete n;
    n = next;
  }
  head_ = nullptr;
}

bool CMsgList::Empty() {
  ListLock lock(lock_);
  return head_ == nullptr;
}
