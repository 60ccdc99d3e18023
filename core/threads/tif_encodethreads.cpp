// Strips encoded on worker threads.
//
// A handle given more than one encoding thread gathers the rows of a strip
// (or takes a whole strip from TIFFWriteEncodedStrip) and hands the strip to
// a worker.  Each worker encodes with a private handle of its own, set up
// from the page's fields and codec settings, whose encoded bytes collect in
// memory.  The caller's thread writes the encoded strips to the file in the
// order they were handed over, which is the order the serial path writes
// them, so the file is the same byte for byte whatever the thread count.
//
// The handle stays its caller's: file I/O, the directory and every message
// happen on the caller's thread.  Messages of a worker are recorded and
// reported when its strip is written.  At most two strips per worker are in
// flight; the caller waits for the oldest before handing over another.
//
// Whatever does not fit this scheme (tiles, rows out of order, strips
// written before, an image growing row by row, a codec whose traits keep its
// encoding on the caller's thread, as those of codecs registered at run time
// do) takes the serial path; a strip gathered so far is then handed to the
// serial encoder first, so the output is unchanged.
#include "tif_workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads a handle may be given; more would only add memory.
constexpr int kMaxEncodeThreads = 64;

// Memory the threads may take for strips: each strip in flight holds its
// rows and its encoded bytes, and each worker a raw buffer of the strip's
// size.  Strips so large that two in flight do not fit are encoded
// serially, which needs no strip buffer at all.
constexpr uint64_t kMemoryBudget = uint64_t{12} << 20;
// Bytes of small strips kept in flight, so the threads are handed enough
// work between the caller's waits.
constexpr uint64_t kSmallStripsInFlight = uint64_t{1} << 20;

struct Job {
    uint32_t strip = 0;
    uint16_t sample = 0;
    uint32_t first_row = 0;
    uint32_t rows = 0;       // rows the strip holds (row by row)
    uint32_t rows_given = 0; // rows gathered so far
    bool whole = false;      // one TIFFWriteEncodedStrip buffer
    uint8_t* input = nullptr;
    tmsize_t input_size = 0;
    tmsize_t input_capacity = 0;
    TIFFEncodeSink out{};
    TIFFMessageList messages;
    bool done = false;
    bool ok = false;
};

} // namespace

struct TIFFEncodePool {
    int threads = 0;
    std::vector<std::thread> workers;
    std::vector<TIFFHandle*> handles; // one per worker, for the current page
    bool configured = false;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::deque<Job*> queue;    // waiting for a worker
    std::deque<Job*> inflight; // handed over, in the order they are written
    std::vector<Job*> spare;   // finished jobs kept with their buffers
    size_t limit = 2;          // strips in flight at most, for the strips' size
    bool stop = false;
    bool start_failed = false;  // no worker could be started (warned once)
    bool failed = false;        // a strip of the page was lost (reported once)
    bool fresh_failure = false; // ... and that came to light since the last settle
    Job* partial = nullptr;     // the strip being gathered row by row
};

