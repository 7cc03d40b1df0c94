// Makes a Windows call of a loaded module fail on purpose, from the test process: the module's
// import address table entry for the function is pointed at a stand-in, the way debugging tools
// do. The shipped DLL runs unchanged; only the pointer its code calls through changes.
#pragma once
#include <windows.h>

#include <atomic>

namespace faults {

// The entry of `function` imported from `dll` (case-insensitive) by `module`, or null.
void** FindImport(HMODULE module, const char* dll, const char* function);

// Points one import at `stand_in` for its lifetime; the original is restored afterwards.
class ImportPatch {
 public:
  ImportPatch(HMODULE module, const char* dll, const char* function, void* stand_in);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  bool ok() const { return slot_ != nullptr; }
  void* original() const { return original_; }

 private:
  static void Write(void** slot, void* value);
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// How many of the next calls fail: -1 every call, 0 none. Each stand-in takes one.
class FaultSwitch {
 public:
  void FailNext(int calls) { remaining_ = calls; }
  void FailAll() { remaining_ = -1; }
  void Stop() { remaining_ = 0; }
  // True when this call is to fail.
  bool Take() {
    int left = remaining_;
    while (left != 0) {
      if (left < 0) {
        ++failed_;
        return true;
      }
      if (remaining_.compare_exchange_weak(left, left - 1)) {
        ++failed_;
        return true;
      }
    }
    return false;
  }
  int failed() const { return failed_; }

 private:
  std::atomic<int> remaining_{0};
  std::atomic<int> failed_{0};
};

}  // namespace faults
