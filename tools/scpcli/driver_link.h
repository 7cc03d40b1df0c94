// The driver DLL as the host uses it: loaded by path, its functions found by name, one interface
// handle, and a hidden message-only window that receives the completion notices. Every notice is
// followed by SCP_receive calls until the data length is 0; the blocks wait here in order.
// Without a window (the way S7 libraries of other makers drive it) no notice is registered and
// each block is collected by one SCP_receive that waits for it.
#pragma once
#include <windows.h>

#include <deque>
#include <string>

#include "runtime/core/msg_node.h"
#include "tools/scpcli/language.h"

namespace scpcli {

class DriverLink {
 public:
  // Its errors are in `lang`.
  explicit DriverLink(Lang lang = Lang::kEn) : lang_(lang) {}
  ~DriverLink();
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  // Loads the driver (a full path, or a bare name from the system directory only; UTF-8) and finds
  // every function used.
  bool Load(const std::string& path, std::string* error);
  HMODULE module() const { return dll_; }
  enum class Notices { kWindow, kNone };
  // SCP_open of the logical device (UTF-8; the driver gets it in the ANSI code page), then, with kWindow,
  // SetSinecHWndMsg with the notice window.
  bool Open(const std::string& device, Notices notices, std::string* error);
  void Send(const CMsgNode& request);
  // SCP_close; a second call does nothing.
  void Close();

  struct Next {
    enum class What {
      kBlock,        // `block` holds the next answer
      kTimeout,      // nothing came in time
      kDriverError,  // SCP_receive gave nothing and failed: `error_number`
    };
    What what = What::kTimeout;
    CMsgNode block;
    unsigned error_number = 0;
  };
  // The next answer within timeout_ms: waiting for notices (and handling the window's messages),
  // or, without a window, in SCP_receive itself.
  Next Receive(int timeout_ms);
  // Lets ms pass while handling the window's messages, so that the driver's threads never wait
  // on a notice sent to this thread; notices are kept for the next Receive.
  void Pause(int ms);

 private:
  using OpenFn = int(__stdcall*)(const char*);
  using CloseFn = int(__stdcall*)(int);
  using SendFn = int(__stdcall*)(int, unsigned short, char*);
  using ReceiveFn = int(__stdcall*)(int, unsigned short, unsigned short*, unsigned short, char*);
  using ErrnoFn = int(__stdcall*)(void);
  using RegisterFn = int(__stdcall*)(int, HWND, unsigned int);

  // Handles messages until a notice came (true) or the deadline passed (false).
  bool WaitNotice(ULONGLONG deadline);
  void PumpUntil(ULONGLONG deadline, bool stop_on_notice);
  // SCP_receive until the data length is 0. False when it gave nothing and failed.
  bool Drain(unsigned* error_number);
  Next ReceiveWaiting(int timeout_ms);

  Lang lang_;
  HMODULE dll_ = nullptr;
  OpenFn open_ = nullptr;
  CloseFn close_ = nullptr;
  SendFn send_ = nullptr;
  ReceiveFn receive_ = nullptr;
  ErrnoFn errno_ = nullptr;
  RegisterFn register_ = nullptr;
  Notices notices_ = Notices::kWindow;
  HWND window_ = nullptr;
  int handle_ = -1;
  std::deque<CMsgNode> received_;
};

}  // namespace scpcli
