#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int Fd::close() {
    if (fd_ < 0)
        return 0;
    const int closed = ::close(release());
    return closed == 0 ? 0 : errno;
}

}  // namespace platform
