// Reads blocks of an input file on a second thread, one block ahead of the
// converter, so that reading the next rows overlaps converting and writing
// the rows before them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class BlockReadAhead {
public:
    BlockReadAhead() = default;
    BlockReadAhead(const BlockReadAhead&) = delete;
    BlockReadAhead& operator=(const BlockReadAhead&) = delete;
    ~BlockReadAhead() { Stop(); }
    // Waits for a read in progress and ends the thread; the buffers handed
    // over may be freed after this.
    void Stop();

    // Starts the thread for reads of fd; false when no thread could be
    // started, and the caller reads for itself.
    bool Start(int fd);
    bool started() const { return thread_.joinable(); }

    // Asks for up to size bytes at offset into dest, which must stay until
    // the request is collected. One request at a time.
    void Request(uint64_t offset, uint8_t* dest, size_t size);
    // True when a request is waiting to be collected.
    bool pending() const { return pending_; }
    // The request, to tell whether it is the block wanted next.
    bool pending_is(uint64_t offset, size_t size) const {
        return pending_ && asked_offset_ == offset && asked_size_ == size;
    }
    // Waits for the request: the bytes read (short at the end of the file),
    // or -1 with the reason in *error.
    long long Collect(int* error);

private:
    void Run();

    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool stop_ = false;
    bool pending_ = false;      // a request was made and not yet collected
    bool asked_ = false;        // ... and the thread has not finished it
    uint64_t asked_offset_ = 0; // the caller's copy of the request
    size_t asked_size_ = 0;
    uint64_t offset_ = 0;
    uint8_t* dest_ = nullptr;
    size_t size_ = 0;
    long long got_ = 0;
    int error_ = 0;
};
