// What a run without windows shows of a batch, in place of the progress
// window: the application calls it as the pump takes, advances and finishes
// each dump. The batch itself runs as it does under the window.
#pragma once

#include "dump/dump_job.h"

class CBatchView {
  public:
    // The pump took the job from the queue and is about to open it.
    virtual void DumpStarting(const CDumpJob& job) = 0;
    // A write of the job finished; its figures include that write.
    virtual void DumpProgress(const CDumpJob& job) = 0;
    // The job ended for the reason and is closed (no write in flight, the
    // destination flushed), not yet deleted.
    virtual void DumpFinished(const CDumpJob& job, DumpStatus reason) = 0;

  protected:
    ~CBatchView() = default;
};
