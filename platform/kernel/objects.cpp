// The object table of the kernel layer: handles registered, found and
// retired, the calling thread's last error and the error codes and statuses
// that errno values and write results become, and CloseHandle.

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/internal.h"
#include "platform/kernel/kernel.h"

namespace pelmo_kernel {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// Closed objects are freed only after this many later closes, so that a
// stale handle does not at once alias a new object at the same address.
constexpr size_t kRetiredKept = 64;
std::deque<std::unique_ptr<Object>> g_retired PELMO_KERNEL_REGISTRY;

// The error statuses of OVERLAPPED::Internal that stand for an error code of
// their own; any other code is kept in the low bits of kOtherErrorStatus.
struct StatusCode {
    ULONG_PTR status;
    DWORD error;
};
const StatusCode kStatusCodes[] = {
    {0xC0000120u, ERROR_OPERATION_ABORTED},  // cancelled
    {0xC0000185u, ERROR_IO_DEVICE},          // device error
    {0xC000007Fu, ERROR_DISK_FULL},         {0xC0000022u, ERROR_ACCESS_DENIED},
    {0xC000000Du, ERROR_INVALID_PARAMETER},
};
constexpr ULONG_PTR kOtherErrorStatus = 0xE0000000u;  // | the error code

}  // namespace

std::mutex g_mutex PELMO_KERNEL_REGISTRY;
std::condition_variable g_changed PELMO_KERNEL_REGISTRY;
std::unordered_map<uintptr_t, Object*> g_objects PELMO_KERNEL_REGISTRY;

void Retire(Object* obj) {
    g_retired.emplace_back(obj);
    if (g_retired.size() > kRetiredKept) g_retired.pop_front();
}

HANDLE Register(Object* obj) {
    g_objects[reinterpret_cast<uintptr_t>(obj)] = obj;
    return obj;
}

Object* Find(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    auto it = g_objects.find(reinterpret_cast<uintptr_t>(h));
    return it == g_objects.end() ? nullptr : it->second;
}

FileObject* FindFile(HANDLE h) {
    Object* obj = Find(h);
    return obj && obj->kind == Kind::File ? static_cast<FileObject*>(obj) : nullptr;
}

EventObject* FindEvent(HANDLE h) {
    Object* obj = Find(h);
    return obj && obj->kind == Kind::Event ? static_cast<EventObject*>(obj) : nullptr;
}

DWORD ErrorFromErrno(int err, Op op) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM:
            return op == Op::Open ? ERROR_FILE_NOT_FOUND : ERROR_DEVICE_NOT_CONNECTED;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBUSY:
            return op == Op::Open ? ERROR_SHARING_VIOLATION : ERROR_BUSY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ECANCELED:
        case EINTR:  // a cancelled write interrupted while under way
            return ERROR_OPERATION_ABORTED;
        default:  // EIO and the rest
            return op == Op::Read    ? ERROR_READ_FAULT
                   : op == Op::Write ? ERROR_WRITE_FAULT
                                     : ERROR_IO_DEVICE;
    }
}

ULONG_PTR StatusFromError(DWORD error) {
    if (error == ERROR_SUCCESS) return 0;
    for (const StatusCode& s : kStatusCodes)
        if (s.error == error) return s.status;
    return kOtherErrorStatus | (error & 0xFFFFu);
}

DWORD ErrorFromStatus(ULONG_PTR status) {
    if (status == 0) return ERROR_SUCCESS;
    for (const StatusCode& s : kStatusCodes)
        if (s.status == status) return s.error;
    if ((status & 0xFFFF0000u) == kOtherErrorStatus) return static_cast<DWORD>(status & 0xFFFFu);
    return ERROR_IO_DEVICE;
}

// A label for reasons: "Drive1 (/tmp/disk.img)".
std::string Label(const FileObject* f) {
    return "Drive" + std::to_string(f->drive) + " (" + f->path + ")";
}

}  // namespace pelmo_kernel

using pelmo_kernel::CloseEventObject;
using pelmo_kernel::CloseFile;
using pelmo_kernel::EventObject;
using pelmo_kernel::Fail;
using pelmo_kernel::FileObject;
using pelmo_kernel::Find;
using pelmo_kernel::g_mutex;
using pelmo_kernel::g_objects;
using pelmo_kernel::Kind;
using pelmo_kernel::Object;
using pelmo_kernel::t_lastError;

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

BOOL CloseHandle(HANDLE hObject) {
    std::unique_lock<std::mutex> lock(g_mutex);
    Object* obj = Find(hObject);
    if (!obj) return Fail(ERROR_INVALID_HANDLE, FALSE);
    g_objects.erase(reinterpret_cast<uintptr_t>(obj));
    if (obj->kind == Kind::Event) {
        CloseEventObject(static_cast<EventObject*>(obj));
        return TRUE;
    }
    return CloseFile(lock, static_cast<FileObject*>(obj));
}
