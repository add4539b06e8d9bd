// Keeps the machine awake while a batch of dumps runs. A suspend or an idle
// action in the middle of a dump would leave the destination partly
// written, so the batch holds a logind inhibitor lock ("sleep:idle", mode
// "block") over the system bus from Execute until the batch ends or is
// cancelled. The lock is a file descriptor: it also goes when the process
// dies. Without logind (containers, test machines) the batch runs all the
// same and one line on standard error says so.
#pragma once

#include <string>

#include "disk/owned_list.h"
#include "dump/dump_job.h"

// Takes the lock for the batch about to run `queue`, naming its dumps as
// the reason; does nothing for an empty queue or while a lock is held.
void HoldSleepInhibitor(const COwnedList<CDumpJob>& queue);

// Gives the lock back; does nothing when none is held.
void ReleaseSleepInhibitor();

// True while the lock is held.
bool SleepInhibitorHeld();

// The reason given to logind: "Dumping Drive0 partition 1 onto Drive1
// partition 1", and for several dumps "Dumping 3 partitions: ..." naming the
// first few.
std::string DescribeBatch(const COwnedList<CDumpJob>& queue);
