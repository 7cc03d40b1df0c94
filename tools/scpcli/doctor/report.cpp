/*
 * Turns a doctor Report into text: a console table followed by a verdict on the first failed step,
 * or a JSON document. Step numbers run from 1 to kStepCount and index fixed tables of ids and
 * titles. Report::ExitCode picks the first step whose status is kFail, and both renderers build
 * their verdict on it. A Figure carries its value already written as JSON, so RenderJson writes
 * that value as it stands. DisplayWidth counts CJK and fullwidth characters as two columns so that
 * Chinese titles still line up.
 */
#include "tools/scpcli/doctor/report.h"

#include <algorithm>
#include <cstdio>

namespace doctor {

// kSkip, and any value outside the listed cases, falls through to "skip".
const char* StatusName(Status status) {
  switch (status) {
    case Status::kPass:
      return "pass";
    case Status::kWarn:
      return "warn";
    case Status::kFail:
      return "fail";
    case Status::kSkip:
      break;
  }
  return "skip";
}

// The ids are the fixed names used in the JSON, while titles follow the language; numbers outside
// 1..kStepCount give an empty string.
const char* StepId(int number) {
  static const char* const kIds[kStepCount] = {"driver", "registration", "settings", "network", "search",
                                               "tcp",    "module",       "bus",      "plc",     "timing"};
  return number >= 1 && number <= kStepCount ? kIds[number - 1] : "";
}

// The index is number - 1, so step 4 gives "PC network" in English; out-of-range numbers give an
// empty string.
std::string StepTitle(int number, Lang lang) {
  static const char* const kEn[kStepCount] = {"driver", "registration", "settings", "PC network", "search",
                                              "TCP",    "module",       "bus",      "PLC",        "timing"};
  static const char* const kZh[kStepCount] = {"驱动程序", "注册", "设置",    "计算机网络", "搜索",
                                              "TCP 连接", "模块", "S7 总线", "PLC",        "响应时间"};
  if (number < 1 || number > kStepCount) return "";
  return lang == Lang::kZh ? kZh[number - 1] : kEn[number - 1];
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up from comparing as negative and being
  // escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Text quotes and escapes its value, while Number, Decimal and Flag give bare JSON literals.
Figure Text(const std::string& key, const std::string& value) { return {key, JsonString(value)}; }
Figure Number(const std::string& key, long long value) { return {key, std::to_string(value)}; }
Figure Decimal(const std::string& key, double value) {
  char text[32];
  // Keeps one decimal place, so 12.345 becomes "12.3".
  std::snprintf(text, sizeof text, "%.1f", value);
  return {key, text};
}
Figure Flag(const std::string& key, bool value) { return {key, value ? "true" : "false"}; }

Report::Report() {
  // Numbers the steps 1..kStepCount; ExitCode, the tables and the JSON comma rule all rely on this
  // numbering.
  for (int i = 0; i < kStepCount; ++i) steps[i].number = i + 1;
}

// Steps are scanned in order, so the lowest-numbered failure wins; a warning never counts, so a
// report with only warnings exits 0.
int Report::ExitCode() const {
  for (const StepResult& s : steps) {
    if (s.status == Status::kFail) return s.number;
  }
  return 0;
}

const std::string& Marks::of(Status status) const {
  switch (status) {
    case Status::kPass:
      return pass;
    case Status::kWarn:
      return warn;
    case Status::kFail:
      return fail;
    case Status::kSkip:
      break;
  }
  return skip;
}

// Finds each code point's length from its lead byte and counts one column for it, or two for
// ranges such as Hangul, CJK and fullwidth forms. For example, "TCP 连接" is 4 + 2×2 = 8 columns.
size_t DisplayWidth(const std::string& utf8) {
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2;
      cp = c & 0x1F;
    }
    // Adds six bits from each continuation byte; a sequence cut off at the end of the string stops
    // early instead of reading past it.
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = cp << 6 | (utf8[i + k] & 0x3F);
    i += n;
    bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                (cp >= 0xFFE0 && cp <= 0xFFE6);
    width += wide ? 2 : 1;
  }
  return width;
}

namespace {

// Text that already fills the width still gets one trailing space, so it never runs into the
// message.
std::string PadTo(const std::string& text, size_t width) {
  size_t w = DisplayWidth(text);
  return w >= width ? text + " " : text + std::string(width - w, ' ');
}

}  // namespace

