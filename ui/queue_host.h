// What the main window asks of the program that shows it: the inventory it
// lists, the queue it builds, and the two ways out of the window, running
// the queue or leaving. The application object implements it; the window
// knows nothing else of the application.
#pragma once

#include <string>
#include <vector>

#include "disk/disk_record.h"
#include "disk/owned_list.h"
#include "dump/dump_job.h"

class CQueueHost {
  public:
    // Re-Start: empties the queue, then discovers the disks again.
    virtual void RestartInventory() = 0;
    virtual COwnedList<CDiskRecord>* GetInventory() const = 0;
    // The inventory's record with this display name; null when none has it.
    virtual CDiskRecord* FindDiskByName(const char* pszName) const = 0;

    // Queues a dump of the source partition onto the destination partition
    // when it passes its checks; one that fails them has been reported to
    // the user and is not queued.
    virtual void QueueJob(CDiskRecord* pSrcDisk, PARTITION_INFORMATION* pSrcPart,
                          CDiskRecord* pDstDisk, PARTITION_INFORMATION* pDstPart) = 0;
    // Removes the dump queued last.
    virtual void Undo() = 0;
    virtual int GetQueueCount() const = 0;
    virtual COwnedList<CDumpJob>* GetQueue() const = 0;
    // The queued sources that the system is using read-write, one text each.
    virtual std::vector<std::string> FindSourcesInUse() const = 0;

    // Starts the batch; it runs once the main window has closed.
    virtual BOOL Execute() = 0;
    // The user leaves: the program ends once the main window has closed.
    virtual void RequestExit() = 0;

  protected:
    ~CQueueHost() = default;
};