namespace {

void FreeJob(Job* job) {
    _TIFFFree(job->input);
    _TIFFFree(job->out.data);
    delete job;
}

Job* TakeJob(TIFFEncodePool* pool) {
    Job* job;
    if (!pool->spare.empty()) {
        job = pool->spare.back();
        pool->spare.pop_back();
    } else {
        job = new (std::nothrow) Job;
        if (job == nullptr) return nullptr;
    }
    job->rows_given = 0;
    job->input_size = 0;
    job->out.size = 0;
    job->out.failed = 0;
    job->messages.clear();
    job->done = false;
    job->ok = false;
    return job;
}

void GiveBack(TIFFEncodePool* pool, Job* job) {
    // A few jobs keep their buffers for the next strips; the rest go.
    if (pool->spare.size() < pool->limit + 2 &&
        static_cast<uint64_t>(job->input_capacity) <= kMemoryBudget / 4) {
        job->messages.clear();
        pool->spare.push_back(job);
    } else {
        FreeJob(job);
    }
}

bool ReserveInput(TIFFHandle* tif, Job* job, tmsize_t size) {
    if (size <= job->input_capacity) return true;
    auto* p = static_cast<uint8_t*>(_TIFFCheckRealloc(tif, job->input, size, 1, "strip buffer"));
    if (p == nullptr) return false;
    job->input = p;
    job->input_capacity = size;
    return true;
}

// On a worker: the serial path's steps for one strip, on the private handle.
void RunJob(TIFFHandle* w, Job* job) {
    TIFFMessageRecorder recorder(&job->messages);
    w->tif_encodesink = &job->out;
    w->tif_curstrip = job->strip;
    w->tif_row = job->first_row;
    w->tif_rawcount = 0;
    w->tif_rawpos = w->tif_rawbuf;
    w->tif_flags |= TIFF_BUFFORWRITE;
    w->tif_flags &= ~TIFF_POSTENCODE;
    bool ok = (*w->tif_preencode)(w, job->sample) != 0;
    if (ok && job->whole) {
        const TIFFCodeMethod encode = w->tif_encodestrip;
        ok = (*encode)(w, job->input, job->input_size, job->sample) > 0;
    } else if (ok) {
        const tmsize_t line = w->tif_scanlinesize;
        for (uint32_t r = 0; ok && r < job->rows; ++r) {
            ok = (*w->tif_encoderow)(w, job->input + static_cast<tmsize_t>(r) * line, line,
                                     job->sample) == 1;
            w->tif_row = job->first_row + r + 1;
        }
    }
    if (ok) ok = (*w->tif_postencode)(w) != 0;
    if (ok) ok = TIFFFlushRawData(w) != 0;
    if (!ok) {
        w->tif_rawcount = 0;
        w->tif_rawpos = w->tif_rawbuf;
    }
    w->tif_encodesink = nullptr;
    job->ok = ok && !job->out.failed;
}

void WorkerLoop(TIFFEncodePool* pool, size_t index) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    while (Job* job = _TIFFNextPoolJob(pool, lock)) {
        TIFFHandle* w = pool->handles[index];
        lock.unlock();
        RunJob(w, job);
        lock.lock();
        job->done = true;
        pool->job_done.notify_all();
    }
}

// On the caller's thread: the oldest strip handed over goes to the file.
void RetireFront(TIFFHandle* tif, TIFFEncodePool* pool) {
    Job* job;
    {
        std::unique_lock<std::mutex> lock(pool->mutex);
        job = pool->inflight.front();
        pool->job_done.wait(lock, [job] { return job->done; });
        pool->inflight.pop_front();
    }
    if (!pool->failed) {
        _TIFFReplayMessages(tif, job->messages);
        if (!job->ok) {
            if (job->out.failed && job->messages.empty())
                TIFFReportClientError(tif->tif_clientdata, "TIFFWriteScanline",
                                      "%s: No space for encoded strip %lu", tif->tif_name,
                                      static_cast<unsigned long>(job->strip));
            pool->failed = pool->fresh_failure = true;
        } else if (job->out.size > 0 &&
                   !TIFFAppendToStrip(tif, job->strip, job->out.data, job->out.size)) {
            pool->failed = pool->fresh_failure = true;
        }
    }
    GiveBack(pool, job);
}

// Writes every finished strip at the front without waiting for the others.
void RetireFinished(TIFFHandle* tif, TIFFEncodePool* pool) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->inflight.empty() || !pool->inflight.front()->done) return;
        }
        RetireFront(tif, pool);
    }
}

void Drain(TIFFHandle* tif, TIFFEncodePool* pool) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->inflight.empty()) return;
        }
        RetireFront(tif, pool);
    }
}

void Submit(TIFFHandle* tif, TIFFEncodePool* pool, Job* job) {
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->inflight.push_back(job);
        pool->queue.push_back(job);
    }
    pool->work_ready.notify_one();
    RetireFinished(tif, pool);
    // Back-pressure: memory stays bounded by the strips in flight.  Once
    // over the limit the caller writes strips until half of it is left, so
    // small strips do not cost a wait (and a wake-up) each.
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (pool->inflight.size() <= pool->limit) return;
    }
    for (;;) {
        RetireFront(tif, pool);
        RetireFinished(tif, pool);
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (pool->inflight.size() <= pool->limit / 2) return;
    }
}

void ReleaseHandles(TIFFEncodePool* pool) {
    if (!pool->configured) return;
    for (TIFFHandle*& w : pool->handles) {
        _TIFFClosePrivateHandle(w);
        w = nullptr;
    }
    pool->configured = false;
}

// Starts the workers when the first strip is to be handed to them, so a
// handle that never encodes on them (a codec that stays on the caller's
// thread, tiles) starts none.
bool StartWorkers(TIFFHandle* tif, TIFFEncodePool* pool) {
    return _TIFFStartPoolWorkers(tif, pool, WorkerLoop, "TIFFSetEncodeThreads", "encoding");
}

