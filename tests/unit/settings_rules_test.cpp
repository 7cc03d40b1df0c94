/*
 * Checks the pure rules behind reading device settings. They cover how a kind text or a device
 * name maps to a device kind, how the registry key path for a kind is built, and how numeric text
 * is parsed the way atoi parses it, with clamping. They also check that a raw settings value is
 * taken only when it fits an 80-byte buffer together with its terminator.
 */
#include "config/core/settings_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(SettingsRules, KindTextSelectsKeyExactly) {
  EXPECT_EQ(SelectKind("PPI"), DeviceKind::kPpi);
  EXPECT_EQ(SelectKind("MPI"), DeviceKind::kMpi);
  EXPECT_EQ(SelectKind("PROFIBUS"), DeviceKind::kProfibus);
  // Matching is exact and case-sensitive: any text that is not "PPI" or "MPI", including lower
  // case and the empty text, falls to PROFIBUS.
  EXPECT_EQ(SelectKind("mpi"), DeviceKind::kProfibus);
  EXPECT_EQ(SelectKind("profibus"), DeviceKind::kProfibus);
  EXPECT_EQ(SelectKind(""), DeviceKind::kProfibus);
}

// The prefix must match case for case. A name with no parenthesised suffix gives PROFIBUS, a null
// pointer gives no kind, and a suffix naming both PPI and MPI resolves to PPI.
TEST(SettingsRules, DeviceNameToKind) {
  struct Case { const char* name; std::optional<DeviceKind> kind; };
  const std::vector<Case> cases = {
      {"TalvoPD(MPI)", DeviceKind::kMpi},
      {"TalvoPD(PPI)", DeviceKind::kPpi},
      {"TalvoPD(PROFIBUS)", DeviceKind::kProfibus},
      {"TalvoPD", DeviceKind::kProfibus},
      {"TalvoPD(MPI+PPI)", DeviceKind::kPpi},  // PPI wins over MPI
      {"talvopd(mpi)", std::nullopt},           // case-sensitive
      {"TALVOPD(MPI)", std::nullopt},
      {"Other(MPI)", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KindFromDeviceName(c.name), c.kind) << (c.name ? c.name : "null");
}

TEST(SettingsRules, KeyPathCarriesRootNameAndTrailingBackslash) {
  // The root already ends in a backslash. The path appends LogDevices, the device name for the
  // kind and one more backslash.
  EXPECT_EQ(SettingsKeyPath("SOFTWARE\\Siemens\\SINEC\\", DeviceKind::kPpi),
            "SOFTWARE\\Siemens\\SINEC\\LogDevices\\TalvoPD(PPI)\\");
}

// Leading spaces and one sign are skipped and leading zeros are ignored. Parsing stops at the
// first non-digit, so "12ab" gives 12 and "- 5" gives 0. Values beyond the int32 range clamp to
// its limits.
TEST(SettingsRules, AtoiRules) {
  struct Case { const char* text; int32_t value; };
  const std::vector<Case> cases = {
      {"102", 102},      {"  4000", 4000},       {"abc", 0},          {"", 0},
      {"12ab", 12},      {"-5", -5},             {"+7", 7},           {"0102", 102},
      {" 1", 1},         {"2", 2},               {"- 5", 0},          {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(AtoiLike(c.text), c.value) << c.text;
}

TEST(SettingsRules, ValueMustFitTheEightyByteBuffer) {
  std::string text;
  const std::string v79(79, 'a');
  std::vector<uint8_t> with_nul(v79.begin(), v79.end());
  with_nul.push_back(0);
  // 79 characters plus the NUL make exactly 80 bytes, so this fits. The next case has 80
  // characters and no NUL, which leaves no room for a terminator, so it is refused.
  ASSERT_TRUE(TakeSettingsText(with_nul.data(), with_nul.size(), text));
  EXPECT_EQ(text, v79);

  std::vector<uint8_t> eighty(80, 'b');  // 80 characters, no room for the terminator
  EXPECT_FALSE(TakeSettingsText(eighty.data(), eighty.size(), text));

  const uint8_t unterminated[] = {'1', '0', '2'};
  // A short value without a NUL is taken as it stands, and a null pointer with size 0 yields the
  // empty text.
  ASSERT_TRUE(TakeSettingsText(unterminated, sizeof unterminated, text));
  EXPECT_EQ(text, "102");
  ASSERT_TRUE(TakeSettingsText(nullptr, 0, text));
  EXPECT_EQ(text, "");
}
