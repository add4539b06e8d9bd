// What the kernel layer's files share: the objects behind handles, the
// registry of live handles and the one mutex that serialises the calls, and
// the steps one file's calls take through another's.
//
// Every handle is a pointer to an object of this layer, valid only while it
// is in the registry. One mutex serialises the calls; only waits (for a
// write in flight or for an event) let go of it while they sleep. What
// here touches the registry or a registered object expects the caller to
// hold it.
#pragma once

#include <liburing.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_identity.h"
#include "platform/kernel/fault_device.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/layout.h"
#include "platform/kernel/wake.h"

namespace pelmo_kernel {

// ---- Objects ----------------------------------------------------------------

enum class Kind { File, Event };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

struct EventState {
    bool manual = false;
    bool signalled = false;
    std::string name;  // empty: unnamed
    int handles = 0;
};

struct EventObject : Object {
    EventObject() : Object(Kind::Event) {}
    std::shared_ptr<EventState> state;
};

// An overlapped transfer of a device handle: a write, or a read of a handle
// that may have several transfers in flight (FileObject::depth).
enum class WriteState {
    None,       // nothing in flight
    Held,       // a fault holds it back; not yet handed to the ring
    Submitted,  // in the ring
};

struct InFlight {
    WriteState state = WriteState::None;
    OVERLAPPED* ov = nullptr;
    std::shared_ptr<EventState> event;  // kept even if its handle is closed
    const void* buffer = nullptr;       // a read's destination too
    uint32_t length = 0;
    uint64_t offset = 0;
    bool read = false;
    bool failCompletion = false;
    uint64_t tag = 0;
};

// A partition of a block-device disk as sysfs describes it, in bytes.
struct PartitionRange {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string name;  // "sda1", "loop0p5"
    dev_t devno = 0;
    int claimFd = -1;     // exclusive open held while this handle writes into it
    bool locked = false;  // disk images: the range is write-locked by this handle
};

// A device that reaches some of the same bytes as a handle by another way
// (a loop device over the same image file, or its partition), and the
// exclusive open that holds it while the handle writes there.
struct AliasClaim {
    platform::BlockNode node;  // in the handle's bytes
    int claimFd = -1;
    bool held = false;  // claimed, or (check-only) found unused
};

struct FileObject : Object {
    FileObject() : Object(Kind::File) {}
    int fd = -1;
    std::string path;
    bool block = false;
    bool canRead = false;
    bool canWrite = false;
    bool overlapped = false;
    bool unbuffered = false;  // writes must be whole, aligned sectors
    uint64_t size = 0;
    uint32_t sectorSize = 512;
    bool sectorSizeGuessed = false;  // an image whose table reads in either size
    int64_t position = 0;
    std::shared_ptr<platform::FaultPlan> faults;
    std::string sysName;   // block devices: the entry in /sys/class/block
    std::string diskName;  // the whole disk it belongs to
    bool isPartition = false;
    bool written = false;
    bool unflushed = false;  // written since the last flush
    bool partitionsLoaded = false;
    std::vector<PartitionRange> partitions;  // or the device itself, see LoadPartitions
    unsigned drive = 0;                      // the drive number it was opened as
    dev_t fileDev = 0;                       // image files: st_dev and st_ino
    ino_t fileIno = 0;
    // Where the device's bytes finally lie (an image file beneath its loop
    // devices, or a disk), for finding the other devices over them.
    bool placed = false;
    platform::Placement place;
    int backingFd = -1;          // the image file beneath a loop device, for write locks
    bool aliasesLoaded = false;  // other devices that reach the same bytes
    std::vector<AliasClaim> aliases;
    bool completing = false;      // the checks of the flush that completes a dump are under way
    bool writersChecked = false;  // other writers were looked for before the first write
    // Devices set up over the dump's bytes while it writes: from the first
    // write on, the kernel's device notices are watched (a poll of their
    // socket armed on the ring along with a write), or /proc/partitions is
    // looked at every few milliseconds where they do not reach.
    bool watching = false;
    uint64_t guardStart = UINT64_MAX;  // the dump's bytes: the partitions its first write falls in
    uint64_t guardEnd = 0;
    uint64_t noticeCount = 0;  // the notices about block devices seen at the last look
    bool noticeArmed = false;  // a poll of the notice socket is armed on the ring
    bool noticeFired = false;  // that poll reported since the last look
    bool noticePollFailed = false;
    uint64_t partitionDigest = 0;  // the light look: /proc/partitions at the last look
    std::chrono::steady_clock::time_point lastLook;
    uint64_t writtenStart = UINT64_MAX;  // the bytes written so far lie within
    uint64_t writtenEnd = 0;
    bool ringReady = false;
    bool ringUnavailable = false;
    io_uring ring;
    uint64_t nextTag = 1;
    // The overlapped transfers in flight, at most `depth` of them: one write
    // unless the handle's owner asked for more (IOCTL_PELMO_SET_TRANSFER_DEPTH),
    // and then reads through the ring too.
    uint32_t depth = 1;
    std::vector<InFlight> transfers;
    uint64_t transfersEnded = 0;  // how many transfers have ended so far
    // The polls that a message loop waiting on the ring keeps armed there
    // (WaitOnRing), and what they reported since it last looked.
    int watchedFd = -1;                 // the descriptor the armed watch poll is on
    bool wakeArmed = false;             // a poll of the wake descriptor is armed
    bool watchFired = false;            // the watched descriptor became readable
    bool wakeFired = false;             // the wake descriptor became readable
    bool ringPollsFailed = false;       // polls or waits on this ring failed: not waited on
    int ringWaiters = 0;                // threads inside a wait on the ring, without the mutex
    platform::HandleIdentity identity;  // what of the listed disk no longer matches
    // Reads go through a descriptor of their own, opened for direct I/O, so
    // that they see what is on the medium and not pages the whole disk's
    // cache kept from before a rewrite through a partition's own node.
    int readFd = -1;                 // -1: reads go through fd (buffered image files)
    int readRefusal = 0;             // the errno when direct I/O was refused
    bool refusalSaid = false;        // the refusal was reported for this handle
    uint32_t readMemAlign = 512;     // direct reads: buffer address alignment
    uint32_t readOffsetAlign = 512;  // direct reads: offset and length alignment
    std::vector<uint8_t> bounce;     // for requests that are not so aligned
};

// ---- The registry -----------------------------------------------------------

// The registry is built before, and destroyed after, every static object of
// default priority in the program (init_priority), so that the destructor of
// a static object that still holds handles, such as the application object,
// finds it alive and closes them. Every static of this layer that a handle's
// life reaches carries it.
#define PELMO_KERNEL_REGISTRY __attribute__((init_priority(101)))
extern std::mutex g_mutex;
extern std::condition_variable g_changed;  // an event was set or a write ended
extern std::unordered_map<uintptr_t, Object*> g_objects;

HANDLE Register(Object* obj);
Object* Find(HANDLE h);
FileObject* FindFile(HANDLE h);
EventObject* FindEvent(HANDLE h);
// Takes a closed object out of use; it is freed some closes later.
void Retire(Object* obj);

// Sets the calling thread's last error and gives back the failure result.
template <typename T>
T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

// ---- Error codes ------------------------------------------------------------

enum class Op { Open, Read, Write };

DWORD ErrorFromErrno(int err, Op op);
// OVERLAPPED::Internal holds a status: 0 for success, STATUS_PENDING while in
// flight, otherwise an error status that maps back to the error code.
ULONG_PTR StatusFromError(DWORD error);
DWORD ErrorFromStatus(ULONG_PTR status);

// A label for reasons: "Drive1 (/tmp/disk.img)".
std::string Label(const FileObject* f);
// Where a byte of the handle lies, for reasons: "byte 4096 of the partition
// (byte 1052672 of Drive1)", or "byte 512 of Drive1" outside every partition
// of the disk.
std::string PositionText(FileObject* f, uint64_t offset);

// ---- Claims and guards before writes ----------------------------------------

// The checks every write passes before anything is written; claims and
// locks what it will write for the life of the handle.
DWORD CheckWrite(FileObject* f, uint64_t offset, const void* buffer, uint32_t length);
// ERROR_DISK_FULL when an image file is shorter now than `end`.
DWORD CheckImageSize(FileObject* f, uint64_t offset, uint64_t end);
// Looks again for other devices over the bytes written so far.
DWORD RecheckAliases(FileObject* f);
// ERROR_ACCESS_DENIED when another process has the bytes [start, end) of the
// handle open for writing, through any device or file that reaches them,
// or holds a lock on them.
DWORD CheckOtherWriters(FileObject* f, uint64_t start, uint64_t end);

// Refuses a write (or, while the checks of a completing flush run, the
// completion) with `why` as the reason line; ERROR_ACCESS_DENIED.
DWORD RefuseWrite(FileObject* f, uint64_t offset, const std::string& why);
// ERROR_MEDIA_CHANGED, refusing the write at `offset`, when the partition
// table read again from the medium, or on a block device the kernel's
// partitions, no longer hold the bytes written so far and [offset, end)
// where they lay when the drive was listed (for the kernel's: at the
// handle's first write): the partition they lie in moved, shrank or went
// away, or another partition now lies over it.
DWORD CheckTableUnchanged(FileObject* f, uint64_t offset, uint64_t end);
// ERROR_FILE_NOT_FOUND when the handle's path no longer names the file or
// device the handle has open: an image deleted, or another put in its place.
DWORD CheckPathUnchanged(FileObject* f);
// What a flush that completes a dump checks before the dump counts: the
// image's size, its path, its partition table, the devices over the bytes
// written and other programs writing them. ERROR_SUCCESS, or the error of
// the first that fails, its reason reported.
DWORD CheckCompletion(FileObject* f);

// ---- Synchronous transfers --------------------------------------------------

// Opens the descriptor that reads of the handle go through.
void OpenDirectReads(FileObject* f);
// Reads as the handle reads (direct where it can), without its planned
// faults. Returns the errno that stopped it; *done counts what arrived.
int ReadUnplanned(FileObject* f, void* buffer, uint32_t length, uint64_t offset, uint32_t* done);
// Whether a read may go to the ring as it is: direct, and aligned as the
// handle's direct reads must be.
bool ReadFitsRing(const FileObject* f, const void* buffer, uint32_t length, uint64_t offset);
// Writes until the request is met or an error occurs; *done counts the
// bytes written either way.
DWORD WriteAt(int fd, const void* buffer, uint32_t length, uint64_t offset, uint32_t* done);
// Where a transfer starts: a record's offset, else the handle's position.
uint64_t TransferOffset(const FileObject* f, const OVERLAPPED* ov);

// ---- Overlapped transfers ---------------------------------------------------

// Whether the handle has an overlapped transfer in flight.
inline bool InFlightAny(const FileObject* f) {
    return !f->transfers.empty();
}
// A read handed to the handle's ring (the handle has a depth above one and
// the read fits the ring): ERROR_IO_PENDING while it is in flight, else
// done, its result in the record and its event signalled.
BOOL StartRead(FileObject* f, void* buffer, uint32_t length, uint64_t offset, OVERLAPPED* ov,
               const std::shared_ptr<EventState>& event, LPDWORD read);
// Readies the record of a transfer: its event, cleared as the transfer
// begins, and its status pending. ERROR_INVALID_HANDLE when its event is
// not an event handle, ERROR_BUSY when the handle has as many transfers in
// flight as it may.
DWORD BeginRecord(const FileObject* f, OVERLAPPED* ov, std::shared_ptr<EventState>* event);
// What the transfer counters (transfer_counts.h) keep; updated under the mutex.
void CountReadIssued(uint32_t length);

// Collects the finished writes of every handle without blocking.
void ReapAll();
// Ends a file object taken out of the registry: waits for its write in
// flight with the mutex let go, flushes what it wrote and frees it.
BOOL CloseFile(std::unique_lock<std::mutex>& lock, FileObject* f);
// Waits for the message loop (platform::WaitForWake) on the ring of the one
// handle with a write in flight, if there is exactly one and its ring can
// be waited on; false, at once, otherwise.
bool WaitOnRing(std::unique_lock<std::mutex>& lock, int watchFd, std::chrono::nanoseconds timeout,
                platform::WakeCause* cause);

// ---- Devices ----------------------------------------------------------------

// Reads the device's partition table in `sectorSize`-byte sectors.
DWORD ReadLayout(const FileObject* f, uint32_t sectorSize, platform::DiskLayout* layout);

// ---- Events -----------------------------------------------------------------

// The wake descriptor (KernelWakeFd); -1 when none could be made.
int WakeFd();
// Makes the wake descriptor readable: an event was set.
void Wake();
// Reads what the wake descriptor has counted.
void DrainWake();
// What the wake descriptor stands for, besides an event set. Every
// completion on a ring makes it readable, also those of the polls armed
// there, so a readable descriptor alone does not say that anything the pump
// could act on happened. A write that ended (FinishWrite) is noted here; so
// is a poll of the device notices that reported (Reap). The waits take
// them to tell the loop what woke it (platform::WakeCause).
void NoteWriteEnded();
void NoteDeviceNotice();
// Whether an event was set or a write ended since the last take; clears it.
bool TakeWakeDue();
// Whether a poll of the device notices reported since the last take; clears it.
bool TakeDeviceNotice();
// Signals the event and wakes whatever waits for one.
void Signal(const std::shared_ptr<EventState>& ev);
// Ends an event object taken out of the registry.
void CloseEventObject(EventObject* e);

}  // namespace pelmo_kernel