// Sets up the workers' private handles for the page; false when the page is
// to be encoded serially.
bool Configure(TIFFHandle* tif, TIFFEncodePool* pool) {
    if (pool->configured) return true;
    if (!StartWorkers(tif, pool)) return false;
    bool ok = true;
    pool->handles.assign(pool->workers.size(), nullptr);
    for (size_t i = 0; ok && i < pool->handles.size(); ++i) {
        pool->handles[i] = _TIFFOpenPrivateHandle(tif, TIFFPrivatePurpose::Encoding);
        ok = pool->handles[i] != nullptr;
    }
    pool->configured = true;
    if (!ok) ReleaseHandles(pool);
    return ok;
}

bool Separate(const TIFFHandle* tif) {
    return tif->tif_dir.td_planarconfig == PLANARCONFIG_SEPARATE;
}

bool InFlight(TIFFEncodePool* pool, uint32_t strip) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (const Job* job : pool->inflight)
        if (job->strip == strip) return true;
    return false;
}

// A fresh strip of a stripped page whose codec may run on the workers.
bool StripRunsInParallel(TIFFHandle* tif, TIFFEncodePool* pool, uint32_t strip) {
    const TIFFDirState* td = &tif->tif_dir;
    if (isTiled(tif) || !tif->tif_traits->encode_threads) return false;
    if (strip >= td->td_nstrips || td->td_stripsperimage == 0 || td->td_rowsperstrip == 0)
        return false;
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr ||
        _TIFFStripSlot(td, strip) == UINT32_MAX)
        return false;
    if (_TIFFStripOffset(td, strip) != 0 || _TIFFStripByteCount(td, strip) != 0) return false;
    // A strip the serial encoder has begun stays with it.
    if ((tif->tif_flags & TIFF_POSTENCODE) && tif->tif_curstrip == strip) return false;
    // A strip written again while its first version is still being encoded
    // replaces it on the serial path, after that version is in the file.
    return !InFlight(pool, strip);
}

bool EnsureCoder(TIFFHandle* tif) {
    if (tif->tif_flags & TIFF_CODERSETUP) return true;
    if (!(*tif->tif_setupencode)(tif)) return false;
    tif->tif_flags |= TIFF_CODERSETUP;
    return true;
}

// The strip gathered row by row goes to the serial encoder, exactly as the
// serial path would have encoded its rows, after the strips before it.
int ReplayPartial(TIFFHandle* tif, TIFFEncodePool* pool) {
    Job* job = pool->partial;
    pool->partial = nullptr;
    Drain(tif, pool);
    if (pool->failed) {
        GiveBack(pool, job);
        return 0;
    }
    tif->tif_curstrip = job->strip;
    tif->tif_row = job->first_row;
    tif->tif_rawcount = 0;
    tif->tif_rawpos = tif->tif_rawbuf;
    int ok = (*tif->tif_preencode)(tif, job->sample);
    if (ok) {
        tif->tif_flags |= TIFF_POSTENCODE;
        const tmsize_t line = tif->tif_scanlinesize;
        for (uint32_t r = 0; ok && r < job->rows_given; ++r) {
            ok = (*tif->tif_encoderow)(tif, job->input + static_cast<tmsize_t>(r) * line, line,
                                       job->sample) == 1;
            tif->tif_row = job->first_row + r + 1;
        }
    }
    GiveBack(pool, job);
    if (!ok) pool->failed = pool->fresh_failure = true;
    return ok;
}

// Starts the parallel path for a strip, in the state the serial path would
// be in at the strip's start; 0 to leave the strip to the serial path, -1
// after a failure the serial path would have met too.
int BeginStrip(TIFFHandle* tif, TIFFEncodePool* pool, uint32_t strip, uint64_t bytes) {
    if (!StripRunsInParallel(tif, pool, strip)) return 0;
    // Strip-sized blocks the budget holds: a worker's raw buffer each, the
    // caller's own, then rows and encoded bytes for every strip in flight.
    const uint64_t blocks = kMemoryBudget / std::max<uint64_t>(bytes, 1);
    const uint64_t fixed = uint64_t(pool->threads) + 1;
    const uint64_t fit = blocks > fixed ? (blocks - fixed) / 2 : 0;
    if (fit < 2) return 0;
    // Two strips per thread, or small strips up to 1 MiB of them.
    const uint64_t wanted = std::max<uint64_t>(uint64_t(pool->threads) * 2,
                                               kSmallStripsInFlight / std::max<uint64_t>(bytes, 1));
    pool->limit = static_cast<size_t>(std::min<uint64_t>(fit, wanted));
    // The strip the serial encoder holds ends here, as at any change of strip.
    if ((tif->tif_flags & TIFF_POSTENCODE) || tif->tif_rawcount > 0) {
        if (!_TIFFEndStripData(tif)) return -1;
    }
    if (!EnsureCoder(tif)) return -1;
    if (!Configure(tif, pool)) return 0;
    return 1;
}

} // namespace

