// Strips and tiles of a page decoded for a reader that takes the whole page
// (the RGBA page reader): the decode-thread setting of the handle and the
// loop that hands each group of decoded pieces to its consumer.
//
// With one thread the groups are read one after the other through
// TIFFReadEncodedStrip / TIFFReadEncodedTile.  With more, the caller's thread
// still does everything that touches the file or the handle: it loads each
// piece's stored bytes (from the mapping without a copy, or read into a
// buffer) with the checks and messages of those readers, and hands runs of
// groups to workers.  Each worker decodes with a private handle set up from
// the page's fields and codec settings (tif_workers) into its job's buffer,
// then calls the consumer for each group once the first group before it
// that failed to decode is known: after a failure the caller's buffer is the
// serial loop's, whatever the timing.  Messages of the loads and of the workers are recorded per
// piece and reported on the caller's thread in group order, as the serial
// loop would report them; the first failing group ends the call after its
// messages.
//
// Stored bytes of pieces that follow one another in the file are read with
// one call.
//
// Codec state that passes from one strip to the next is kept exact: a piece
// is only handed over when the codec says a fresh handle decodes it exactly
// as the page's handle would at that point, and what the workers' handles
// count is added to the page's handle in order (the codec's traits).
// Anything else (a codec whose traits keep it on the caller's thread, such
// as one registered at run time, pieces too large for two to be held in
// memory, a private handle that does not come out alike) goes through the
// serial loop, so the bytes delivered and the messages are the same
// whatever the number of threads.
#include "tif_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxDecodeThreads = 64;
constexpr uint16_t kMaxPerGroup = 8;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Decoded and stored bytes in flight at most; a group needing more than
// half of it is decoded on the caller's thread.
constexpr uint64_t kMemoryBudget = uint64_t{32} << 20;
// Work handed to a worker at once: enough that handing over costs little
// next to decoding, small enough that every worker gets some.
constexpr uint64_t kJobBytes = uint64_t{512} << 10;
// Stored bytes of pieces that follow one another in the file are read
// together, up to this many at once: a system call per strip would cost the
// caller's thread more than the workers gain.
constexpr uint64_t kReadTogether = uint64_t{1} << 20;

// Decoded size of a whole piece of the page.
tmsize_t PieceSize(TIFFHandle* tif, int tiles, uint32_t piece) {
    if (tiles) return TIFFTileSize(tif);
    const TIFFDirState* td = &tif->tif_dir;
    const uint32_t rps = std::min(td->td_rowsperstrip, td->td_imagelength);
    const uint32_t band = td->td_stripsperimage != 0 ? piece % td->td_stripsperimage : 0;
    const uint64_t first = uint64_t{band} * rps;
    const uint32_t rows =
        first >= td->td_imagelength
            ? 0
            : static_cast<uint32_t>(std::min<uint64_t>(rps, td->td_imagelength - first));
    return TIFFVStripSize(tif, rows);
}

// The serial loop's steps for one piece up to its decoded size: 0 after a
// report.
tmsize_t WantedSize(TIFFHandle* tif, int tiles, uint32_t piece, const char* module) {
    const tmsize_t want = PieceSize(tif, tiles, piece);
    if (want <= 0) {
        TIFFReportClientError(tif->tif_clientdata, module, "%s: %s %lu has no size", tif->tif_name,
                              tiles ? "Tile" : "Strip", static_cast<unsigned long>(piece));
        return 0;
    }
    return want;
}

void ReportNoSpace(TIFFHandle* tif, int tiles, uint32_t piece, const char* module) {
    TIFFReportClientError(tif->tif_clientdata, module, "%s: No space for %s %lu", tif->tif_name,
                          tiles ? "tile" : "strip", static_cast<unsigned long>(piece));
}

// What one call hands its groups with.
struct Call {
    TIFFHandle* tif;
    int tiles;
    uint16_t per_group;
    uint32_t stride;
    TIFFDecodedGroupProc use;
    void* ctx;
    const char* module;
    std::vector<TIFFHandle*> handles; // one per worker
    std::atomic<uint32_t> first_failed{kNone};
    // Jobs handed to the workers are numbered in order; decoded_jobs counts
    // those whose decoding step is over, in that order (RunJob).
    std::mutex order_mutex;
    std::condition_variable order;
    uint64_t decoded_jobs = 0;
    uint64_t submitted_jobs = 0;
};

