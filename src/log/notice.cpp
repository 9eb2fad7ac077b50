// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/notice.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "os/errno_text.hpp"
#include "os/write_nowait.hpp"
#include "unique_fd.hpp"

namespace pellarin::log {

namespace {

// How a notice is written.
enum class NoticeWay {
    Blocking,  // no loop yet: whole, as standard output
    Write,     // a plain write(2) does not block (own or inherited non-blocking description)
    Send,      // a socket: send(MSG_DONTWAIT)
    NoWait,    // pwritev2(RWF_NOWAIT), for a pipe that could not be reopened
    Dropped,   // nothing can be written without risking a block: notices are dropped
};

struct Notices {
    std::mutex lock;
    NoticeWay way = NoticeWay::Blocking;
    UniqueFd own;  // our own non-blocking description of standard error, if we opened one

    int fd() const { return own ? own.get() : STDERR_FILENO; }
};

// Never destroyed: threads may still log while the process exits.
Notices* const g_notices = new Notices();

void write_notice(Notices& notices, std::string_view notice) {
    ssize_t written = 0;
    do {
        switch (notices.way) {
            case NoticeWay::Blocking:
                (void)write_whole(notices.fd(), notice);
                return;
            case NoticeWay::Write:
                written = ::write(notices.fd(), notice.data(), notice.size());
                break;
            case NoticeWay::Send:
                written =
                    ::send(notices.fd(), notice.data(), notice.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case NoticeWay::NoWait: {
                written = os::write_nowait(notices.fd(), notice);
                // Pipes take RWF_NOWAIT since Linux 6.4; before, nothing is safe to try.
                if (written < 0 && errno == EOPNOTSUPP) notices.way = NoticeWay::Dropped;
                break;
            }
            case NoticeWay::Dropped:
                return;
        }
    } while (written < 0 && errno == EINTR);
}

}  // namespace

WholeWrite write_whole(int fd, std::string_view data) {
    WholeWrite result;
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            result.cut = !data.empty();
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            (void)::poll(&writable, 1, -1);
        } else if (written < 0 && errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
    result.cut = false;
    return result;
}

void report_failed_write(int error) {
    std::string notice = "pellarin: failed to write log line to standard output: ";
    notice += os::errno_text(error);
    notice += '\n';
    const std::lock_guard guard(g_notices->lock);
    write_notice(*g_notices, notice);
}

void prepare_notices() {
    Notices& notices = *g_notices;
    const std::lock_guard guard(notices.lock);
    if (notices.way != NoticeWay::Blocking) return;
    struct stat status {};
    // A file never blocks, and a descriptor fstat refuses fails at once: plain writes for both.
    notices.way = NoticeWay::Write;
    if (::fstat(STDERR_FILENO, &status) != 0) return;
    if (S_ISSOCK(status.st_mode)) {
        notices.way = NoticeWay::Send;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        UniqueFd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        if (own)
            notices.own = std::move(own);
        else if (flags < 0 || (flags & O_NONBLOCK) == 0)
            notices.way = NoticeWay::NoWait;
    }
}

}  // namespace pellarin::log
