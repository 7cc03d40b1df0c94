// Who may read the debug trace. The trace carries every request block the host sends, PLC
// passwords among them, so the driver writes it only into a pipe whose server process runs as the
// host's own user or as an administrator. The edge gathers what Windows says about the server;
// the decision is here.
#pragma once
#include <string_view>

struct TracePipeServer {
  bool pid_known = false;     // the pipe named its server's process (id not 0)
  bool token_read = false;    // that process's token could be opened and its user read
  std::string_view user_sid;  // the server's user as SID text, "S-1-5-21-..."
  bool is_admin = false;      // the token counts as BUILTIN\Administrators (enabled, not deny-only)
};

// True when the trace may be written to this server. Anything the edge could not find out counts
// against the server: an unknown process, an unreadable token, SID text that is not well formed
// (empty included) on either side.
bool TracePipeServerTrusted(const TracePipeServer& server, std::string_view host_user_sid);

// "S-1-" then decimal fields separated by single dashes, the way Windows writes a SID as text
// ("s-1-" is accepted too).
bool IsSidText(std::string_view text);
