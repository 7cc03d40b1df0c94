/*
 * Fills numbered placeholders in a sentence and picks the language of the messages: LangArgument
 * finds what --lang named, and ChooseLang turns that name, or else the UI language, into a Lang.
 */
#include "tools/scpcli/language.h"

namespace scpcli {

std::string Fmt(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only a single digit counts as a placeholder, so "{10}" is copied literally; "{1}-{0}" with
    // {"a","b"} gives "b-a", and an index past the arguments is dropped.
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && pattern[i + 1] >= '0' &&
        pattern[i + 1] <= '9') {
      size_t n = static_cast<size_t>(pattern[i + 1] - '0');
      if (n < args.size()) out += args[n];
      i += 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

std::string LangArgument(const std::vector<std::string>& args) {
  std::string named;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--lang" && i + 1 < args.size()) {
      named = args[++i];
    } else if (args[i].rfind("--lang=", 0) == 0) {
      named = args[i].substr(7);
    }
  }
  return named;
}

Lang ChooseLang(const std::string& named, bool ui_is_chinese) {
  if (named == "zh") return Lang::kZh;
  if (named == "en") return Lang::kEn;
  return ui_is_chinese ? Lang::kZh : Lang::kEn;
}

}  // namespace scpcli