// The serial loop's buffers, reused from group to group.
struct SerialBuffers {
    uint8_t* bufs[kMaxPerGroup] = {};
    tmsize_t sizes[kMaxPerGroup] = {};
    tmsize_t caps[kMaxPerGroup] = {};
    SerialBuffers() = default;
    SerialBuffers(const SerialBuffers&) = delete;
    SerialBuffers& operator=(const SerialBuffers&) = delete;
    ~SerialBuffers() {
        for (auto* b : bufs) _TIFFFree(b);
    }
};

// The serial steps for piece k of group g: its size, its buffer, the
// reader.  False after a report.
bool SerialPiece(const Call& c, uint32_t g, uint16_t k, SerialBuffers* b) {
    TIFFHandle* tif = c.tif;
    const uint32_t piece = g + k * c.stride;
    const tmsize_t want = WantedSize(tif, c.tiles, piece, c.module);
    if (want <= 0) return false;
    if (want > b->caps[k]) {
        _TIFFFree(b->bufs[k]);
        b->bufs[k] = static_cast<uint8_t*>(_TIFFAlloc(want));
        b->caps[k] = b->bufs[k] != nullptr ? want : 0;
        if (b->bufs[k] == nullptr) {
            ReportNoSpace(tif, c.tiles, piece, c.module);
            return false;
        }
    }
    b->sizes[k] = c.tiles ? TIFFReadEncodedTile(tif, piece, b->bufs[k], want)
                          : TIFFReadEncodedStrip(tif, piece, b->bufs[k], want);
    return b->sizes[k] >= 0;
}

// One group the serial way, on the caller's thread.
bool SerialGroup(const Call& c, uint32_t g, SerialBuffers* b) {
    for (uint16_t k = 0; k < c.per_group; k++)
        if (!SerialPiece(c, g, k, b)) return false;
    return c.use(c.ctx, g, b->bufs, b->sizes) != 0;
}

// The serial loop over groups [g, end).
int SerialGroups(const Call& c, uint32_t g, uint32_t end) {
    SerialBuffers b;
    for (; g < end; g++)
        if (!SerialGroup(c, g, &b)) return 0;
    return 1;
}

struct Piece {
    uint32_t index = 0; // strip or tile number
    TIFFStoredPiece stored{};
    size_t raw_offset = 0;  // of a copy, in the job's raw bytes
    size_t out_offset = 0;  // of the decoded bytes, in the job's output
    bool loaded = false;    // the load succeeded
    bool attempted = false; // a worker decoded it
    tmsize_t delivered = -1;
    TIFFMessageList load_messages;   // recorded on the caller's thread
    TIFFMessageList decode_messages; // recorded on the worker
    int has_tally = 0;               // what the worker's handle counted for it
    TIFFCodecTally tally{};
};

struct Group {
    uint32_t g = 0;
    size_t out_start = 0; // its decoded bytes, in the job's output
    uint16_t loaded = 0;  // pieces whose load was tried (the last may have failed)
    bool failed = false;  // a piece failed to load or decode, or use returned 0
    bool used = false;    // handed to the consumer, which took it
    TIFFMessageList use_messages;
};

// Group `gr` failed: the call ends there unless an earlier group failed.
void MarkFailed(Call* c, Group* gr) {
    gr->failed = true;
    uint32_t seen = c->first_failed.load(std::memory_order_relaxed);
    while (gr->g < seen && !c->first_failed.compare_exchange_weak(seen, gr->g)) {
    }
}

struct Job {
    Call* call = nullptr;
    std::vector<Group> groups;
    std::vector<Piece> pieces; // per_group per group
    size_t worker_groups = 0;  // the first groups, for the workers (the rest stay here)
    uint8_t* raw = nullptr;    // copies of stored bytes
    size_t raw_used = 0, raw_capacity = 0;
    uint8_t* out = nullptr; // decoded bytes
    size_t out_used = 0, out_capacity = 0;
    uint64_t seq = 0; // its place among the jobs handed to the workers
    bool done = false;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        _TIFFFree(raw);
        _TIFFFree(out);
    }
    void Reset(Call* c) {
        call = c;
        groups.clear();
        pieces.clear();
        raw_used = out_used = 0;
        worker_groups = 0;
        done = false;
    }
    uint64_t Bytes() const { return uint64_t{raw_capacity} + out_capacity; }
    uint64_t Used() const { return uint64_t{raw_used} + out_used; }
    uint8_t* Raw(const Piece& p) { return p.stored.copied ? raw + p.raw_offset : p.stored.data; }
};

