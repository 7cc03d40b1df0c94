/*
 * Tests which trace pipe servers are trusted with the trace. A server passes only when its process
 * and token were both read and either its SID text names the same account as the host's or it is
 * an administrator. IsSidText decides what counts as a SID text: S or s, revision 1, then
 * dash-separated decimal parts.
 */
#include "runtime/core/trace_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr char kHost[] = "S-1-5-21-1004336348-1177238915-682003330-1000";
// Same as kHost except for the last part, so only an exact whole-text comparison tells them apart.
constexpr char kOther[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

TEST(TracePeer, OnlyTheHostsUserOrAnAdministratorGetsTheTrace) {
  struct Case {
    const char* what;
    TracePipeServer server;
    std::string host;
    bool trusted;
  };
  // Going by the labels, a server's fields are: process known, token readable, SID text,
  // administrator. Neither an equal SID nor an administrator claim helps once the process or token
  // is unknown. Equal texts that are empty or not valid SIDs, like "nobody" or "S-1-5-", are
  // refused. A SID that merely starts or ends like the host's is refused.
  const std::vector<Case> cases = {
      {"same user", {true, true, kHost, false}, kHost, true},
      {"same user, SID text in lower case",
       {true, true, "s-1-5-21-1004336348-1177238915-682003330-1000", false},
       kHost,
       true},
      {"another user", {true, true, kOther, false}, kHost, false},
      {"another user whose SID starts like the host's",
       {true, true, "S-1-5-21-1004336348-1177238915-682003330-10001", false},
       kHost,
       false},
      {"the host's SID with a prefix cut off", {true, true, "S-1-5-21-1004336348", false}, kHost, false},
      {"another user, an administrator", {true, true, kOther, true}, kHost, true},
      {"local system (an administrator)", {true, true, "S-1-5-18", true}, kHost, true},
      {"local system, not counted as administrator", {true, true, "S-1-5-18", false}, kHost, false},
      {"server process unknown", {false, false, "", false}, kHost, false},
      {"server process unknown, yet same user and admin claimed", {false, true, kHost, true}, kHost, false},
      {"token unreadable, same SID left over", {true, false, kHost, false}, kHost, false},
      {"token unreadable, admin claimed", {true, false, kOther, true}, kHost, false},
      {"both SIDs empty", {true, true, "", false}, "", false},
      {"host SID unknown", {true, true, kHost, false}, "", false},
      {"server SID unknown", {true, true, "", false}, kHost, false},
      {"both the same text, not a SID", {true, true, "nobody", false}, "nobody", false},
      {"both the same text, a dash at the end", {true, true, "S-1-5-", false}, "S-1-5-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TracePipeServerTrusted(c.server, c.host), c.trusted);
  }
}

TEST(TracePeer, SidText) {
  for (const char* good : {"S-1-5-18", "S-1-1-0", "s-1-5-32-544", kHost, "S-1-0"})
    EXPECT_TRUE(IsSidText(good)) << good;
  // At least one part must follow the revision ("S-1-0" passes, "S-1-" does not). Every part needs
  // digits only, there are no empty parts or other revisions, and no spaces or newline may stand
  // around the text.
  for (const char* bad : {"", "S", "S-1", "S-1-", "S-2-5-18", "S-1--5", "S-1-5--18", "S-1-5-18-", "-1-5-18",
                          "S-1-5-18 ", " S-1-5-18", "S-1-5-x", "T-1-5-18", "S-1-5-18\n"})
    EXPECT_FALSE(IsSidText(bad)) << '"' << bad << '"';
}

}  // namespace
