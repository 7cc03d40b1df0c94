/*
 * Tests of CMsgList, a queue of message blocks. Pop on an empty queue returns -1 and leaves the
 * caller's node as it was. Push stores a copy, and blocks come out first in first out with all
 * their bytes. Clear leaves the queue usable, and Push signals the event given to SetPushEvent.
 * Four threads pushing at once lose no block and keep each thread's order.
 */
#include "runtime/msg_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

CMsgNode Block(uint16_t length, uint8_t fill) {
  CMsgNode node;
  // Every byte of the block is filled, not just `length` of them, so the tests can see the whole
  // block copied.
  std::memset(node.block, fill, kBlockSize);  // bytes beyond the length travel too
  node.length = length;
  return node;
}

TEST(MsgList, PopOnEmptyLeavesTheNodeAsItWas) {
  CMsgList list;
  CMsgNode out = Block(33, 0x5A);
  EXPECT_EQ(list.Pop(out), -1);
  EXPECT_EQ(out.length, 33);
  for (uint8_t b : out.block) ASSERT_EQ(b, 0x5A);
}

TEST(MsgList, FirstInFirstOutWithAllSixHundredBytes) {
  CMsgList list;
  CMsgNode a = Block(0, 0xA1);  // a zero-length block is a block too
  CMsgNode b = Block(600, 0xB2);
  list.Push(a);
  list.Push(b);
  a.block[0] = 0xEE;  // changing the caller's node does not change the queued copy
  CMsgNode out;
  // The node's own address is a recognizable value to leave in next.
  CMsgNode* const marker = reinterpret_cast<CMsgNode*>(&out);
  out.next = marker;
  ASSERT_EQ(list.Pop(out), 0);
  EXPECT_EQ(out.length, 0);
  for (uint8_t x : out.block) ASSERT_EQ(x, 0xA1);
  EXPECT_EQ(out.next, marker);  // Pop never touches the caller's link
  ASSERT_EQ(list.Pop(out), 0);
  EXPECT_EQ(out.length, 600);
  for (uint8_t x : out.block) ASSERT_EQ(x, 0xB2);
  EXPECT_EQ(list.Pop(out), -1);
}

TEST(MsgList, ClearEmptiesAndTheListStaysUsable) {
  CMsgList list;
  list.Clear();
  for (int i = 0; i < 5; ++i) list.Push(Block(80, static_cast<uint8_t>(i)));
  list.Clear();
  CMsgNode out;
  EXPECT_EQ(list.Pop(out), -1);
  list.Push(Block(90, 7));
  ASSERT_EQ(list.Pop(out), 0);
  EXPECT_EQ(out.length, 90);
  EXPECT_EQ(out.block[0], 7);
}

TEST(MsgList, PushSetsTheEventOfAWaitingConsumer) {
  CMsgList list;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  list.SetPushEvent(event);
  // An auto-reset event created unsignalled must stay so until the push.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  list.Push(Block(80, 1));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(MsgList, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  CMsgList list;
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&list, t] {
      for (int i = 0; i < kPerThread; ++i) {
        CMsgNode n;
        // Byte 0 names the producer and bytes 1 and 2 hold its sequence number, low byte first;
        // 499 needs both bytes.
        n.block[0] = static_cast<uint8_t>(t);
        n.block[1] = static_cast<uint8_t>(i & 0xFF);
        n.block[2] = static_cast<uint8_t>(i >> 8);
        n.length = 3;
        list.Push(n);
      }
    });
  }
  for (auto& p : producers) p.join();
  int next[4] = {};
  CMsgNode out;
  int total = 0;
  while (list.Pop(out) == 0) {
    const int t = out.block[0];
    ASSERT_LT(t, 4);
    // Producers interleave, but each one's numbers must come out 0, 1, 2 and so on.
    EXPECT_EQ(out.block[1] | (out.block[2] << 8), next[t]++);
    ++total;
  }
  // 4 × 500 = 2000 blocks.
  EXPECT_EQ(total, 4 * kPerThread);
}

}  // namespace
