#include "pixfold_stored_rows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "block_read_ahead.h"
#include "pixfold_progress.h"
#include "pixfold_row_samples.h"

namespace pixfold {

namespace {

// Stored rows come from the file in blocks of at most this many bytes: a read
// per block instead of a seek and a read per row, with memory bounded
// whatever the picture's size.
constexpr uint64_t kStoredReadBlock = uint64_t{1} << 18;
// Reading ahead on a second thread pays for starting the thread only on pages
// of at least this many bytes; smaller pages are read as they are served.
constexpr uint64_t kReadAheadMinimum = uint64_t{4} << 20;

// Serves the stored rows of an uncompressed page in the order that yields the
// top row first. A bottom-up file is read block by block from its end, each
// block served from its last row back to its first. A row is handed out
// where it lies in the block when its prepared form fits in the stored bytes
// (in_place), and copied to the caller's row buffer otherwise. With
// read_ahead, a large page of a regular file is read one block ahead on a
// second thread, into a second block.
class StoredRowReader {
public:
    StoredRowReader(int fd, const BmpPageInfo& info, uint32_t row_size, bool in_place,
                    bool read_ahead)
        : fd_(fd), info_(info), row_size_(row_size), in_place_(in_place) {
        // A row longer than a block is read on its own into the caller's
        // row buffer, so memory stays one row as before; so are all rows
        // when there is no room for a block.
        const uint64_t rows = std::min<uint64_t>(kStoredReadBlock / row_size, info.height);
        if (rows > 1) block_[0] = AllocBytes(rows * row_size);
        block_rows_ = block_[0] != nullptr ? static_cast<uint32_t>(rows) : 1;
        struct stat st;
        if (read_ahead && block_[0] != nullptr && info.height > block_rows_ &&
            uint64_t{info.height} * row_size >= kReadAheadMinimum && fstat(fd, &st) == 0 &&
            S_ISREG(st.st_mode)) {
            block_[1] = AllocBytes(rows * row_size);
            if (block_[1] != nullptr && !ahead_.Start(fd)) {
                PageResources::FreeBuffer(block_[1]);
                block_[1] = nullptr;
            }
        }
    }
    StoredRowReader(const StoredRowReader&) = delete;
    StoredRowReader& operator=(const StoredRowReader&) = delete;
    ~StoredRowReader() {
        ahead_.Stop(); // it may be reading into a block
        PageResources::FreeBuffer(block_[0]);
        PageResources::FreeBuffer(block_[1]);
    }

    // The stored bytes of output row r (rows asked for in ascending order),
    // in the block or copied to out; null after reporting why the row is not
    // there. The row may be changed in place until the next call.
    uint8_t* Fetch(const char* name, uint32_t r, uint8_t* out) {
        const uint32_t stored = info_.top_down ? r : info_.height - 1 - r;
        if (!loaded_ || stored < lo_ || stored >= hi_) {
            if (!Load(name, r, stored, out)) return nullptr;
        }
        // The file shrank after its size was checked: the rows past its end
        // are missing.
        if (stored >= lo_ + present_) {
            TIFFReportError(name, "scanline %lu: Read error", static_cast<unsigned long>(r));
            return nullptr;
        }
        if (block_[0] == nullptr) return out;
        uint8_t* row = block_[current_] + static_cast<size_t>(stored - lo_) * row_size_;
        if (in_place_) return row;
        std::memcpy(out, row, row_size_);
        return out;
    }

private:
    // The rows of the block that holds stored row `stored`, in the order
    // blocks are served.
    void BlockOf(uint32_t stored, uint32_t* lo, uint32_t* hi) const {
        if (info_.top_down) {
            *lo = stored;
            *hi = static_cast<uint32_t>(
                std::min<uint64_t>(info_.height, uint64_t{stored} + block_rows_));
        } else {
            *hi = stored + 1;
            *lo = *hi > block_rows_ ? *hi - block_rows_ : 0;
        }
    }

    uint64_t OffsetOf(uint32_t row) const { return info_.data_offset + uint64_t{row} * row_size_; }

