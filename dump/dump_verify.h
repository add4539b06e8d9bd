// Verification of a finished dump: the destination partition read back from
// the medium and compared with the source partition, byte for byte over the
// length the dump copied.
#pragma once

#include <functional>

#include "dump/dump_job.h"

struct VerifyResult {
    enum Kind {
        Same,        // every byte of the destination is the source's
        Differs,     // the first difference is at `at`
        ReadFailed,  // a device could not be opened or read, or the two partitions
                     // share bytes (or may); the reason is reported
        Stopped,     // `stop` said so before the end
    } kind = Same;
    LONGLONG at = 0;  // for Differs: the byte of the partition, from its start
    BYTE source = 0;  // for Differs: the two bytes there
    BYTE destination = 0;
};

// Reads both partitions of the job afresh, with direct reads (past every
// page cache, so the destination's bytes come from its medium), in large
// pieces, several of each drive in flight at once, and compares them as
// they arrive over the job's length. `stop`, asked between
// pieces, ends the comparison early when it returns true. A difference or
// a failed read is reported on standard error with where it lies.
VerifyResult VerifyDump(const CDumpJob& job, const std::function<bool()>& stop);
