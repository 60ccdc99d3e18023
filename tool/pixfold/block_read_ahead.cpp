/*
 * Runs positioned reads of one file on a worker thread, one request at a time. Request stores the
 * offset, destination and size under the mutex and wakes the worker. Run reads with BmpReadFullyAt
 * outside the lock, then stores the byte count and errno, clears asked_ and signals done_, which
 * Collect waits on. pending_ and the asked_ copies are touched only by the caller's thread.
 */
#include "block_read_ahead.h"

#include <cerrno>
#include <system_error>

#include "bmp_reader.h"

void BlockReadAhead::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // With the thread ended, no request is left to collect.
    pending_ = false;
}

bool BlockReadAhead::Start(int fd) {
    fd_ = fd;
    try {
        thread_ = std::thread(&BlockReadAhead::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void BlockReadAhead::Request(uint64_t offset, uint8_t* dest, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offset_ = offset;
        dest_ = dest;
        size_ = size;
        asked_ = true;
    }
    pending_ = true;
    asked_offset_ = offset;
    asked_size_ = size;
    wake_.notify_one();
}

long long BlockReadAhead::Collect(int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !asked_; });
    pending_ = false;
    *error = error_;
    return got_;
}

void BlockReadAhead::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A request still asked for is finished before stopping, so its
        // buffer is never written after the owner has gone.
        wake_.wait(lock, [this] { return stop_ || asked_; });
        // Only stop_ can have ended the wait here.
        if (!asked_) return;
        const uint64_t offset = offset_;
        uint8_t* const dest = dest_;
        const size_t size = size_;
        lock.unlock();
        const long long got = BmpReadFullyAt(fd_, dest, size, offset);
        // errno is taken before locking, so no later call can overwrite it.
        const int error = got < 0 ? errno : 0;
        lock.lock();
        got_ = got;
        error_ = error;
        asked_ = false;
        done_.notify_one();
    }
}
