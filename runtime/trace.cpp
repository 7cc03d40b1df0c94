#include "runtime/trace.h"

#include <string>

#include "runtime/build_traits.h"
#include "runtime/core/trace_lines.h"

namespace {

HANDLE g_channel = INVALID_HANDLE_VALUE;

// Formats only when the channel is open; the line and its NUL go out in one write.
template <typename Format>
void Write(Format format) {
  if (g_channel == INVALID_HANDLE_VALUE) return;
  const std::string line = format();
  DWORD written = 0;
  WriteFile(g_channel, line.c_str(), static_cast<DWORD>(line.size() + 1), &written, nullptr);
}

uint64_t WindowBits(HWND window) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)); }

}  // namespace

void TraceChannelOpen() {
  if (!traits::kHasTrace || g_channel != INVALID_HANDLE_VALUE) return;
  static const char kPipe[] = "\\\\.\\pipe\\Talvo_DEBUG";
  if (!WaitNamedPipeA(kPipe, 2000)) return;
  g_channel = CreateFileA(kPipe, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
}

void TraceChannelClose() {
  if (g_channel == INVALID_HANDLE_VALUE) return;
  Write([] { return TraceExitInstanceLine(); });
  CloseHandle(g_channel);
  g_channel = INVALID_HANDLE_VALUE;
}

bool TraceEnabled() { return g_channel != INVALID_HANDLE_VALUE; }

void TraceOpen(const char* name) {
  Write([&] { return TraceOpenLine(name); });
}
void TraceOpenW(const char* ansi_name) {
  Write([&] { return TraceOpenWLine(ansi_name); });
}
void TraceClose(int handle) {
  Write([&] { return TraceCloseLine(handle); });
}
void TraceGetErrno() {
  Write([] { return TraceGetErrnoLine(); });
}
void TraceSetHwnd(int handle, HWND window) {
  Write([&] { return TraceSetHWndLine(handle, WindowBits(window)); });
}
void TraceSetHwndMsg(int handle, HWND window, unsigned message) {
  Write([&] { return TraceSetHWndMsgLine(handle, WindowBits(window), message); });
}
void TraceSend(int handle, uint16_t length, const uint8_t* block, size_t block_size) {
  Write([&] { return TraceSendDump(handle, length, block, block_size); });
}
void TraceReceive(int handle, uint16_t timeout, uint16_t data_len, uint16_t buffer_length,
                  const uint8_t* block, size_t block_size) {
  Write([&] { return TraceReceiveDump(handle, timeout, data_len, buffer_length, block, block_size); });
}
void TraceReceiveNotReady() {
  Write([] { return TraceReceiveNotReadyLine(); });
}
