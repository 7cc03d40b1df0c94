// Starting the driver's own threads (session workers, completion threads).
#pragma once
#include <windows.h>

// Starts a thread that holds a reference on the DLL its procedure lives in, so that a host that
// unloads the driver early never pulls the code from under it. The thread must end with
// FreeLibraryAndExitThread on that DLL (DriverModule()). False when no thread could be started.
// With `kept`, the thread's handle is stored there for the caller to wait on and close.
bool StartDriverThread(LPTHREAD_START_ROUTINE procedure, void* parameter, HANDLE* kept = nullptr);
