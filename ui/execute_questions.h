// The questions asked before a batch of dumps runs, the same wherever it is
// started from: the main window's Execute, or the dump command of a run on
// the terminal.
#pragma once

#include "ui/queue_host.h"

// Asks whether to execute the queued dumps and then, when a queued source
// is in use read-write, whether to execute them anyway. True when every
// question asked was answered Yes.
bool ConfirmExecute(const CQueueHost& host);

// The second question alone: true when no queued source is in use
// read-write, or the user goes ahead all the same.
bool ConfirmSourcesInUse(const CQueueHost& host);
