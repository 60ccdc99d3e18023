// What the encoding and decoding threads (tif_encodethreads,
// tif_decodethreads) share: the number of cores the process may use, the
// messages a worker records for its caller to report, and the private
// handles workers code strips with.  C++ only; not installed.
#ifndef TESSERA_TIF_WORKERS_H
#define TESSERA_TIF_WORKERS_H

#include "tif_internal.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

// The cores this process may run on: a process pinned to fewer cores than
// the machine has (taskset, a container's CPU set) would only lose time
// switching between more threads than it has cores.
int _TIFFUsableCores();

// The thread count a TIFFSet*Threads call asks for: 0 stands for the usable
// cores, and the result is kept within 1..max.  -1 after reporting a
// negative count under `module`.
int _TIFFThreadCount(TIFFHandle* tif, int threads, int max, const char* module);

// Messages reported on a thread other than the handle's owner, recorded in
// order so the owner reports them exactly as they were made.
struct TIFFRecordedMessage {
    int is_error;
    std::string module;
    bool has_module;
    std::string text;
};
using TIFFMessageList = std::vector<TIFFRecordedMessage>;

// Records every report of the calling thread into `list` while it lives.
class TIFFMessageRecorder {
public:
    explicit TIFFMessageRecorder(TIFFMessageList* list);
    ~TIFFMessageRecorder();
    TIFFMessageRecorder(const TIFFMessageRecorder&) = delete;
    TIFFMessageRecorder& operator=(const TIFFMessageRecorder&) = delete;

private:
    TIFFMessageCapture capture_;
    TIFFMessageCapture* previous_;
};

// Drops every report of the calling thread while it lives.
class TIFFMessageSilencer {
public:
    TIFFMessageSilencer();
    ~TIFFMessageSilencer();
    TIFFMessageSilencer(const TIFFMessageSilencer&) = delete;
    TIFFMessageSilencer& operator=(const TIFFMessageSilencer&) = delete;

private:
    TIFFMessageCapture capture_;
    TIFFMessageCapture* previous_;
};

// Reports the recorded messages through tif's reporters, in order.
void _TIFFReplayMessages(TIFFHandle* tif, const TIFFMessageList& list);

// Starts up to `count` threads running loop(pool, index) into *workers;
// fewer start where the system refuses more.  The number running.
template <typename Pool>
int _TIFFStartThreads(std::vector<std::thread>* workers, int count, void (*loop)(Pool*, size_t),
                      Pool* pool) {
    try {
        for (int i = 0; i < count; ++i) workers->emplace_back(loop, pool, static_cast<size_t>(i));
    } catch (const std::system_error&) {
    }
    return static_cast<int>(workers->size());
}

// Starts a pool's workers with the first call that hands them work; they
// stay for the handle's later calls.  Fewer threads than asked for still
// work; none at all leaves the pool to the serial path for good, with one
// warning naming the job ("encoding", "decoding") under `module`.
template <typename Pool>
bool _TIFFStartPoolWorkers(TIFFHandle* tif, Pool* pool, void (*loop)(Pool*, size_t),
                           const char* module, const char* job) {
    if (!pool->workers.empty()) return true;
    if (pool->start_failed) return false;
    if (_TIFFStartThreads(&pool->workers, pool->threads, loop, pool) == 0) {
        pool->start_failed = true;
        TIFFReportClientWarning(tif->tif_clientdata, module,
                                "%s: Could not start %s threads; %s on one thread", tif->tif_name,
                                job, job);
        return false;
    }
    pool->threads = static_cast<int>(pool->workers.size());
    return true;
}

// A worker's wait for the next job of its pool (lock held on entry and on
// return); null when the pool is stopping and nothing is left to do.
template <typename Pool>
auto _TIFFNextPoolJob(Pool* pool, std::unique_lock<std::mutex>& lock)
    -> std::decay_t<decltype(pool->queue.front())> {
    pool->work_ready.wait(lock, [pool] { return pool->stop || !pool->queue.empty(); });
    if (pool->queue.empty()) return nullptr;
    auto job = pool->queue.front();
    pool->queue.pop_front();
    return job;
}

// Stops a pool's workers: they finish the job in hand and are joined.
template <typename Pool> void _TIFFJoinPoolWorkers(Pool* pool) {
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stop = true;
    }
    pool->work_ready.notify_all();
    for (std::thread& t : pool->workers) t.join();
}

// A handle of a worker's own with the fields and codec settings of tif's
// current page, reaching no file (nothing is reported while it is made; a
// null result leaves the work to the caller's thread).
//   encoding: tif's strips are encoded with it; encoded bytes go to the
//             handle's tif_encodesink.
//   decoding: stored strips or tiles of tif are decoded with it
//             (_TIFFDecodeStoredPiece); its geometry, byte order and codec
//             hooks are checked to be tif's, so it decodes exactly as tif.
enum class TIFFPrivatePurpose { Encoding, Decoding };
TIFFHandle* _TIFFOpenPrivateHandle(TIFFHandle* tif, TIFFPrivatePurpose purpose);
void _TIFFClosePrivateHandle(TIFFHandle* w);

#endif // TESSERA_TIF_WORKERS_H
