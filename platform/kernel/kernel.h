// Kernel services for the system's own code: whole-disk devices, device-control
// requests for geometry and layout, synchronous reads, overlapped writes with
// completion events, and process-local named events.
//
// The calls keep the names, argument orders and result conventions that the
// rest of the program is written against; underneath they run on Linux:
// block devices or disk-image files resolved through the drive table
// (drive_table.h), libblkid for partition tables and io_uring for writes.
//
// What the Linux side adds to the calls' usual contracts:
// - Share modes are not enforced. Instead, the first write into a partition
//   of a block-device disk opens that partition exclusively and keeps it so
//   until the handle closes; a partition that is mounted, active swap or held
//   by another driver refuses the write with ERROR_ACCESS_DENIED. On an
//   image file the bytes written are locked against other writers the same
//   way, in the image itself and, for a loop device, in its backing file.
// - The same bytes reached another way count too: every loop device over an
//   image file (found by the file's device and inode, whatever path it was
//   set up with), and its partitions, are held or refused like the image's
//   own partitions; they are looked for again before a flush, so one set up
//   while a dump ran ends that dump instead of letting it count.
// - A drive is checked against what discovery saw (the file or disk behind
//   its path, its size and its partitions' places): a transfer into what
//   changed since fails with ERROR_MEDIA_CHANGED.
// - A write past the end of the device (for an image file, its size when it
//   was opened, or less if it was cut shorter since) fails with
//   ERROR_DISK_FULL and writes nothing.
// - Reads of a block device, and of any unbuffered handle, are direct, so
//   they see the medium rather than a cache that a partition node's writes
//   leave stale; any buffer, offset and length is accepted.
// - One overlapped write may be in flight per handle; a second one fails with
//   ERROR_BUSY, unless the handle was given a greater depth
//   (IOCTL_PELMO_SET_TRANSFER_DEPTH): then that many transfers, its reads
//   with a record and an event among them, which then go to the ring too.
//   Their ends are noticed whenever events are waited for or
//   GetOverlappedResult is asked, which then signals the record's event.
// - CloseHandle of a device waits for a write in flight, flushes what was
//   written to the medium and drops the cached pages of the partitions it
//   wrote, so that their own device nodes show the new bytes.
// - Event names are local to the process.
// - Every refusal and failed transfer also writes its reason to standard
//   error as one line (report.h).
#pragma once

#include "platform/kernel/types.h"

// ---- The calls ------------------------------------------------------------------
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL CancelIo(HANDLE hFile);
// Writes everything written through the handle to the medium (fdatasync).
BOOL FlushFileBuffers(HANDLE hFile);
BOOL CloseHandle(HANDLE hObject);

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
