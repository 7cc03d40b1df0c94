/*
 * Takes snapshots of the busy heap blocks of this process and reports what a later snapshot
 * gained. SnapshotHeaps fills a sorted vector whose room is reserved in advance. DescribeNewBlocks
 * compares two such vectors with set differences and ranks the sizes by net bytes added.
 */
#include "tests/soak/heap_diff.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace soak {

void SnapshotHeaps(std::vector<HeapBlock>* blocks) {
  blocks->clear();
  HANDLE heaps[64];
  const DWORD n = GetProcessHeaps(64, heaps);
  // GetProcessHeaps returns the count it needs when there are more than 64 heaps; in that case the
  // snapshot stays empty.
  if (n > 64) return;
  for (DWORD i = 0; i < n; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry = {};
    // Stopping at capacity means push_back never reallocates while a heap is locked.
    while (HeapWalk(heaps[i], &entry) && blocks->size() < blocks->capacity()) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) blocks->push_back({entry.lpData, entry.cbData});
    }
    HeapUnlock(heaps[i]);
  }
  // set_difference in DescribeNewBlocks needs both inputs in operator< order.
  std::sort(blocks->begin(), blocks->end());
}

std::string DescribeNewBlocks(const std::vector<HeapBlock>& earlier, const std::vector<HeapBlock>& later,
                              int sizes, int dumps) {
  std::vector<HeapBlock> added;
  std::set_difference(later.begin(), later.end(), earlier.begin(), earlier.end(), std::back_inserter(added));
  std::vector<HeapBlock> gone;
  std::set_difference(earlier.begin(), earlier.end(), later.begin(), later.end(), std::back_inserter(gone));
  std::map<std::size_t, long> net;  // blocks of each size, later minus earlier
  for (const HeapBlock& b : added) ++net[b.size];
  for (const HeapBlock& b : gone) --net[b.size];
  std::vector<std::pair<std::size_t, long>> growing;
  for (const auto& [size, count] : net)
    if (count > 0) growing.push_back({size, count});
  std::sort(growing.begin(), growing.end(),
            [](const auto& a, const auto& b) { return a.first * a.second > b.first * b.second; });
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "heap blocks: %zu then %zu; %zu new, %zu gone\n", earlier.size(),
                later.size(), added.size(), gone.size());
  out += line;
  for (int i = 0; i < sizes && i < static_cast<int>(growing.size()); ++i) {
    std::snprintf(line, sizeof line, "  size %zu: %+ld blocks (%+ld bytes)\n", growing[i].first,
                  growing[i].second, static_cast<long>(growing[i].first) * growing[i].second);
    out += line;
    int shown = 0;
    for (const HeapBlock& b : added) {
      // Only blocks that are new count toward the dumps. Each dump shows at most 48 bytes,
      // printable ones as text.
      if (b.size != growing[i].first || shown >= dumps) continue;
      ++shown;
      std::string hex = "    ";
      std::string text;
      const auto* p = static_cast<const unsigned char*>(b.address);
      for (std::size_t k = 0; k < b.size && k < 48; ++k) {
        std::snprintf(line, sizeof line, "%02X ", p[k]);
        hex += line;
        text += (p[k] >= 0x20 && p[k] < 0x7F) ? static_cast<char>(p[k]) : '.';
      }
      out += hex + " " + text + "\n";
    }
  }
  return out;
}

}  // namespace soak
