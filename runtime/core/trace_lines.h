// Text of every line of the debug trace, and the reader's side: splitting a byte stream into lines.
// The writer sends each text followed by one NUL byte; the texts themselves contain no NUL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Room of each event's line buffer, NUL included. A text never grows past room - 1 characters.
inline constexpr size_t kTraceShortLine = 80;    // SCP_open, SCP_close, SCP_get_errno, ExitInstance
inline constexpr size_t kTraceMediumLine = 256;  // SCP_openW, SetSinecHWnd(Msg), "Receive data not ready."
inline constexpr size_t kTraceDumpLine = 4096;   // the send and receive block dumps

// "SCP_open: %s". `name` is the NUL-terminated name the host passed (nullptr prints "(null)");
// at most the characters that fit are read, a longer name is cut to fill the line.
std::string TraceOpenLine(const char* name);
// "SCP_openW: %s", with the wide name already converted to the ANSI code page by the caller.
std::string TraceOpenWLine(const char* ansi_name);
// "SetSinecHWndMsg: handle=%d, hwnd=%d, msg_id= %d"; the window prints as its low 32 bits, signed.
std::string TraceSetHWndMsgLine(int handle, uint64_t hwnd, uint32_t msg_id);
// "SetSinecHWnd: handle=%d, hwnd=%d".
std::string TraceSetHWndLine(int handle, uint64_t hwnd);
// "SCP_close: handle=%d".
std::string TraceCloseLine(int handle);
std::string TraceGetErrnoLine();         // "SCP_get_errno"
std::string TraceReceiveNotReadyLine();  // "Receive data not ready."
std::string TraceExitInstanceLine();     // "ExitInstance"

// Block dumps. `block` points at `block_size` readable bytes (nullptr with 0 is allowed); nothing
// outside them is read. The printed length decides which bytes count as the block's: a byte at or
// beyond it, or beyond `block_size`, reads as zero. User data prints from offset 80 up to the
// printed length, at most to offset 600.
//
// "Scp_send,Handle=%d,Length=%d,rb_Data= " + fields + user data; `length` is SCP_send's argument.
std::string TraceSendDump(int handle, uint16_t length, const uint8_t* block, size_t block_size);
// "Scp_receive,Handle=%d,Timeout=%d,Data_len=%d,Length=%d,rb_Data= " + fields + user data;
// `data_len` is the count delivered to the caller (and the printed length of the block),
// `buffer_length` the caller's buffer-size argument.
std::string TraceReceiveDump(int handle, uint16_t timeout, uint16_t data_len, uint16_t buffer_length,
                             const uint8_t* block, size_t block_size);

// Reassembles lines from a pipe's byte stream, whatever the pieces the reads return.
class TraceLineSplitter {
 public:
  // A run this long without a NUL is handed out as a line of its own, so memory stays bounded.
  static constexpr size_t kMaxPending = size_t{64} * 1024;

  // Appends `count` bytes; returns every line they complete, in order, without its NUL.
  std::vector<std::string> Feed(const void* bytes, size_t count);
  // Bytes of a line whose NUL has not arrived yet (what is left when the writer goes away).
  const std::string& Pending() const { return pending_; }
  // Hands out the pending bytes and forgets them.
  std::string TakePending();

 private:
  std::string pending_;
};
