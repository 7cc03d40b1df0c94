// The session worker of a handle: owns the connections to the module, serves the requests the
// host queued, picks up data the module sends unasked and completes every outcome with a notice.
#pragma once

class CScpTask;

// Starts the worker thread for a record whose running flag the caller has just set.
// False (and the running flag cleared) when no thread could be started.
bool StartSessionWorker(CScpTask* task);
// A session whose worker could not start (no thread or no memory for it): its open confirmation
// is answered as one for which no connection was free (number 0) and announced; errno tells why.
// The host's next open request tries again.
void RefuseSession(CScpTask& task);