std::string RenderConsole(const Report& report, Lang lang, const Marks& marks, const std::string& version) {
  std::string out = Fmt(L(lang, "scpcli doctor {0}: {1}, MPI address {2}, rack {3}, slot {4}\n",
                          "scpcli doctor {0}：{1}，MPI 地址 {2}，机架 {3}，槽 {4}\n"),
                        {version, report.device, std::to_string(report.mpi), std::to_string(report.rack),
                         std::to_string(report.slot)});
  out += "\n";
  // The title column is as wide as the widest title in the chosen language, plus one column for
  // the gap.
  size_t title_width = 0;
  for (const StepResult& s : report.steps)
    title_width = std::max(title_width, DisplayWidth(StepTitle(s.number, lang)));
  for (const StepResult& s : report.steps) {
    char number[8];
    // "%2d" right-aligns the step numbers in two columns.
    std::snprintf(number, sizeof number, "%2d", s.number);
    out += " " + marks.of(s.status) + " " + number + "  " +
           PadTo(StepTitle(s.number, lang), title_width + 1) + s.message + "\n";
  }
  out += "\n";
  int first = report.ExitCode();
  // With no failure, the number of warnings decides which closing line is printed.
  if (first == 0) {
    int warnings = 0;
    for (const StepResult& s : report.steps) warnings += s.status == Status::kWarn ? 1 : 0;
    out += warnings == 0 ? L(lang, "Every step passed: the chain from the driver to the PLC works.\n",
                             "所有步骤均通过：从驱动程序到 PLC 的整条链路工作正常。\n")
                         : Fmt(L(lang, "No step failed; {0} warning(s) above. The host's connection works.\n",
                                 "没有步骤失败；上面有 {0} 个警告。上位软件的连接可以工作。\n"),
                               {std::to_string(warnings)});
    return out;
  }
  // Causes and remedy are printed for the first failed step only; later failures appear only as
  // table rows.
  const StepResult& s = report.step(first);
  out += Fmt(L(lang, "{0} Step {1} ({2}) failed: {3}\n", "{0} 第 {1} 步（{2}）失败：{3}\n"),
             {marks.fail, std::to_string(first), StepTitle(first, lang), s.message});
  if (!s.causes.empty()) {
    out += L(lang, "Likely causes, most likely first:\n", "可能的原因（按可能性排列）：\n");
    for (size_t i = 0; i < s.causes.size(); ++i)
      out += "  " + std::to_string(i + 1) + ". " + s.causes[i] + "\n";
  }
  if (!s.remedy.empty()) out += L(lang, "What to do: ", "处理方法：") + s.remedy + "\n";
  out += Fmt(L(lang, "Exit code {0}: the number of the first failed step.\n",
               "退出码 {0}：第一个失败步骤的编号。\n"),
             {std::to_string(first)});
  return out;
}

std::string RenderJson(const Report& report, Lang lang, const std::string& version) {
  std::string out = "{\n";
  out += "  \"tool\": \"scpcli doctor\",\n";
  out += "  \"version\": " + JsonString(version) + ",\n";
  out += std::string("  \"language\": \"") + (lang == Lang::kZh ? "zh" : "en") + "\",\n";
  out += "  \"device\": " + JsonString(report.device) + ",\n";
  out += "  \"mpi\": " + std::to_string(report.mpi) + ",\n";
  out += "  \"rack\": " + std::to_string(report.rack) + ",\n";
  out += "  \"slot\": " + std::to_string(report.slot) + ",\n";
  out += "  \"exit_code\": " + std::to_string(report.ExitCode()) + ",\n";
  // exit_code is 0 when nothing failed, but first_failure is then null rather than 0.
  out += "  \"first_failure\": " +
         (report.ExitCode() == 0 ? std::string("null") : std::to_string(report.ExitCode())) + ",\n";
  out += "  \"steps\": [\n";
  for (const StepResult& s : report.steps) {
    out += "    {\"number\": " + std::to_string(s.number) + ", \"id\": \"" + StepId(s.number) +
           "\", \"title\": " + JsonString(StepTitle(s.number, lang)) + ", \"status\": \"" +
           StatusName(s.status) + "\",\n     \"message\": " + JsonString(s.message) +
           ",\n     \"figures\": {";
    for (size_t i = 0; i < s.figures.size(); ++i) {
      out += (i ? ", " : "") + JsonString(s.figures[i].key) + ": " + s.figures[i].json;
    }
    out += "},\n     \"causes\": [";
    for (size_t i = 0; i < s.causes.size(); ++i) out += (i ? ", " : "") + JsonString(s.causes[i]);
    out += "], \"remedy\": " + JsonString(s.remedy) + "}";
    // The step numbered kStepCount is last, so it gets no trailing comma and the array stays valid
    // JSON.
    out += s.number < kStepCount ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace doctor
