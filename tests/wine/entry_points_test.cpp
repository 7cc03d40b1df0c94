// Handles, errno, device selection and the registry settings, through the driver's exports.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/wine/harness.h"
#include "tests/wine/ui_texts.h"

namespace {

using harness::DriverTest;
using harness::WriteSettings;

// The four values a device key needs for an open to show no message; RegistryMessagesOfThisBuild
// leaves out each in turn to see which absence produces which message.
const std::vector<std::pair<std::string, std::string>> kGoodSettings = {
    {"TCP_ADDR", "127.0.0.1"}, {"TCP_TIMEOUT", "4000"}, {"TCP_PORT", "102"}, {"FastAck", "1"}};

// The same settings go under each of the three device names, so an open of any of them finds its
// key.
void WriteAllDevices() {
  for (const char* name : {"TalvoPD(MPI)", "TalvoPD(PPI)", "TalvoPD(PROFIBUS)"})
    WriteSettings(name, kGoodSettings);
}

class EntryPoints : public DriverTest {};

TEST_F(EntryPoints, HandleNumberingContinuesAcrossInvalidNames) {
  WriteAllDevices();
  // An unknown name still takes a handle: it gets 0, and the next open continues at 1. It sets
  // errno 4865 and shows the invalid-entry message.
  EXPECT_EQ(driver()->open("Unknown(MPI)"), 0);
  EXPECT_EQ(driver()->get_errno(), 4865);
  ASSERT_TRUE(boxes().WaitFor(1));
  EXPECT_EQ(boxes().Boxes()[0].text, ui::InvalidEntryMessage());
  EXPECT_EQ(driver()->open("TalvoPD(MPI)"), 1);
  EXPECT_EQ(driver()->get_errno(), 4865) << "a good open does not clear errno";
  EXPECT_EQ(driver()->openW(L"talvopd(mpi)"), 2) << "the names are case-sensitive";
  EXPECT_EQ(driver()->open(nullptr), 3);
  EXPECT_EQ(driver()->get_errno(), 4865);
  // One message each for the unknown name, the lowercase name and the null name; the good open
  // adds none.
  EXPECT_EQ(boxes().Boxes().size(), 3u);
}

// Which key an open reads shows in which key's absence produces the registry message.
TEST_F(EntryPoints, DeviceNameSelectsTheSettingsKey) {
  struct Case {
    const char* present;  // the only device key that exists
    const char* opened;
    bool message;
  };
  // With only the key for MPI present, "TalvoPD" would show the message. It shows none because a
  // bare name reads the PROFIBUS key, and "MPI/PPI" reads the PPI key.
  const std::vector<Case> cases = {
      {"TalvoPD(MPI)", "TalvoPD(MPI)", false},
      {"TalvoPD(PPI)", "TalvoPD(PPI)", false},
      {"TalvoPD(PROFIBUS)", "TalvoPD(PROFIBUS)", false},
      {"TalvoPD(PROFIBUS)", "TalvoPD", false},
      {"TalvoPD(PPI)", "TalvoPD(MPI/PPI)", false},  // PPI wins over MPI
      {"TalvoPD(MPI)", "TalvoPD(PPI)", true},
      {"TalvoPD(MPI)", "TalvoPD(PROFIBUS)", true},
  };
  for (const Case& c : cases) {
    // Deleting the whole tree first leaves `present` as the only key, so a message can come only
    // from reading a different one.
    harness::DeleteSinecTree();
    WriteSettings(c.present, kGoodSettings);
    // Messages pile up across cases, so each case compares against the count before its own open.
    const size_t before = boxes().Boxes().size();
    driver()->open(c.opened);
    if (c.message) {
      ASSERT_TRUE(boxes().WaitFor(before + 1)) << c.opened;
      EXPECT_EQ(boxes().Boxes().back().text, ui::RegistryMessage());
    } else {
      // An absent message can only be seen after a wait; 100 ms gives one time to appear.
      Sleep(100);
      EXPECT_EQ(boxes().Boxes().size(), before) << c.opened << " with " << c.present;
    }
  }
}

TEST_F(EntryPoints, RegistryMessagesOfThisBuild) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    bool create_key;
    const char* message;  // null: no message
  };
  // A 79-character address passes and an 80-character one gives the registry message, which marks
  // the length limit.
  const std::string addr79(79, 'a'), addr80(80, 'a');
  const std::vector<Case> cases = {
      {{}, false, ui::RegistryMessage()},  // no settings key at all
      {{{"TCP_TIMEOUT", "1"}, {"TCP_PORT", "2"}, {"FastAck", "1"}}, true, ui::RegistryMessage()},
      {{{"TCP_ADDR", "x"}, {"TCP_PORT", "2"}, {"FastAck", "1"}}, true, ui::RegistryMessage()},
      {{{"TCP_ADDR", "x"}, {"TCP_TIMEOUT", "1"}, {"FastAck", "1"}}, true, ui::RegistryMessage()},
      {{{"TCP_ADDR", "x"}, {"TCP_TIMEOUT", "1"}, {"TCP_PORT", "2"}}, true, ui::FastAckMessage()},
      {{{"TCP_ADDR", addr79}, {"TCP_TIMEOUT", "1"}, {"TCP_PORT", "2"}, {"FastAck", "1"}}, true, nullptr},
      {{{"TCP_ADDR", addr80}, {"TCP_TIMEOUT", "1"}, {"TCP_PORT", "2"}, {"FastAck", "1"}},
       true,
       ui::RegistryMessage()},
      // a short address before a longer time-out: every value gets the whole buffer
      {{{"TCP_ADDR", "a.b"}, {"TCP_TIMEOUT", "12345"}, {"TCP_PORT", "2"}, {"FastAck", "2"}}, true, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    harness::DeleteSinecTree();
    if (cases[i].create_key) WriteSettings("TalvoPD(MPI)", cases[i].values);
    const size_t before = boxes().Boxes().size();
    // Taken per case, because errno keeps whatever an earlier call set.
    const int errno_before = driver()->get_errno();
    driver()->open("TalvoPD(MPI)");
    if (cases[i].message != nullptr) {
      ASSERT_TRUE(boxes().WaitFor(before + 1)) << "case " << i;
      EXPECT_EQ(boxes().Boxes().back().text, cases[i].message) << "case " << i;
      EXPECT_EQ(boxes().Boxes().back().caption, traits::kModuleName);
    } else {
      Sleep(100);
      EXPECT_EQ(boxes().Boxes().size(), before) << "case " << i;
    }
    EXPECT_EQ(driver()->get_errno(), errno_before) << "registry failures leave errno alone";
  }
}

