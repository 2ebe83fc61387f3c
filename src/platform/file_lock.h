// Advisory whole-file locks held through one open file description (flock):
// a lock belongs to the descriptor it was taken on, so two descriptors of the
// same file in one process conflict like two processes. The kernel drops a
// lock when its last descriptor is closed, a killed process's included.
// Linux implementation.
#pragma once

namespace qz::platform {

// Takes a shared lock without waiting: 0, EWOULDBLOCK while an exclusive
// lock is held elsewhere, or the error.
int lock_file_shared(int fd) noexcept;

// Takes an exclusive lock without waiting: 0, EWOULDBLOCK while any other
// lock is held, or the error.
int lock_file_exclusive(int fd) noexcept;

// Gives back the lock held through `fd`. Results are not looked at.
void unlock_file(int fd) noexcept;

}  // namespace qz::platform
