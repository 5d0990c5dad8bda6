#pragma once
// A file descriptor owned by us; closed on destruction.

namespace platform {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();
    // Closes now and gives close's errno, 0 when it succeeded: after writes, the last write
    // error of some file systems shows only here. The descriptor is gone either way.
    [[nodiscard]] int close();

  private:
    int fd_ = -1;
};

}  // namespace platform