// n more bytes at the end of the job's raw bytes (kept, with what is there,
// when it grows); null without memory.
uint8_t* GrowRaw(Job* job, size_t n) {
    const size_t need = job->raw_used + n;
    if (need > job->raw_capacity) {
        const size_t grown = std::max(need, job->raw_capacity * 2);
        auto* p = static_cast<uint8_t*>(_TIFFRealloc(job->raw, static_cast<tmsize_t>(grown)));
        if (p == nullptr) return nullptr;
        job->raw = p;
        job->raw_capacity = grown;
    }
    uint8_t* at = job->raw + job->raw_used;
    job->raw_used = need;
    return at;
}

// Room for n decoded bytes (a job's first reservation makes room for
// `hint`); false when a job holding groups has no more room, or no memory.
// Workers only write there once the job is handed over, so growing needs
// no copy.
bool ReserveOut(Job* job, size_t n, size_t hint, size_t* offset) {
    const size_t need = job->out_used + n;
    if (need > job->out_capacity) {
        if (job->out_used > 0) return false;
        _TIFFFree(job->out);
        const size_t want = std::max(need, hint);
        job->out = static_cast<uint8_t*>(_TIFFAlloc(static_cast<tmsize_t>(want)));
        job->out_capacity = job->out != nullptr ? want : 0;
        if (job->out == nullptr) return false;
    }
    *offset = job->out_used;
    job->out_used = need;
    return true;
}

// True when a fresh private handle decodes the loaded piece exactly as the
// page's handle would now.
bool PieceAlone(TIFFHandle* tif, Job* job, const Piece& p) {
    const auto alone = tif->tif_traits->piece_alone;
    return alone == nullptr || alone(tif, job->Raw(p), p.stored.count, p.stored.reverse) != 0;
}

// On a worker, in two steps.  First the job's groups are decoded, in order,
// until one fails, into the job's own buffer.  Then, once every job handed
// over before it has done that first step (so the first group that failed to
// decode before this job's groups is known), the consumer is called for its
// groups up to that failure: the consumer never sees a group that the serial
// loop, stopping at the first failure, would not hand it, whatever the
// workers' timing.  Jobs are taken in the order they are handed over, so a
// worker waits only for decoding already under way on another worker; the
// consumers of different jobs still run at once.
void RunJob(Job* job, TIFFHandle* w) {
    Call* c = job->call;
    size_t decoded = 0; // groups decoded without a failure
    for (size_t i = 0; i < job->worker_groups; i++) {
        Group& gr = job->groups[i];
        // Groups after one that failed are never reported.
        if (gr.g > c->first_failed.load(std::memory_order_relaxed)) break;
        Piece* pieces = &job->pieces[i * c->per_group];
        bool ok = gr.loaded == c->per_group;
        for (uint16_t k = 0; k < gr.loaded; k++) {
            Piece& p = pieces[k];
            if (!p.loaded) {
                ok = false;
                break;
            }
            {
                TIFFMessageRecorder recorder(&p.decode_messages);
                p.delivered = _TIFFDecodeStoredPiece(w, c->tiles, p.index, &p.stored, job->Raw(p),
                                                     job->out + p.out_offset);
            }
            p.attempted = true;
            // What the private handle counted goes to the page's handle
            // when the group is reported.
            const auto take = w->tif_traits->take_tally;
            p.has_tally = take != nullptr ? take(w, &p.tally) : 0;
            if (p.delivered < 0) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            MarkFailed(c, &gr);
            break;
        }
        decoded = i + 1;
    }
    {
        // The failures of the jobs before this one are in first_failed now.
        std::unique_lock<std::mutex> lock(c->order_mutex);
        c->order.wait(lock, [c, job] { return c->decoded_jobs == job->seq; });
        c->decoded_jobs++;
    }
    c->order.notify_all();
    for (size_t i = 0; i < decoded; i++) {
        Group& gr = job->groups[i];
        if (gr.g > c->first_failed.load(std::memory_order_relaxed)) break;
        const Piece* pieces = &job->pieces[i * c->per_group];
        uint8_t* data[kMaxPerGroup] = {};
        tmsize_t sizes[kMaxPerGroup] = {};
        for (uint16_t k = 0; k < c->per_group; k++) {
            data[k] = job->out + pieces[k].out_offset;
            sizes[k] = pieces[k].delivered;
        }
        bool ok;
        {
            TIFFMessageRecorder recorder(&gr.use_messages);
            ok = c->use(c->ctx, gr.g, data, sizes) != 0;
        }
        if (!ok) {
            MarkFailed(c, &gr);
            break;
        }
        gr.used = true;
    }
}

} // namespace