extern "C" {

int _TIFFSinkAppend(TIFFEncodeSink* sink, const uint8_t* data, tmsize_t cc) {
    if (cc <= 0) return 1;
    if (sink->size > TIFF_TMSIZE_T_MAX - cc) {
        sink->failed = 1;
        return 0;
    }
    if (sink->size + cc > sink->capacity) {
        tmsize_t want = std::max<tmsize_t>(sink->size + cc, 65536);
        if (sink->capacity <= TIFF_TMSIZE_T_MAX / 2) want = std::max(want, sink->capacity * 2);
        auto* p = static_cast<uint8_t*>(_TIFFRealloc(sink->data, want));
        if (p == nullptr) {
            sink->failed = 1;
            return 0;
        }
        sink->data = p;
        sink->capacity = want;
    }
    _TIFFCopyBytes(sink->data + sink->size, data, cc);
    sink->size += cc;
    return 1;
}

int TIFFSetEncodeThreads(TIFFHandle* tif, int threads) {
    static const char module[] = "TIFFSetEncodeThreads";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    threads = _TIFFThreadCount(tif, threads, kMaxEncodeThreads, module);
    if (threads < 0) return 0;
    TIFFEncodePool* pool = tif->tif_encodepool;
    if (pool != nullptr && pool->threads == threads) return 1;
    // Strips in flight are written first, with the threads they were given.
    const int settled = _TIFFSettleEncodes(tif, 1);
    const bool failed = pool != nullptr && pool->failed;
    _TIFFStopEncodes(tif);
    if (threads == 1) return settled;
    pool = new (std::nothrow) TIFFEncodePool;
    if (pool == nullptr) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: No space for encoding threads",
                              tif->tif_name);
        return 0;
    }
    pool->threads = threads;
    pool->failed = failed;
    // The workers start with the first strip handed to them.
    tif->tif_encodepool = pool;
    return settled;
}

int TIFFGetEncodeThreads(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetEncodeThreads", 0);
    return tif->tif_encodepool != nullptr ? tif->tif_encodepool->threads : 1;
}

int _TIFFEncodeRowInParallel(TIFFHandle* tif, void* buf, uint32_t row, uint16_t sample,
                             uint32_t strip, int grows) {
    TIFFEncodePool* pool = tif->tif_encodepool;
    if (pool == nullptr) return 0;
    if (pool->failed) return -1;
    const TIFFDirState* td = &tif->tif_dir;
    Job* job = pool->partial;
    if (job != nullptr) {
        if (grows || job->strip != strip || row != job->first_row + job->rows_given ||
            job->sample != sample)
            return ReplayPartial(tif, pool) ? 0 : -1;
    } else {
        if (grows || row >= td->td_imagelength) return 0;
        const uint32_t first = (strip % td->td_stripsperimage) * td->td_rowsperstrip;
        if (row != first) return 0;
        const uint32_t rows = std::min(td->td_rowsperstrip, td->td_imagelength - first);
        // Rows are capped only to keep the product in range; BeginStrip
        // refuses anything near the cap.
        const uint64_t bytes =
            std::min<uint64_t>(rows, kMemoryBudget) * static_cast<uint64_t>(tif->tif_scanlinesize);
        const int begin = BeginStrip(tif, pool, strip, bytes);
        if (begin <= 0) return begin;
        job = TakeJob(pool);
        if (job == nullptr || !ReserveInput(tif, job, static_cast<tmsize_t>(bytes))) {
            if (job != nullptr) GiveBack(pool, job);
            return 0; // reported; the serial path needs no such buffer
        }
        job->strip = strip;
        job->sample = sample;
        job->first_row = first;
        job->rows = rows;
        job->whole = false;
        pool->partial = job;
        tif->tif_curstrip = strip;
        tif->tif_rawcount = 0;
        tif->tif_rawpos = tif->tif_rawbuf;
    }
    // As on the serial path, the caller's row is put into the file's byte
    // order in place before it is encoded.
    (*tif->tif_postdecode)(tif, static_cast<uint8_t*>(buf), tif->tif_scanlinesize);
    _TIFFCopyBytes(job->input + static_cast<tmsize_t>(job->rows_given) * tif->tif_scanlinesize, buf,
                   tif->tif_scanlinesize);
    job->rows_given++;
    job->input_size += tif->tif_scanlinesize;
    tif->tif_row = row + 1;
    if (job->rows_given == job->rows) {
        pool->partial = nullptr;
        Submit(tif, pool, job);
        // After the image's last row every strip is written before the call
        // returns, so a failure is met by a row, as on the serial path.
        if (row + 1 >= td->td_imagelength) Drain(tif, pool);
        if (pool->failed) return -1;
    }
    return 1;
}

