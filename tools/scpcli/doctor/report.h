// The doctor's findings and how they are shown: one line per step on the console, one paragraph of
// advice for the first failure, and the same findings as one JSON object. Portable: texts are UTF-8
// and the marks are chosen by the caller for the encoding it writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/scpcli/language.h"

namespace doctor {

using scpcli::Fmt;
using scpcli::L;
using scpcli::Lang;

enum class Status { kPass, kWarn, kFail, kSkip };
const char* StatusName(Status status);  // "pass", "warn", "fail", "skip"

inline constexpr int kStepCount = 10;
enum StepNumber : int {
  kStepDriver = 1,
  kStepRegistration,
  kStepSettings,
  kStepNetwork,
  kStepSearch,
  kStepTcp,
  kStepModule,
  kStepBus,
  kStepPlc,
  kStepTiming,
};
const char* StepId(int number);  // "driver", "registration", ... for JSON
std::string StepTitle(int number, Lang lang);

// One figure of a step for the JSON object: its value is JSON text already (a string, a number,
// an array or an object).
struct Figure {
  std::string key;
  std::string json;
};
std::string JsonString(const std::string& text);
Figure Text(const std::string& key, const std::string& value);
Figure Number(const std::string& key, long long value);
Figure Decimal(const std::string& key, double value);
Figure Flag(const std::string& key, bool value);

struct StepResult {
  int number = 0;
  Status status = Status::kSkip;
  std::string message;  // one line; for a step not run, why
  std::vector<Figure> figures;
  // Failures and warnings: what is likely wrong, most likely first, and what to do.
  std::vector<std::string> causes;
  std::string remedy;
};

struct Report {
  std::string device;
  int mpi = 2;
  int rack = 0;
  int slot = 2;
  StepResult steps[kStepCount];
  Report();
  StepResult& step(int number) { return steps[number - 1]; }
  const StepResult& step(int number) const { return steps[number - 1]; }
  // The number of the first failed step; 0 when none failed, warnings or not.
  int ExitCode() const;
};

// The marks of the table, as the output's encoding can show them.
struct Marks {
  std::string pass = "\u2713";  // ✓
  std::string warn = "!";
  std::string fail = "\u2717";  // ✗
  std::string skip = "\u2013";  // –
  const std::string& of(Status status) const;
};

// Columns of a text as a console shows it: CJK characters take two.
size_t DisplayWidth(const std::string& utf8);

// The table, then the first failure's paragraph (or a closing line when nothing failed).
std::string RenderConsole(const Report& report, Lang lang, const Marks& marks, const std::string& version);
// One JSON object: the run's parameters, every step with status, message, figures, causes and
// remedy, the exit code and the first failure.
std::string RenderJson(const Report& report, Lang lang, const std::string& version);

}  // namespace doctor