struct TIFFDecodePool {
    int threads = 0;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::deque<Job*> queue; // waiting for a worker
    bool stop = false;
    bool start_failed = false; // no worker could be started (warned once)
};

namespace {

void WorkerLoop(TIFFDecodePool* pool, size_t index) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    while (Job* job = _TIFFNextPoolJob(pool, lock)) {
        lock.unlock();
        RunJob(job, job->call->handles[index]);
        lock.lock();
        job->done = true;
        pool->job_done.notify_all();
    }
}

// The workers start with the first call that hands them groups and stay
// for the handle's later calls and pages.
bool StartWorkers(TIFFHandle* tif, TIFFDecodePool* pool) {
    return _TIFFStartPoolWorkers(tif, pool, WorkerLoop, "TIFFSetDecodeThreads", "decoding");
}

enum class Loaded {
    Ok,       // the group is in the job
    Failed,   // a piece failed to load (reported in the group's place)
    NotAlone, // a piece is to be decoded on the page's handle
    JobFull,  // nothing was done: the job has no room for the group
    NoRoom,   // nothing was done: no memory for the group's bytes
};

// The parallel read of one call, on the caller's thread.
class Reader {
public:
    Reader(TIFFDecodePool* pool, Call* call) : pool_(pool), c_(call), tif_(call->tif) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        WaitAll();
        for (Job* j : spare_) delete j;
        for (TIFFHandle* w : c_->handles) _TIFFClosePrivateHandle(w);
    }

    int Run(uint32_t first, uint32_t end, uint64_t group_out) {
        group_out_ = group_out;
        end_ = end;
        per_job_ = std::max<uint64_t>(
            1, std::min<uint64_t>(kJobBytes / std::max<uint64_t>(group_out, 1),
                                  (end - first) / (uint64_t(pool_->threads) * 4)));
        Job* job = nullptr;
        uint32_t g = first;
        while (g < end && !failed_) {
            if (job == nullptr) {
                // The job about to be filled counts against the budget too.
                if (!MakeRoom(per_job_ * group_out_)) return Finish(0);
                if ((job = TakeJob()) == nullptr)
                    return Finish(Drain() ? SerialGroups(*c_, g, end) : 0);
            }
            const Loaded loaded = GroupTooLarge(g) ? Loaded::NoRoom : LoadGroup(job, g);
            switch (loaded) {
            case Loaded::Ok:
                g++;
                if (job->groups.size() >= per_job_ || job->Used() >= kJobBytes) {
                    if (!Submit(job)) return Finish(0);
                    job = nullptr;
                }
                break;
            case Loaded::JobFull:
                if (!Submit(job)) return Finish(0);
                job = nullptr;
                break;
            case Loaded::NoRoom: {
                // Decoded here, the serial way, after the groups before it.
                if (!job->groups.empty() && !Submit(job)) return Finish(0);
                if (job->groups.empty()) spare_.push_back(job);
                job = nullptr;
                SerialBuffers b;
                if (!Drain() || !SerialGroup(*c_, g, &b)) return Finish(0);
                g++;
                break;
            }
            case Loaded::Failed:
                MarkFailed(c_, &job->groups.back());
                if (!Submit(job)) return Finish(0);
                job = nullptr;
                g = end;
                break;
            case Loaded::NotAlone: {
                // The group goes to the page's own handle, and with it every
                // later one: its state is now one no fresh handle has.
                const size_t last = job->groups.size() - 1;
                Job* held = job;
                job = nullptr;
                bool ok = true;
                if (last > 0) ok = Submit(held, last);
                ok = ok && Drain() && GroupOnCaller(held, last);
                if (last == 0) spare_.push_back(held);
                return Finish(ok ? SerialGroups(*c_, g + 1, end) : 0);
            }
            }
        }
        if (job != nullptr) {
            if (job->groups.empty() || failed_)
                spare_.push_back(job);
            else if (!Submit(job))
                return Finish(0);
        }
        return Finish(Drain() ? 1 : 0);
    }

