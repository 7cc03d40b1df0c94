// The functions the host calls, by name, through GetProcAddress. In the 32-bit build the callers
// are compiled for __stdcall (the callee removes the arguments); the 64-bit ABI has one convention.
#pragma once
#include <windows.h>

extern "C" {
int __stdcall SCP_open(const char* name);
int __stdcall SCP_openW(const wchar_t* name);
int __stdcall SCP_close(int handle);
int __stdcall SCP_send(int handle, unsigned short length, char* block);
int __stdcall SCP_receive(int handle, unsigned short timeout, unsigned short* data_length,
                          unsigned short length, char* buffer);
int __stdcall SCP_get_errno(void);
int __stdcall SetSinecHWnd(int handle, HWND window);
int __stdcall SetSinecHWndMsg(int handle, HWND window, unsigned int message);
}
