// A first-in-first-out list of request blocks, guarded by its own lock. The list owns its nodes:
// blocks go in and come out as copies. List locks are always the innermost lock and are held only
// for the few instructions of one operation, so an in-process critical section serves: a kernel
// mutex would cost a round trip to the system for every block that passes.
#pragma once
#include <windows.h>

#include <atomic>

#include "runtime/core/msg_node.h"

class CMsgList {
 public:
  CMsgList();
  CMsgList(const CMsgList&) = delete;
  CMsgList& operator=(const CMsgList&) = delete;
  virtual ~CMsgList();

  // Appends a copy of the node's block and length; the caller keeps its node. False when there was
  // no memory for the copy: nothing was appended.
  bool Push(const CMsgNode& node);
  // Moves the first block into `out` (its `next` untouched): 0, or -1 when empty (`out` unchanged).
  int Pop(CMsgNode& out);
  // As Pop, but leaves a first block longer than `max_length` in place and returns -2.
  int PopIfFits(CMsgNode& out, uint16_t max_length);
  void Clear();
  bool Empty();

  // An event set after every Push, so that a consumer can sleep until a block arrives. With a
  // gate, only while the gate counts a consumer that may be asleep (a consumer raises it before it
  // looks at the list, so a block pushed meanwhile is seen either way): no system call per block
  // while nobody waits.
  void SetPushEvent(HANDLE event, const std::atomic<int>* gate = nullptr) {
    push_event_ = event;
    gate_ = gate;
  }

 private:
  CRITICAL_SECTION lock_;
  CMsgNode* head_ = nullptr;
  HANDLE push_event_ = nullptr;
  const std::atomic<int>* gate_ = nullptr;
};
