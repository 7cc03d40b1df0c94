#include "runtime/core/trace_peer.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Equal SIDs as Windows writes them: the same fields, the leading letter in either case.
bool SameSid(std::string_view a, std::string_view b) {
  return a.size() == b.size() && a.substr(1) == b.substr(1);
}

}  // namespace

bool IsSidText(std::string_view text) {
  if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") return false;
  // After "S-1-": at least one field; no empty field, no dash at the end.
  bool field_has_digit = false;
  for (const char c : text.substr(4)) {
    if (IsDigit(c)) {
      field_has_digit = true;
    } else if (c == '-' && field_has_digit) {
      field_has_digit = false;
    } else {
      return false;
    }
  }
  return field_has_digit;
}

bool TracePipeServerTrusted(const TracePipeServer& server, std::string_view host_user_sid) {
  if (!server.pid_known || !server.token_read) return false;
  if (server.is_admin) return true;
  return IsSidText(server.user_sid) && IsSidText(host_user_sid) && SameSid(server.user_sid, host_user_sid);
}
