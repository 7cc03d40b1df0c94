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

// What the subsystems above the runtime must do when a host unloads the driver while it lives on,
// before the start-up's work is undone: the SCP interface ends its waiting receives there. One
// action; set during static initialisation.
void AtUnload(void (*action)()) noexcept;
