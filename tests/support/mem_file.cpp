/*
 * Client procedures that let TIFFClientOpen read and write a MemFile. Every call works on the
 * shared byte vector at the shared position pos, and counts itself in reads, writes or seeks, so
 * tests can see how the library used the file. Writes past the end grow the vector, and seeks may
 * leave pos past the end, where reads then return 0. MemOpen rewinds pos before handing over the
 * procedures, and it passes no mapping procedures.
 */
#include "mem_file.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    f->reads++;
    // A negative count fails with -1, though the call has already been counted.
    if (n < 0) return -1;
    if (f->pos >= f->bytes.size()) return 0;
    uint64_t avail = f->bytes.size() - f->pos;
    uint64_t take = std::min<uint64_t>(avail, static_cast<uint64_t>(n));
    std::memcpy(buf, f->bytes.data() + f->pos, take);
    f->pos += take;
    return static_cast<tmsize_t>(take);
}

tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    f->writes++;
    if (n < 0) return -1;
    // A write that would carry the total past fail_writes_after fails whole, with nothing copied:
    // with limit 100 and 90 written, n 20 fails (110 > 100) and n 10 succeeds.
    if (f->fail_writes_after >= 0 && f->written + n > f->fail_writes_after) return -1;
    uint64_t end = f->pos + static_cast<uint64_t>(n);
    // After a seek past the end, resize fills the gap between the old end and pos with zeros.
    if (end > f->bytes.size()) f->bytes.resize(end);
    if (n > 0) std::memcpy(f->bytes.data() + f->pos, buf, static_cast<size_t>(n));
    f->pos = end;
    f->written += n;
    return n;
}

uint64_t MemSeek(thandle_t h, uint64_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    f->seeks++;
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<int64_t>(f->pos);
    else if (whence == SEEK_END)
        base = static_cast<int64_t>(f->bytes.size());
    int64_t target = base + static_cast<int64_t>(off);
    // A target before the start fails with UINT64_MAX and leaves pos where it was.
    if (target < 0) return UINT64_MAX;
    f->pos = static_cast<uint64_t>(target);
    return f->pos;
}

int MemClose(thandle_t h) {
    static_cast<MemFile*>(h)->closed = true;
    return 0;
}

uint64_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }

int MemMap(thandle_t h, void** base, uint64_t* size) {
    auto* f = static_cast<MemFile*>(h);
    *base = f->bytes.data();
    *size = f->bytes.size();
    return 1;
}

void MemUnmap(thandle_t, void*, uint64_t) {}

TIFFHandle* MemOpen(MemFile* f, const char* mode, const char* name) {
    // Rewinding means a MemFile that was written and is then reopened, say with "r", is read from
    // its first byte.
    f->pos = 0;
    return TIFFClientOpen(name, mode, f, MemRead, MemWrite, MemSeek, MemClose, MemSize, nullptr,
                          nullptr);
}

} // namespace testsupport
