// Completion notices: the registered window message that tells the host a block is ready, posted
// by the session worker for its completions and by a short thread for the answers SCP_send
// produced itself.
#pragma once

class CScpTask;

// Posts the record's message to its window, if it registered both. A window whose queue refuses
// the post (Windows caps a thread's posted messages) owes the notice: false then, and the notice
// is posted by a later try (PostOwedNotices, or the next notice of the handle, which posts the
// owed ones first). A window that no longer exists takes no notice and owes none.
bool NotifyHost(CScpTask* task);
// Posts the owed notices while the window's queue takes them; true when none is owed any more.
bool PostOwedNotices(CScpTask* task);
// Announces an answer SCP_send queued in the local answer list. Without a thread to spare the
// notice is posted from the calling thread.
void StartCompletionThread(CScpTask* task);
