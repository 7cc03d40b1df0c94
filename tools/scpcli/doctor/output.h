// Standard output for the doctor: a console gets UTF-16 through WriteConsoleW; a file or a pipe
// gets bytes in the console's output code page (ANSI code page without a console), JSON in UTF-8.
#pragma once
#include <windows.h>

#include <string>

#include "tools/scpcli/doctor/report.h"

namespace doctor {

class Output {
 public:
  Output();
  // The table's marks in what this output can show.
  Marks marks() const;
  void Write(const std::string& utf8, bool json);

 private:
  HANDLE handle_ = nullptr;
  bool console_ = false;
  UINT code_page_ = CP_UTF8;
};

}  // namespace doctor