TEST_F(EntryPoints, HandlesOutsideTheTableAreRefused) {
  // The values are -1 below the table, kHandleCount just past its end, and 64 and 1000 further
  // out.
  for (int bad : {-1, traits::kHandleCount, 64, 1000}) {
    EXPECT_EQ(driver()->set_hwnd_msg(bad, nullptr, 0x400), -1) << bad;
    EXPECT_EQ(driver()->get_errno(), 225);
    // A valid call between refusals resets errno to 0, so each 225 must come from the refusal just
    // before it.
    EXPECT_EQ(driver()->set_hwnd_msg(0, nullptr, 0x400), 0);
    EXPECT_EQ(driver()->get_errno(), 0);
    EXPECT_EQ(driver()->close(bad), -1) << bad;
    EXPECT_EQ(driver()->get_errno(), 225);
    EXPECT_EQ(driver()->set_hwnd(bad, nullptr), -1) << bad;
  }
  // The last slot is accepted, so the bound kHandleCount is exclusive.
  EXPECT_EQ(driver()->set_hwnd(traits::kHandleCount - 1, nullptr), 0);
  EXPECT_EQ(driver()->set_hwnd_msg(traits::kHandleCount - 1, nullptr, 0), 0);
}

TEST_F(EntryPoints, CloseWithoutSessionReturnsAtOnce) {
  WriteAllDevices();
  // No open request goes through this handle, so there is no session for close to wait on.
  const int h = driver()->open("TalvoPD(MPI)");
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(driver()->close(h), 0);
  // Both ticks are DWORD, so the unsigned difference stays right even if the counter wraps between
  // them.
  EXPECT_LT(GetTickCount() - t0, 200u);
  EXPECT_EQ(driver()->get_errno(), 0);
}

TEST_F(EntryPoints, ParallelOpensNeverShareAHandle) {
  WriteAllDevices();
  // Two host threads open and close over and over, far past the table's size, through both open
  // functions: a handle is never given to both at once, and an open never fails while handles are free.
  constexpr int kPerThread = 150;
  constexpr int kHeld = 8;  // each thread keeps this many open at a time
  // owner[h] holds the id of the thread holding h, or 0 when it is free. A failed exchange from 0
  // means h was handed out while still held.
  std::atomic<int> owner[traits::kHandleCount] = {};
  std::atomic<int> shared{0}, failed{0};
  const auto run = [&](int id) {
    std::vector<int> held;
    for (int i = 0; i < kPerThread; ++i) {
      const int h = id == 1 ? driver()->open("TalvoPD(MPI)") : driver()->openW(L"TalvoPD(PPI)");
      if (h < 0 || h >= traits::kHandleCount) {
        ++failed;
        continue;
      }
      int expected = 0;
      if (!owner[h].compare_exchange_strong(expected, id)) ++shared;
      held.push_back(h);
      if (held.size() == kHeld) {
        // The slot is cleared before close. The other thread may receive h as soon as close frees
        // it, and clearing afterwards would count that as sharing.
        owner[held.front()] = 0;
        driver()->close(held.front());
        held.erase(held.begin());
      }
    }
  };
  std::thread a(run, 1);
  std::thread b(run, 2);
  a.join();
  b.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Every name opened has a key from WriteAllDevices, so no open should show a message.
  EXPECT_TRUE(boxes().Boxes().empty());
}

}  // namespace
