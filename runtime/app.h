// The driver's application object: start-up at load, shut-down at unload.
#pragma once
#include <windows.h>

class CVelmoraApp {
 public:
  CVelmoraApp() = default;
  virtual ~CVelmoraApp() = default;

  // At load, after static initialisation: sockets, entry-point mutexes, debug trace.
  // FALSE makes the load fail.
  virtual BOOL InitInstance();
  virtual int ExitInstance();
};

// The DLL's own module handle: its resources and dialog templates.
HINSTANCE DriverModule();

// Starts a thread of the driver that holds a reference on the DLL, so that a host that unloads the
// driver early never pulls the code from under it. The thread must end with
// FreeLibraryAndExitThread(DriverModule(), code). False when no thread could be started. With
// `kept`, the thread's handle is stored there for the caller to wait on and close.
bool StartDriverThread(LPTHREAD_START_ROUTINE procedure, void* parameter, HANDLE* kept = nullptr);