    bool Load(const char* name, uint32_t r, uint32_t stored, uint8_t* out) {
        BlockOf(stored, &lo_, &hi_);
        loaded_ = true;
        present_ = 0;
        const uint64_t offset = OffsetOf(lo_);
        const size_t want = static_cast<size_t>(uint64_t{hi_ - lo_} * row_size_);
        long long got;
        int error = 0;
        if (ahead_.started()) {
            const int next = 1 - current_;
            if (!ahead_.pending_is(offset, want)) {
                if (ahead_.pending()) (void)ahead_.Collect(&error); // a block no longer wanted
                ahead_.Request(offset, block_[next], want);
            }
            got = ahead_.Collect(&error);
            current_ = next;
            // The block served after this one is read meanwhile.
            const bool last = info_.top_down ? hi_ >= info_.height : lo_ == 0;
            if (got == static_cast<long long>(want) && !last) {
                uint32_t lo, hi;
                BlockOf(info_.top_down ? hi_ : lo_ - 1, &lo, &hi);
                ahead_.Request(OffsetOf(lo), block_[1 - current_],
                               static_cast<size_t>(uint64_t{hi - lo} * row_size_));
            }
        } else {
            if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
                loaded_ = false;
                TIFFReportError(name, "scanline %lu: Seek error", static_cast<unsigned long>(r));
                return false;
            }
            got = BmpReadFully(fd_, block_[0] != nullptr ? block_[0] : out, want);
            error = errno;
        }
        if (got < 0) {
            loaded_ = false;
            TIFFReportError(name, "scanline %lu: Read error: %s", static_cast<unsigned long>(r),
                            std::strerror(error));
            return false;
        }
        present_ = static_cast<uint32_t>(static_cast<uint64_t>(got) / row_size_);
        return true;
    }

    int fd_;
    const BmpPageInfo& info_;
    uint32_t row_size_;
    bool in_place_;
    uint8_t* block_[2] = {nullptr, nullptr};
    int current_ = 0; // the block rows are served from
    uint32_t block_rows_ = 1;
    BlockReadAhead ahead_;
    bool loaded_ = false;
    uint32_t lo_ = 0; // stored rows [lo_, hi_) are in the block
    uint32_t hi_ = 0;
    uint32_t present_ = 0; // of them, rows the file still held
};

} // namespace

bool PrepareStoredRows(const char* name, const BmpPageInfo& info, PageResources* res) {
    uint32_t row_size = 0;
    if (!BmpRowSize(info, &row_size)) {
        TIFFReportError(name, "Wrong image parameters; can't allocate space for scanline buffer");
        return false;
    }
    if ((res->row = AllocBytes(row_size)) == nullptr) {
        TIFFReportError(name, "Can't allocate space for scanline buffer");
        return false;
    }
    if (info.bit_fields() || res->expand_bits != 0) {
        const uint64_t bytes =
            static_cast<uint64_t>(info.width) * info.samples_per_pixel * (info.bits_per_sample / 8);
        if ((res->samples = AllocBytes(bytes)) == nullptr ||
            (info.bit_fields() &&
             !BmpMakeChannelTables(info, info.bits_per_sample, info.alpha, &res->channel_tables))) {
            TIFFReportError(name, "Can't allocate space for scanline buffer");
            return false;
        }
    }
    return true;
}

PageResult WriteStoredRows(TIFFHandle* tif, const OutputFile& out, const char* name,
                           const BmpPageInfo& info, PageResources* res) {
    uint32_t row_size = 0;
    BmpRowSize(info, &row_size); // succeeded when the buffer was made
    // A row is prepared where it was read, saving a copy of every byte, when
    // its prepared form (in the layout the page's tags declare) is no longer
    // than the stored row; bit-field rows are only read, into separate
    // samples.
    const uint64_t prepared =
        (static_cast<uint64_t>(info.width) * info.samples_per_pixel * info.bits_per_sample + 7) / 8;
    // The second core reads the next block while this one is converted and
    // written, when the page is encoded on this thread (no compression,
    // PackBits); the other schemes keep every core busy encoding, and a
    // reading thread beside them only slows them.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    const bool read_ahead = TIFFGetEncodeThreads(tif) > 1 && (compression == COMPRESSION_NONE ||
                                                              compression == COMPRESSION_PACKBITS);
    StoredRowReader reader(res->fd, info, row_size,
                           info.bit_fields() || res->expand_bits != 0 || prepared <= row_size,
                           read_ahead);
    for (uint32_t r = 0; r < info.height; ++r) {
        // The size was checked before the page began; a short read means
        // the file shrank meanwhile.
        uint8_t* row = reader.Fetch(name, r, res->row);
        if (row == nullptr) return PageResult::Failed;
        if (TIFFWriteScanline(tif, PrepareRowSamples(row, info, res), r, 0) <= 0)
            return RowNotWritten(out, name, r);
        PixfoldProgressAdd(row_size);
    }
    return PageResult::Converted;
}

} // namespace pixfold
