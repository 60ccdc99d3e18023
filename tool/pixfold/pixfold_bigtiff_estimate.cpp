#include "pixfold_bigtiff_estimate.h"

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pixfold_page_policy.h"
#include "tessera.h"

using pixfold::FitToFax;
using pixfold::FitToJpeg;
using pixfold::IsBilevel;
using pixfold::IsFax;

namespace {

// The page description of one input as far as the size rule needs it, or
// nothing when the page will be refused anyway.
std::optional<BmpPageInfo> ScanInput(const char* name, const PixfoldSettings& s) {
    // A pipe among the inputs is for the page loop alone: not even opened
    // here, since opening a FIFO's reading end lets a waiting writer start
    // writing into a pipe this scan would then close. Without blocking, in
    // case the name changed to a FIFO meanwhile.
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    BmpPageInfo info;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              BmpReadHeaders(fd, &info) == BmpHeaderStatus::Ok && BmpClassify(&info) &&
              info.width > 0;
    if (ok && IsFax(s.compression) && info.photometric == PHOTOMETRIC_PALETTE) {
        // Whether the page is bilevel decides its scheme, and so its bound.
        BmpColorMap map;
        uint8_t black[256] = {};
        ok = BmpReadColorMap(fd, info, &map) == BmpColorMapStatus::Ok;
        if (ok) FitToFax(&info, map, s, black);
        BmpFreeColorMap(&map);
    }
    close(fd);
    if (ok && info.bit_fields()) {
        int which = 0;
        ok = (info.bit_count == 16 || info.bit_count == 32) &&
             BmpClassifyMasks(&info, &which) == BmpMaskStatus::Ok;
        if (ok) FitToJpeg(name, &info, s, false);
    }
    if (!ok) return std::nullopt;
    return info;
}

} // namespace

uint64_t PixfoldPageWorstCase(const BmpPageInfo& info, uint16_t compression) {
    const uint64_t width = info.width > 0 ? static_cast<uint64_t>(info.width) : 0;
    const uint64_t height = info.height;
    const uint64_t row = (width * info.samples_per_pixel * info.bits_per_sample + 7) / 8;
    const uint64_t raw = row * height;
    // The directory and its values: a strip offset and byte count of 8 bytes
    // each for at most one strip a row, the colour map, the profile, the
    // JPEG tables, with room to spare.
    uint64_t total = 8192 + 16 * height;
    if (info.header_size >= 124 && info.color_space == kBmpProfileEmbedded)
        total += info.profile_size;
    switch (compression) {
    case COMPRESSION_NONE: return total + raw;
    case COMPRESSION_LZW:
        // At most one code of at most 12 bits per input byte, a clear code
        // per 4093 codes and the end code of every strip.
        return total + raw + raw / 2 + raw / 2048 + 4 * height;
    case COMPRESSION_DEFLATE:
        // Stored blocks at worst, bounded more loosely still than the
        // library's own bound.
        return total + raw + raw / 8 + raw / 64 + 16 * height;
    case COMPRESSION_ZSTD:
        // Raw blocks at worst: a 3-byte header per 128 KiB block, and a
        // frame header per strip (one a row at worst).
        return total + raw + raw / 1024 + 32 * height;
    case COMPRESSION_JPEG: {
        // A block of 64 samples codes at most one 16-bit code with up to 11
        // extra bits per coefficient, 1665 bits; every byte may be stuffed
        // with a zero after it: 417 bytes. Without subsampling, over the
        // picture padded to whole 16-pixel blocks, three components.
        const uint64_t blocks = ((width + 15) / 16) * ((height + 15) / 16) * 4 * 3;
        return total + blocks * 417 + 2048 * ((height + 7) / 8);
    }
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // A pixel starts at most one run. A run's codes take at most 6 bits
        // per pixel of it (a white run of one; longer runs cost less), a
        // vertical-mode code at most 7, horizontal mode 3 more per two runs,
        // pass codes 4 bits per two changes of the row above: under 10 bits
        // a pixel. A row adds a zero-length first run and an EOL with its
        // tag and fill bits, a strip (one a row at worst) its end code and
        // last byte: under 16 bytes. Two bytes a pixel leave room to spare.
        if (IsBilevel(info)) return total + 2 * width * height + 16 * height;
        break; // written with PackBits
    default: break;
    }
    // PackBits: one count byte per 128 bytes of each row at worst.
    return total + raw + height * (row / 128 + 1);
}

bool PixfoldNeedsBigTiff(const char* const* inputs, int count, const PixfoldSettings& s,
                         uint64_t classic_limit) {
    const uint16_t compression = s.compression != 0 ? s.compression : COMPRESSION_PACKBITS;
    uint64_t total = 8; // the classic header
    for (int i = 0; i < count; ++i) {
        if (const std::optional<BmpPageInfo> info = ScanInput(inputs[i], s)) {
            const uint64_t page = PixfoldPageWorstCase(*info, compression);
            total = page > UINT64_MAX - total ? UINT64_MAX : total + page;
        }
        if (total > classic_limit) return true;
    }
    return false;
}