private:
    int Finish(int ok) {
        WaitAll();
        return failed_ ? 0 : ok;
    }

    // A group whose pieces and their copies could not be held twice within
    // the budget is decoded on the caller's thread.
    bool GroupTooLarge(uint32_t g) {
        uint64_t bytes = group_out_;
        const TIFFDirState* td = &tif_->tif_dir;
        const bool mapped = (tif_->tif_flags & TIFF_MAPPED) && tif_->tif_mapbase != nullptr;
        const bool reversed =
            !isFillOrder(tif_, td->td_fillorder) && !(tif_->tif_flags & TIFF_NOBITREV);
        if (!mapped || reversed) {
            const uint64_t size = mapped
                                      ? static_cast<uint64_t>(std::max<tmsize_t>(tif_->tif_size, 0))
                                      : tif_->tif_readsize;
            for (uint16_t k = 0; k < c_->per_group; k++) {
                uint64_t n = _TIFFStripByteCount(td, g + k * c_->stride);
                if (size > 0) n = std::min(n, size);
                bytes += n;
            }
        }
        return bytes > kMemoryBudget / 2;
    }

    Job* TakeJob() {
        Job* job;
        if (!spare_.empty()) {
            job = spare_.back();
            spare_.pop_back();
        } else {
            job = new (std::nothrow) Job;
            if (job == nullptr) return nullptr;
        }
        job->Reset(c_);
        window_job_ = nullptr;
        return job;
    }

    // Loads the pieces of group g into the job, recording their messages.
    Loaded LoadGroup(Job* job, uint32_t g) {
        size_t out_start = 0;
        if (!ReserveOut(job, group_out_, per_job_ * group_out_, &out_start))
            return job->groups.empty() ? Loaded::NoRoom : Loaded::JobFull;
        job->groups.emplace_back();
        Group& gr = job->groups.back();
        gr.g = g;
        gr.out_start = out_start;
        size_t out_at = out_start;
        for (uint16_t k = 0; k < c_->per_group; k++) {
            job->pieces.emplace_back();
            Piece& p = job->pieces.back();
            p.index = g + k * c_->stride;
            p.out_offset = out_at;
            gr.loaded = static_cast<uint16_t>(k + 1);
            const size_t room = out_start + group_out_ - out_at;
            int loaded;
            {
                TIFFMessageRecorder recorder(&p.load_messages);
                loaded = Load(job, &p, room);
            }
            if (loaded == -1) {
                // Larger than the first group (a call not starting at a
                // page's first band): this piece on is done the serial way.
                gr.loaded = k;
                return Loaded::NotAlone;
            }
            if (loaded == 0) {
                gr.failed = true;
                return Loaded::Failed;
            }
            p.loaded = true;
            out_at += static_cast<size_t>(p.stored.size);
            if (!PieceAlone(tif_, job, p)) return Loaded::NotAlone;
        }
        return Loaded::Ok;
    }

    // The serial steps of one piece up to its decoding: 1; 0 after a
    // report; -1 (before any report) when its decoded bytes need more than
    // `room`.
    int Load(Job* job, Piece* p, size_t room) {
        const tmsize_t want = WantedSize(tif_, c_->tiles, p->index, c_->module);
        if (want <= 0) return 0;
        if (static_cast<uint64_t>(want) > room) return -1;
        loading_ = job;
        loading_piece_ = p->index;
        const int r =
            _TIFFLoadStoredPiece(tif_, c_->tiles, p->index, want, &p->stored, ReserveRaw, this);
        if (r < 0) {
            ReportNoSpace(tif_, c_->tiles, p->index, c_->module);
            return 0;
        }
        if (r > 0 && p->stored.copied)
            p->raw_offset = static_cast<size_t>(p->stored.data - job->raw);
        return r;
    }

    static uint8_t* ReserveRaw(void* ctx, uint64_t offset, tmsize_t n, int* filled) {
        return static_cast<Reader*>(ctx)->Reserve(offset, static_cast<size_t>(n), filled);
    }

    // Storage in the loading job for the stored bytes at `offset`: from the
    // bytes read together before, or with the pieces the job takes next when
    // they follow in the file, read here at once.  A read that comes short
    // leaves the piece to the loader's own read and its messages.
    uint8_t* Reserve(uint64_t offset, size_t n, int* filled) {
        Job* job = loading_;
        if (window_job_ == job && offset >= window_off_ && offset - window_off_ <= window_len_ &&
            n <= window_len_ - (offset - window_off_)) {
            *filled = 1;
            return job->raw + window_base_ + (offset - window_off_);
        }
        window_job_ = nullptr;
        const TIFFDirState* td = &tif_->tif_dir;
        const uint64_t filesize = tif_->tif_readsize;
        uint64_t len = n;
        const bool mapped = (tif_->tif_flags & TIFF_MAPPED) && tif_->tif_mapbase != nullptr;
        // Bytes bit-reversed in place by their piece's decoding are never
        // shared with another piece.
        const bool reversed =
            !isFillOrder(tif_, td->td_fillorder) && !(tif_->tif_flags & TIFF_NOBITREV);
        if (c_->per_group == 1 && !mapped && !reversed && filesize > 0 && n < kReadTogether) {
            const uint64_t more = per_job_ > job->groups.size() ? per_job_ - job->groups.size() : 0;
            for (uint64_t k = 1; k <= more && loading_piece_ + k < end_; k++) {
                const auto t = static_cast<uint32_t>(loading_piece_ + k);
                const uint64_t o = _TIFFStripOffset(td, t), c = _TIFFStripByteCount(td, t);
                if (o != offset + len || c == 0 || len + c > kReadTogether || o > filesize ||
                    c > filesize - o)
                    break;
                len += c;
            }
        }
        const size_t base = job->raw_used;
        uint8_t* dst = GrowRaw(job, static_cast<size_t>(len));
        if (dst == nullptr) return len > n ? GrowRaw(job, n) : nullptr;
        if (len > n) {
            const auto cc = static_cast<tmsize_t>(len);
            if (TIFFSeekFile(tif_, offset, SEEK_SET) == offset &&
                TIFFReadProc(tif_, dst, cc) == cc) {
                window_job_ = job;
                window_off_ = offset;
                window_len_ = len;
                window_base_ = base;
                *filled = 1;
                return dst;
            }
            job->raw_used = base + n;
        }
        return dst;
    }

    // A group decoded on the page's own handle: its loaded pieces with their
    // recorded load messages, the rest the serial way.
    bool GroupOnCaller(Job* job, size_t i) {
        const Group& gr = job->groups[i];
        Piece* pieces = &job->pieces[i * c_->per_group];
        SerialBuffers b;
        for (uint16_t k = 0; k < c_->per_group; k++) {
            if (k >= gr.loaded) {
                if (!SerialPiece(*c_, gr.g, k, &b)) return false;
                continue;
            }
            Piece& p = pieces[k];
            _TIFFReplayMessages(tif_, p.load_messages);
            if (!p.loaded) return false;
            b.sizes[k] = _TIFFDecodeStoredPiece(tif_, c_->tiles, p.index, &p.stored, job->Raw(p),
                                                job->out + p.out_offset);
            if (b.sizes[k] < 0) return false;
            _TIFFFree(b.bufs[k]);
            b.bufs[k] = nullptr;
            b.caps[k] = 0;
        }
        uint8_t* data[kMaxPerGroup] = {};
        for (uint16_t k = 0; k < c_->per_group; k++)
            data[k] = k < gr.loaded ? job->out + pieces[k].out_offset : b.bufs[k];
        return c_->use(c_->ctx, gr.g, data, b.sizes) != 0;
    }

    // Private handles for the workers, made when the first job is handed
    // over: the page's decoder is set up by then.
    bool EnsureHandles() {
        if (!c_->handles.empty()) return true;
        c_->handles.assign(pool_->workers.size(), nullptr);
        for (TIFFHandle*& w : c_->handles) {
            w = _TIFFOpenPrivateHandle(tif_, TIFFPrivatePurpose::Decoding);
            if (w == nullptr) return false;
        }
        return true;
    }

    // Hands the job's first `groups` groups to the workers (all by default).
    // The job is the reader's again whatever happens (in flight or spare).
    bool Submit(Job* job, size_t groups = SIZE_MAX) {
        job->worker_groups = std::min(groups, job->groups.size());
        if (!EnsureHandles()) {
            // The job is decoded here, and everything after it too.
            for (TIFFHandle*& w : c_->handles) {
                _TIFFClosePrivateHandle(w);
                w = nullptr;
            }
            serial_only_ = true;
        }
        if (serial_only_) {
            bool ok = Drain();
            for (size_t i = 0; ok && i < job->worker_groups; i++) ok = GroupOnCaller(job, i);
            spare_.push_back(job);
            if (!ok) failed_ = true;
            return ok;
        }
        // Back-pressure: the bytes in flight stay within the budget, and a
        // few jobs per worker keep them busy.
        bool room = MakeRoom(job->Bytes());
        while (room && inflight_.size() >= size_t(pool_->threads) * 2 + 1) room = RetireFront();
        if (!room) {
            spare_.push_back(job);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(pool_->mutex);
            job->seq = c_->submitted_jobs++;
            pool_->queue.push_back(job);
        }
        pool_->work_ready.notify_one();
        inflight_.push_back(job);
        inflight_bytes_ += job->Bytes();
        // Finished jobs are reported as soon as they can be.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(pool_->mutex);
                if (inflight_.empty() || !inflight_.front()->done) break;
            }
            if (!RetireFront()) return false;
        }
        return true;
    }

    // Reports jobs in flight until `bytes` more fit within the budget.
    bool MakeRoom(uint64_t bytes) {
        while (!inflight_.empty() && inflight_bytes_ + bytes > kMemoryBudget)
            if (!RetireFront()) return false;
        return !failed_;
    }

    // Waits for the oldest job and reports its groups in order.
    bool RetireFront() {
        Job* job = inflight_.front();
        {
            std::unique_lock<std::mutex> lock(pool_->mutex);
            pool_->job_done.wait(lock, [job] { return job->done; });
        }
        inflight_.pop_front();
        inflight_bytes_ -= job->Bytes();
        if (!failed_) Report(job);
        spare_.push_back(job);
        return !failed_;
    }

    void Report(Job* job) {
        for (size_t i = 0; i < job->worker_groups && !failed_; i++) {
            const Group& gr = job->groups[i];
            const Piece* pieces = &job->pieces[i * c_->per_group];
            bool ok = true;
            for (uint16_t k = 0; ok && k < gr.loaded; k++) {
                const Piece& p = pieces[k];
                _TIFFReplayMessages(tif_, p.load_messages);
                if (!p.loaded || !p.attempted) {
                    ok = false;
                    break;
                }
                _TIFFReplayMessages(tif_, p.decode_messages);
                if (p.has_tally) tif_->tif_traits->add_tally(tif_, &p.tally);
                ok = p.delivered >= 0;
            }
            _TIFFReplayMessages(tif_, gr.use_messages);
            if (!ok || gr.failed || !gr.used) failed_ = true;
        }
    }

    bool Drain() {
        while (!inflight_.empty())
            if (!RetireFront()) return false;
        return !failed_;
    }

    // Every job handed over is finished before the call returns: the
    // workers use the call's consumer and buffers.
    void WaitAll() {
        while (!inflight_.empty()) {
            Job* job = inflight_.front();
            {
                std::unique_lock<std::mutex> lock(pool_->mutex);
                pool_->job_done.wait(lock, [job] { return job->done; });
            }
            inflight_.pop_front();
            inflight_bytes_ -= job->Bytes();
            spare_.push_back(job);
        }
    }

    TIFFDecodePool* pool_;
    Call* c_;
    TIFFHandle* tif_;
    std::deque<Job*> inflight_;
    uint64_t inflight_bytes_ = 0;
    std::vector<Job*> spare_;
    bool failed_ = false;
    bool serial_only_ = false;
    uint64_t group_out_ = 0; // decoded bytes of a group at most
    uint64_t per_job_ = 1;   // groups handed over at once
    uint64_t end_ = 0;       // one past the last group of the call
    Job* loading_ = nullptr; // the job pieces are being loaded into
    uint32_t loading_piece_ = 0;
    // Stored bytes read together: file bytes [window_off_, +window_len_) at
    // window_base_ in window_job_'s raw bytes.
    Job* window_job_ = nullptr;
    uint64_t window_off_ = 0, window_len_ = 0;
    size_t window_base_ = 0;
};

