// Announcing the answers SCP_send produced itself: a short thread posts the handle's notice.
#pragma once

class CScpTask;

void StartCompletionThread(CScpTask* task);
