// The debug trace: one NUL-terminated line per event, written to the viewer's pipe when a viewer
// was listening at load and runs as the host's user or as an administrator. In builds without a
// trace every call here does nothing.
#pragma once
#include <windows.h>

#include <cstdint>

void TraceChannelOpen();   // at load: waits at most 2000 ms for the pipe, then checks its server
void TraceChannelClose();  // at unload: writes "ExitInstance" first
bool TraceEnabled();

void TraceOpen(const char* name);
void TraceOpenW(const char* ansi_name);
void TraceClose(int handle);
void TraceGetErrno();
void TraceSetHwnd(int handle, HWND window);
void TraceSetHwndMsg(int handle, HWND window, unsigned message);
void TraceSend(int handle, uint16_t length, const uint8_t* block, size_t block_size);
void TraceReceive(int handle, uint16_t timeout, uint16_t data_len, uint16_t buffer_length,
                  const uint8_t* block, size_t block_size);
void TraceReceiveNotReady();
