#include "runtime/trace.h"

#include <sddl.h>

#include <string>

#include "runtime/build_traits.h"
#include "runtime/core/trace_lines.h"
#include "runtime/core/trace_peer.h"

namespace {

HANDLE g_channel = INVALID_HANDLE_VALUE;

// The user of a token as SID text (LocalFree it), or null. No C++ heap: this runs in DllMain.
char* TokenUserSidText(HANDLE token) {
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } info;
  DWORD size = 0;
  char* text = nullptr;
  if (!GetTokenInformation(token, TokenUser, &info, sizeof info, &size) ||
      !ConvertSidToStringSidA(info.user.User.Sid, &text))
    return nullptr;
  return text;
}

// Whether the token counts as BUILTIN\Administrators: enabled in it, not a deny-only group of an
// administrator's filtered token.
bool TokenIsAdministrator(HANDLE token) {
  HANDLE identification = nullptr;
  if (!DuplicateToken(token, SecurityIdentification, &identification)) return false;
  union {
    SID sid;
    BYTE bytes[SECURITY_MAX_SID_SIZE];
  } administrators;
  DWORD size = sizeof administrators;
  BOOL member = FALSE;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, &administrators, &size) &&
      !CheckTokenMembership(identification, &administrators, &member))
    member = FALSE;
  CloseHandle(identification);
  return member != FALSE;
}

// Whether the process at the other end of the pipe may read the trace. Windows grants a caller of
// another user neither that process's token nor, usually, an administrator's elevated one: such
// servers come out as unreadable and are refused.
bool PipeServerTrusted(HANDLE pipe) {
  TracePipeServer server;
  ULONG pid = 0;
  server.pid_known = GetNamedPipeServerProcessId(pipe, &pid) && pid != 0;
  char* server_sid = nullptr;
  if (server.pid_known) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    HANDLE token = nullptr;
    if (process != nullptr && OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
      server_sid = TokenUserSidText(token);
      server.token_read = server_sid != nullptr;
      if (server.token_read) server.user_sid = server_sid;
      server.is_admin = TokenIsAdministrator(token);
      CloseHandle(token);
    }
    if (process != nullptr) CloseHandle(process);
  }
  char* host_sid = nullptr;
  HANDLE own_token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own_token)) {
    host_sid = TokenUserSidText(own_token);
    CloseHandle(own_token);
  }
  const bool trusted = TracePipeServerTrusted(server, host_sid != nullptr ? host_sid : "");
  if (server_sid != nullptr) LocalFree(server_sid);
  if (host_sid != nullptr) LocalFree(host_sid);
  return trusted;
}

// Formats only when the channel is open; the line and its NUL go out in one write.
template <typename Format>
void Write(Format format) {
  if (g_channel == INVALID_HANDLE_VALUE) return;
  const std::string line = format();
  DWORD written = 0;
  WriteFile(g_channel, line.c_str(), static_cast<DWORD>(line.size()) + 1, &written, nullptr);
}

uint64_t WindowBits(HWND window) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)); }

}  // namespace

void TraceChannelOpen() {
  if (!traits::kHasTrace || g_channel != INVALID_HANDLE_VALUE) return;
  static const char kPipe[] = "\\\\.\\pipe\\Talvo_DEBUG";
  if (!WaitNamedPipeA(kPipe, 2000)) return;
  // FILE_READ_ATTRIBUTES lets the pipe name its server; SECURITY_IDENTIFICATION keeps that server
  // from acting as the host's user, whoever it turns out to be.
  const HANDLE pipe =
      CreateFileA(kPipe, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;
  // Nothing is written before the server is known: the first line may already carry a block.
  if (!PipeServerTrusted(pipe)) {
    CloseHandle(pipe);
    return;
  }
  g_channel = pipe;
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
