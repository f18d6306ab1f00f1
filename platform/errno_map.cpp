/*
 * Turns Linux errno values into the socket error codes that the callers compare and log, and keeps
 * the last such code for each thread. The table pairs errno names with BSD numbers, and
 * bsd_error_code() searches it in order.
 */
#include "platform/sock.h"

#include <cerrno>

namespace plat
{

namespace
{

struct errno_name {
    int linux_errno;
    int bsd_number;
};

// Every Linux error that has a BSD name, by that name; the numbers are BSD's.
const errno_name bsd_numbers[] = {
    {EPERM, 1},
    {ENOENT, 2},
    {ESRCH, 3},
    {EINTR, 4},
    {EIO, 5},
    {ENXIO, 6},
    {E2BIG, 7},
    {ENOEXEC, 8},
    {EBADF, 9},
    {ECHILD, 10},
    {EDEADLK, 11},
    {ENOMEM, 12},
    {EACCES, 13},
    {EFAULT, 14},
    {ENOTBLK, 15},
    {EBUSY, 16},
    {EEXIST, 17},
    {EXDEV, 18},
    {ENODEV, 19},
    {ENOTDIR, 20},
    {EISDIR, 21},
    {EINVAL, 22},
    {ENFILE, 23},
    {EMFILE, 24},
    {ENOTTY, 25},
    {ETXTBSY, 26},
    {EFBIG, 27},
    {ENOSPC, 28},
    {ESPIPE, 29},
    {EROFS, 30},
    {EMLINK, 31},
    {EPIPE, 32},
    {EDOM, 33},
    {ERANGE, 34},
    {EAGAIN, 35},
    {EINPROGRESS, 36},
    {EALREADY, 37},
    {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},
    {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43},
    {ESOCKTNOSUPPORT, 44},
    {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},
    {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},
    {ENETUNREACH, 51},
    {ENETRESET, 52},
    {ECONNABORTED, 53},
    {ECONNRESET, 54},
    {ENOBUFS, 55},
    {EISCONN, 56},
    {ENOTCONN, 57},
    {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},
    {ETIMEDOUT, 60},
    {ECONNREFUSED, 61},
    {ELOOP, 62},
    {ENAMETOOLONG, 63},
    {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},
    {EUSERS, 68},
    {EDQUOT, 69},
    {ESTALE, 70},
    {EREMOTE, 71},
    {ENOLCK, 77},
    {ENOSYS, 78},
    {EIDRM, 82},
    {ENOMSG, 83},
    {EOVERFLOW, 84},
    {ECANCELED, 85},
    {EILSEQ, 86},
    {EBADMSG, 89},
    {EMULTIHOP, 90},
    {ENOLINK, 91},
    {EPROTO, 92},
    {ENOTRECOVERABLE, 95},
    {EOWNERDEAD, 96},
};

// One per thread, so a socket call failing in one thread does not change the code another is about
// to read.
thread_local int last_code = 0;

} // namespace

// ECONNRESET, for example, gives SOCEBASE + 54 whatever its Linux number is. An errno without an
// entry keeps its own number, added to SOCELINUXBASE instead.
int bsd_error_code(int linux_errno)
{
    for (const errno_name &entry : bsd_numbers)
        if (entry.linux_errno == linux_errno)
            return SOCEBASE + entry.bsd_number;
    return SOCELINUXBASE + linux_errno;
}

void set_sock_errno(int code)
{
    // Stored as given: a raw errno has to go through bsd_error_code() first.
    last_code = code;
}

int sock_errno()
{
    // Reading does not clear the code, so it has meaning only right after a call that failed and
    // set it.
    return last_code;
}

} // namespace plat
