// tracev: shows the debug trace of the 64-bit driver.
//
// The driver looks for the pipe once, when the host loads it, so start tracev first. It creates
// the pipe, waits for the driver, prints every line with the local time of its arrival and, when
// the driver goes (the host unloaded it), waits for the next load. Status goes to stderr, trace
// lines to stdout (and to the -o file), each line's bytes exactly as the driver sent them.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/trace_lines.h"
#include "talvo_version.h"

namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\Talvo_DEBUG";
constexpr DWORD kPipeBuffer = 4096;  // one read holds the longest line the driver writes

constexpr char kUsage[] =
    "usage: tracev [-o FILE] [-n N] [-h] [--version]\n"
    "Shows the debug trace of the driver: creates the pipe \\\\.\\pipe\\Talvo_DEBUG, waits for the\n"
    "driver to connect and prints each line with its local time of arrival. Start it before the\n"
    "host loads the driver; it keeps listening across loads until it is stopped (Ctrl+C).\n"
    "  -o FILE  also append the lines to FILE\n"
    "  -n N     exit after N lines\n"
    "  -h       show this help\n"
    "  --version show the version of tracev\n"
    "Exit codes: 0 done, 1 the pipe or the file could not be set up, 2 bad arguments.\n";

struct Options {
  const char* output_path = nullptr;
  unsigned long long line_limit = 0;  // 0: no limit
};

enum class Parse { kRun, kHelp, kVersion, kBad };

Parse ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "/?") return Parse::kHelp;
    if (arg == "--version") return Parse::kVersion;
    if ((arg == "-o" || arg == "-n") && i + 1 >= argc) {
      std::fprintf(stderr, "tracev: %s needs a value\n", arg.c_str());
      return Parse::kBad;
    }
    if (arg == "-o") {
      options.output_path = argv[++i];
    } else if (arg == "-n") {
      const char* value = argv[++i];
      char* end = nullptr;
      errno = 0;
      options.line_limit = std::strtoull(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || value[0] == '-' || options.line_limit == 0) {
        std::fprintf(stderr, "tracev: -n wants a line count of 1 or more, not \"%s\"\n", value);
        return Parse::kBad;
      }
    } else {
      std::fprintf(stderr, "tracev: unknown argument \"%s\"\n", arg.c_str());
      return Parse::kBad;
    }
  }
  return Parse::kRun;
}

// Prints lines with their time of arrival and counts them against the limit.
class LinePrinter {
 public:
  LinePrinter(FILE* copy, unsigned long long limit) : copy_(copy), limit_(limit) {}

  void Print(const SYSTEMTIME& arrival, const std::string& line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u  ", arrival.wYear, arrival.wMonth,
                  arrival.wDay, arrival.wHour, arrival.wMinute, arrival.wSecond, arrival.wMilliseconds);
    for (FILE* out : {stdout, copy_}) {
      if (out == nullptr) continue;
      std::fputs(stamp, out);
      std::fwrite(line.data(), 1, line.size(), out);
      std::fputc('\n', out);
      std::fflush(out);
    }
    ++printed_;
  }

  bool Done() const { return limit_ != 0 && printed_ >= limit_; }

 private:
  FILE* copy_;
  unsigned long long limit_;
  unsigned long long printed_ = 0;
};

// Reads one connection of the driver until it goes or the line limit is reached.
void ReadConnection(HANDLE pipe, LinePrinter& printer) {
  TraceLineSplitter splitter;
  char buffer[kPipeBuffer];
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    SYSTEMTIME arrival;
    GetLocalTime(&arrival);
    for (const std::string& line : splitter.Feed(buffer, got)) {
      printer.Print(arrival, line);
      if (printer.Done()) return;
    }
    if (!ok) {
      // A line cut off by the driver's going is still shown, so nothing it sent is lost.
      if (!splitter.Pending().empty()) printer.Print(arrival, splitter.TakePending());
      if (error == ERROR_BROKEN_PIPE) {
        std::fprintf(stderr, "tracev: driver disconnected\n");
      } else {
        std::fprintf(stderr, "tracev: read failed (error %lu), dropping the connection\n", error);
      }
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (ParseArguments(argc, argv, options)) {
    case Parse::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case Parse::kVersion:
      std::printf("tracev %s\n", TALVO_VERSION);
      return 0;
    case Parse::kBad:
      std::fputs(kUsage, stderr);
      return 2;
    case Parse::kRun:
      break;
  }

  FILE* copy = nullptr;
  if (options.output_path != nullptr) {
    copy = std::fopen(options.output_path, "a");
    if (copy == nullptr) {
      std::fprintf(stderr, "tracev: cannot open %s for appending: %s\n", options.output_path,
                   std::strerror(errno));
      return 1;
    }
  }

  // One inbound instance for local clients only; a second viewer fails here instead of queueing.
  const HANDLE pipe =
      CreateNamedPipeA(kPipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                       kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::fprintf(
        stderr, "tracev: cannot create %s (error %lu)%s\n", kPipeName, error,
        error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? ": is another viewer running?" : "");
    if (copy != nullptr) std::fclose(copy);
    return 1;
  }
  std::fprintf(stderr, "tracev: listening on %s\n", kPipeName);

  LinePrinter printer(copy, options.line_limit);
  while (!printer.Done()) {
    // A driver that connected (or even connected, wrote and left) before this call is read all the same.
    if (!ConnectNamedPipe(pipe, nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
        std::fprintf(stderr, "tracev: waiting for the driver failed (error %lu)\n", error);
        CloseHandle(pipe);
        if (copy != nullptr) std::fclose(copy);
        return 1;
      }
    }
    std::fprintf(stderr, "tracev: driver connected\n");
    ReadConnection(pipe, printer);
    DisconnectNamedPipe(pipe);
  }

  CloseHandle(pipe);
  if (copy != nullptr) std::fclose(copy);
  return 0;
}
