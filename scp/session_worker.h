// The session worker of a handle: owns the connections to the module, serves the requests the
// host queued, picks up data the module sends unasked and completes every outcome with a notice.
#pragma once

class CScpTask;

// Starts the worker thread for a record whose running flag the caller has just set.
// False (and the running flag cleared) when no thread could be started.
bool StartSessionWorker(CScpTask* task);

// Announces a completion: posts the record's message to its window, if it registered both.
void NotifyHost(CScpTask* task);
