// The two languages scpcli speaks. Every sentence a person reads exists in English and Chinese
// side by side at the place it is said, so that a translation cannot go missing; the language is
// the user's UI language unless --lang names one.
#pragma once
#include <string>
#include <vector>

namespace scpcli {

enum class Lang { kEn, kZh };

// The text of `lang`.
inline const char* L(Lang lang, const char* en, const char* zh) { return lang == Lang::kZh ? zh : en; }
// `pattern` with {0}, {1}, ... replaced by the arguments.
std::string Fmt(const std::string& pattern, const std::vector<std::string>& args);

// The value of the last "--lang X" or "--lang=X" among the arguments, "" when there is none. Read
// before the command line is parsed, so that even its errors are in the chosen language.
std::string LangArgument(const std::vector<std::string>& args);
// "zh" or "en" as named; anything else: Chinese when the user's UI language is Chinese.
Lang ChooseLang(const std::string& named, bool ui_is_chinese);

}  // namespace scpcli
