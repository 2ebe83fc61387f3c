// Named FIFOs and the descriptor calls the notifier sets make on them.
// Failures answer the error number (errno), never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qz::platform {

// mkfifo(path, 0600): 0 or the error number.
int make_fifo(const std::string& path) noexcept;

// Opens an existing FIFO without following a final symbolic link,
// non-blocking and close-on-exec, read-only or read-write; then requires
// fstat to show a FIFO owned by this process's effective user (else ENXIO
// for another kind of file, EPERM for another owner, after closing it).
// Answers the descriptor, or minus the error number.
int open_own_fifo(const std::string& path, bool read_write) noexcept;

// One byte written; 1 written, 0 nothing written, or minus the error number
// (EINTR retried here).
int write_one_byte(int fd, uint8_t byte) noexcept;

// Reads until the FIFO is empty or has no writer: 0 when it ended quietly
// (empty, or end of file), else the error number of the failed read.
int drain_fd(int fd) noexcept;

// poll() for input on one descriptor for `ms` milliseconds (-1: no limit);
// an interrupted poll is retried with the time left. True when the
// descriptor is readable.
bool poll_readable(int fd, int ms) noexcept;

// Calls `entry` with the name of every entry of `dir`; 0 or the error number.
int list_directory(const std::string& dir, const std::function<void(const char*)>& entry) noexcept;

}  // namespace qz::platform