// The whole call can go to the workers: the page's layout and codec are
// ones the private handles reproduce.
bool PageDecodesInParallel(TIFFHandle* tif, int tiles) {
    const TIFFDirState* td = &tif->tif_dir;
    if ((tiles != 0) != isTiled(tif)) return false; // the readers say why
    if (td->td_stripoffset == nullptr || td->td_stripbytecount == nullptr) return false;
    if (td->td_stripslazy || td->td_imagedepth > 1 || (tiles && td->td_tiledepth > 1)) return false;
    if (tif->tif_flags & TIFF_NOREADRAW) return false;
    if (!_TIFFIsReadOnly(tif)) return false;
    return tif->tif_traits->decode_threads;
}

// The decoded bytes of the first group, worked out without a word: the
// loop reports any trouble in its place.
uint64_t GroupOutBytes(const Call& c, uint32_t g) {
    TIFFMessageSilencer quiet;
    uint64_t bytes = 0;
    for (uint16_t k = 0; k < c.per_group; k++) {
        const tmsize_t n = PieceSize(c.tif, c.tiles, g + k * c.stride);
        if (n <= 0) return 0;
        bytes += static_cast<uint64_t>(n);
    }
    return bytes;
}

} // namespace

extern "C" {

int TIFFSetDecodeThreads(TIFFHandle* tif, int threads) {
    static const char module[] = "TIFFSetDecodeThreads";
    TIFF_REFUSE_NULL_HANDLE(tif, module, 0);
    threads = _TIFFThreadCount(tif, threads, kMaxDecodeThreads, module);
    if (threads < 0) return 0;
    // Workers of another count are stopped; the new ones start with the
    // next call that needs them.
    if (tif->tif_decodepool != nullptr && tif->tif_decodepool->threads != threads)
        _TIFFStopDecodes(tif);
    tif->tif_decodethreads = threads;
    return 1;
}

int TIFFGetDecodeThreads(TIFFHandle* tif) {
    TIFF_REFUSE_NULL_HANDLE(tif, "TIFFGetDecodeThreads", 0);
    return tif->tif_decodethreads > 0 ? tif->tif_decodethreads : 1;
}

void _TIFFStopDecodes(TIFFHandle* tif) {
    TIFFDecodePool* pool = tif->tif_decodepool;
    if (pool == nullptr) return;
    _TIFFJoinPoolWorkers(pool);
    delete pool;
    tif->tif_decodepool = nullptr;
}

int _TIFFDecodeGroups(TIFFHandle* tif, int tiles, uint32_t first, uint32_t count,
                      uint16_t per_group, uint32_t stride, TIFFDecodedGroupProc use, void* ctx,
                      const char* module) {
    if (per_group == 0 || per_group > kMaxPerGroup) return 0;
    Call call;
    call.tif = tif;
    call.tiles = tiles;
    call.per_group = per_group;
    call.stride = stride;
    call.use = use;
    call.ctx = ctx;
    call.module = module;
    const uint32_t end = first + count;
    const int threads = tif->tif_decodethreads;
    if (threads <= 1 || count < 2 || end < first || !PageDecodesInParallel(tif, tiles))
        return SerialGroups(call, first, end);
    const uint64_t group_out = GroupOutBytes(call, first);
    if (group_out == 0 || group_out > kMemoryBudget / 2) return SerialGroups(call, first, end);
    TIFFDecodePool* pool = tif->tif_decodepool;
    if (pool == nullptr) {
        pool = new (std::nothrow) TIFFDecodePool;
        if (pool == nullptr) return SerialGroups(call, first, end);
        pool->threads = threads;
        tif->tif_decodepool = pool;
    }
    if (!StartWorkers(tif, pool)) return SerialGroups(call, first, end);
    int ok;
    {
        Reader reader(pool, &call);
        ok = reader.Run(first, end, group_out);
    }
    tif->tif_curstrip = kNone;
    tif->tif_curtile = kNone;
    return ok;
}

} // extern "C"