int _TIFFEncodeStripInParallel(TIFFHandle* tif, uint32_t strip, void* data, tmsize_t cc) {
    TIFFEncodePool* pool = tif->tif_encodepool;
    if (pool == nullptr) return 0;
    if (pool->partial != nullptr && !ReplayPartial(tif, pool)) return -1;
    if (pool->failed) return -1;
    const TIFFDirState* td = &tif->tif_dir;
    if (Separate(tif) && td->td_stripsperimage == 0) return 0;
    const int begin =
        BeginStrip(tif, pool, strip, static_cast<uint64_t>(std::max<tmsize_t>(cc, 1)));
    if (begin <= 0) return begin;
    Job* job = TakeJob(pool);
    if (job == nullptr || !ReserveInput(tif, job, std::max<tmsize_t>(cc, 1))) {
        if (job != nullptr) GiveBack(pool, job);
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    (*tif->tif_postdecode)(tif, bytes, cc);
    _TIFFCopyBytes(job->input, bytes, cc);
    job->input_size = cc;
    job->strip = strip;
    job->sample = static_cast<uint16_t>(strip / td->td_stripsperimage);
    job->first_row = (strip % td->td_stripsperimage) * td->td_rowsperstrip;
    job->rows = 0;
    job->whole = true;
    tif->tif_curstrip = strip;
    tif->tif_row = job->first_row;
    tif->tif_rawcount = 0;
    tif->tif_rawpos = tif->tif_rawbuf;
    Submit(tif, pool, job);
    if (strip + 1 >= td->td_nstrips) Drain(tif, pool);
    return pool->failed ? -1 : 1;
}

int _TIFFSettleEncodes(TIFFHandle* tif, int release) {
    TIFFEncodePool* pool = tif->tif_encodepool;
    if (pool == nullptr) return 1;
    // Only a failure met now fails the caller: one reported earlier already
    // failed the write that met it, as on the serial path.
    pool->fresh_failure = false;
    if (pool->partial != nullptr)
        (void)ReplayPartial(tif, pool);
    else
        Drain(tif, pool);
    if (release) ReleaseHandles(pool);
    return pool->fresh_failure ? 0 : 1;
}

int _TIFFEndPageEncodes(TIFFHandle* tif) {
    TIFFEncodePool* pool = tif->tif_encodepool;
    if (pool == nullptr) return 1;
    (void)_TIFFSettleEncodes(tif, 1);
    const int ok = pool->failed ? 0 : 1;
    pool->failed = pool->fresh_failure = false;
    return ok;
}

void _TIFFDiscardEncodes(TIFFHandle* tif) {
    TIFFEncodePool* pool = tif->tif_encodepool;
    if (pool == nullptr) return;
    if (pool->partial != nullptr) {
        GiveBack(pool, pool->partial);
        pool->partial = nullptr;
    }
    // Workers finish what they hold; nothing of it is written.
    for (;;) {
        Job* job;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            if (pool->inflight.empty()) break;
            job = pool->inflight.front();
            pool->job_done.wait(lock, [job] { return job->done; });
            pool->inflight.pop_front();
        }
        GiveBack(pool, job);
    }
    ReleaseHandles(pool);
    pool->failed = pool->fresh_failure = false;
}

void _TIFFStopEncodes(TIFFHandle* tif) {
    TIFFEncodePool* pool = tif->tif_encodepool;
    if (pool == nullptr) return;
    _TIFFDiscardEncodes(tif);
    _TIFFJoinPoolWorkers(pool);
    for (Job* job : pool->spare) FreeJob(job);
    delete pool;
    tif->tif_encodepool = nullptr;
}

} // extern "C"
