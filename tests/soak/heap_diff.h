// Which heap blocks a long run leaves behind: snapshots of the busy blocks of every heap of the
// process at two quiet points, and the blocks of the later one that were not there before, counted
// by size with the first bytes of a few, to tell whose they are.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace soak {

struct HeapBlock {
  const void* address;
  std::size_t size;
  bool operator<(const HeapBlock& o) const {
    return address < o.address || (address == o.address && size < o.size);
  }
  bool operator==(const HeapBlock& o) const { return address == o.address && size == o.size; }
};

// The busy blocks of every heap, sorted, into `blocks`, up to the room the caller reserved for it
// beforehand: the snapshot itself allocates nothing while the heaps are locked, and its room is
// part of every quiet point's heap figure alike.
void SnapshotHeaps(std::vector<HeapBlock>* blocks);
// The blocks of `later` missing from `earlier`, by size (most bytes first), with a hex dump of the
// first bytes of up to `dumps` blocks of each of the `sizes` sizes that added most.
std::string DescribeNewBlocks(const std::vector<HeapBlock>& earlier, const std::vector<HeapBlock>& later,
                              int sizes, int dumps);

}  // namespace soak
