/*
 * Reads a TIFF or BigTIFF image held in memory into plain structures that tests can compare with
 * what the library wrote. ParseTiff checks the byte-order mark and the version, then walks the
 * directory chain through ParseIfdAt. ParseIfdAt bounds-checks each directory and entry before
 * copying the value bytes and decoding them with DecodeValues through the anonymous Reader.
 * TiffTypeSize decides both how many bytes an entry's values take and whether they are decoded at
 * all. StripBytes and ImageBytes take a parsed TiffFile together with the same byte vector to pull
 * out stored strip or tile data.
 */
#include "tiff_inspect.h"

#include <cstring>
#include <set>

namespace testsupport {

namespace {

// Reads unsigned integers of 1 to 8 bytes from the buffer in the file's byte order. `b` is a
// reference, so the vector must outlive the Reader.
struct Reader {
    const std::vector<uint8_t>& b;
    bool be;

    // Tests that n bytes from off lie inside the buffer without computing off + n, so huge offsets
    // or lengths cannot wrap around; off == size with n == 0 passes.
    bool has(uint64_t off, uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
    uint64_t get(uint64_t off, unsigned n) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; i++) {
            // Big-endian takes bytes first to last and little-endian last to first: bytes 0x01
            // 0x02 read as 0x0102 in MM files and as 0x0201 in II files.
            unsigned idx = be ? i : n - 1 - i;
            v = (v << 8) | b[off + idx];
        }
        return v;
    }
};

// Copies the top bit of a bytes-wide value into every higher bit. For bytes = 2 and v = 0xFFFE,
// sign is 0x8000, ~0xFFFF is ORed in, and the result 0xFFFFFFFFFFFFFFFE is -2 as int64.
uint64_t SignExtend(uint64_t v, unsigned bytes) {
    if (bytes >= 8) return v;
    uint64_t sign = uint64_t{1} << (bytes * 8 - 1);
    if (v & sign) v |= ~((sign << 1) - 1);
    return v;
}

// Covers the signed integer types SBYTE, SSHORT, SLONG and BigTIFF's SLONG8. SRATIONAL (10) is
// sign-extended separately in DecodeValues.
bool IsSigned(uint16_t type) { return type == 6 || type == 8 || type == 9 || type == 17; }

// Fills e->values from the raw value bytes `data` according to e->type and e->count; the caller
// must supply count x type size bytes. Unknown types (size 0) leave values empty.
void DecodeValues(const Reader& r, const std::vector<uint8_t>& data, TiffEntry* e) {
    std::vector<uint8_t> copy = data;
    Reader dr{copy, r.be};
    unsigned sz = TiffTypeSize(e->type);
    e->values.clear();
    if (sz == 0) return;
    // RATIONAL (5) and SRATIONAL (10) are read as two 4-byte halves per value instead of one
    // 8-byte number, so each value adds two elements.
    if (e->type == 5 || e->type == 10) {
        for (uint64_t i = 0; i < e->count; i++) {
            uint64_t n = dr.get(i * 8, 4), d = dr.get(i * 8 + 4, 4);
            if (e->type == 10) {
                n = SignExtend(n, 4);
                d = SignExtend(d, 4);
            }
            e->values.push_back(n);
            e->values.push_back(d);
        }
        return;
    }
    for (uint64_t i = 0; i < e->count; i++) {
        uint64_t v = dr.get(i * sz, sz);
        if (IsSigned(e->type)) v = SignExtend(v, sz);
        e->values.push_back(v);
    }
}

} // namespace

// The sizes follow TIFF 6.0 plus the BigTIFF types 16 to 18. A 0 here makes ParseIfdAt keep the
// entry with empty data and values and skip its value range check.
unsigned TiffTypeSize(uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18: return 8;
    default: return 0;
    }
}

// Stops at the first NUL or at the end of data, so an ASCII value without a terminator is still
// returned whole.
std::string TiffEntry::AsString() const {
    std::string s;
    for (uint8_t c : data) {
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

double TiffEntry::Rational(size_t i) const {
    // Both elements of pair i must exist. A missing pair or a zero denominator gives 0.0 rather
    // than an error.
    if (2 * i + 1 >= values.size()) return 0.0;
    if (type == 10) {
        // For SRATIONAL the 64-bit elements were sign-extended, so narrowing to int32_t gets the
        // signed parts back: 0xFFFFFFFFFFFFFFFF becomes -1.
        auto n = static_cast<int32_t>(values[2 * i]);
        auto d = static_cast<int32_t>(values[2 * i + 1]);
        return d == 0 ? 0.0 : static_cast<double>(n) / d;
    }
    uint64_t n = values[2 * i], d = values[2 * i + 1];
    return d == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(d);
}

double TiffEntry::Real(size_t i) const {
    if (i >= values.size()) return 0.0;
    // Type 11 keeps its 32 IEEE bits in the low half of the element. Every other type is
    // reinterpreted as the 64 bits of a double.
    if (type == 11) {
        auto bits = static_cast<uint32_t>(values[i]);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    double d;
    uint64_t bits = values[i];
    std::memcpy(&d, &bits, 8);
    return d;
}

// A linear search; with duplicate tags, the first entry in file order wins.
const TiffEntry* TiffIfd::find(uint16_t tag) const {
    for (const auto& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

uint64_t TiffIfd::value(uint16_t tag, uint64_t dflt) const {
    const TiffEntry* e = find(tag);
    if (!e || e->values.empty()) return dflt;
    return e->values[0];
}

// A directory is laid out as count, entries, then the next link. Classic files use a 2-byte count,
// 12-byte entries and 4-byte fields; BigTIFF uses 8, 20 and 8. On failure, out->entries holds the
// entries that passed before the failing one.
bool ParseIfdAt(const std::vector<uint8_t>& bytes, const TiffFile& file, uint64_t offset,
                TiffIfd* out, std::string* error) {
    Reader r{bytes, file.big_endian};
    const unsigned cnt_size = file.bigtiff ? 8 : 2;
    const unsigned ent_size = file.bigtiff ? 20 : 12;
    const unsigned fld_size = file.bigtiff ? 8 : 4;
    *out = TiffIfd{};
    out->offset = offset;
    if (!r.has(offset, cnt_size)) {
        *error = "directory offset " + std::to_string(offset) + " outside the file";
        return false;
    }
    uint64_t n = r.get(offset, cnt_size);
    out->count_raw = n;
    uint64_t ents = offset + cnt_size;
    // Comparing n first with the number of whole entries the file could hold keeps n * ent_size
    // from overflowing. Only then must the entries and the next link both fit.
    if (n > (bytes.size() / ent_size) || !r.has(ents, n * ent_size + fld_size)) {
        *error = "directory at " + std::to_string(offset) + " truncated";
        return false;
    }
    for (uint64_t i = 0; i < n; i++) {
        uint64_t eo = ents + i * ent_size;
        TiffEntry e;
        e.entry_offset = eo;
        e.tag = static_cast<uint16_t>(r.get(eo, 2));
        e.type = static_cast<uint16_t>(r.get(eo + 2, 2));
        e.count = r.get(eo + 4, file.bigtiff ? 8 : 4);
        uint64_t field = eo + (file.bigtiff ? 12 : 8);
        e.value_or_offset = r.get(field, fld_size);
        unsigned sz = TiffTypeSize(e.type);
        if (sz != 0) {
            // Because sz is at most 8, a count no larger than the file size keeps count * sz from
            // overflowing.
            if (e.count > bytes.size()) {
                *error = "entry " + std::to_string(e.tag) + " count beyond the file";
                return false;
            }
            uint64_t len = e.count * sz;
            uint64_t src = field;
            // The value sits in the field itself when its bytes fit. A classic SHORT with count 2
            // (4 bytes) is inline; with count 3 (6 bytes) it is read at value_or_offset. BigTIFF
            // fields hold up to 8 bytes.
            e.inline_value = len <= fld_size;
            if (!e.inline_value) src = e.value_or_offset;
            if (!r.has(src, len)) {
                *error = "value of tag " + std::to_string(e.tag) + " outside the file";
                return false;
            }
            e.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(src),
                          bytes.begin() + static_cast<std::ptrdiff_t>(src + len));
            DecodeValues(r, e.data, &e);
        }
        out->entries.push_back(std::move(e));
    }
    // The next-directory link follows the last entry; a link of 0 ends the chain in ParseTiff.
    out->next = r.get(ents + n * ent_size, fld_size);
    out->size = cnt_size + n * ent_size + fld_size;
    return true;
}

// On any failure the error is set and parsing stops; directories already read stay in ifds.
TiffFile ParseTiff(const std::vector<uint8_t>& bytes) {
    TiffFile tf;
    if (bytes.size() < 8) {
        tf.error = "file shorter than a header";
        return tf;
    }
    if (bytes[0] == 'M' && bytes[1] == 'M')
        tf.big_endian = true;
    else if (bytes[0] == 'I' && bytes[1] == 'I')
        tf.big_endian = false;
    else {
        tf.error = "bad byte order mark";
        return tf;
    }
    Reader r{bytes, tf.big_endian};
    uint64_t version = r.get(2, 2);
    if (version == 42) {
        tf.first_ifd = r.get(4, 4);
    } else if (version == 43) {
        tf.bigtiff = true;
        // A BigTIFF header must be at least 16 bytes, with an offset size of 8 and a zero word
        // before the 8-byte first offset.
        if (bytes.size() < 16 || r.get(4, 2) != 8 || r.get(6, 2) != 0) {
            tf.error = "bad BigTIFF header";
            return tf;
        }
        tf.first_ifd = r.get(8, 8);
    } else {
        tf.error = "bad version " + std::to_string(version);
        return tf;
    }
    std::set<uint64_t> seen;
    uint64_t off = tf.first_ifd;
    while (off != 0) {
        // A repeated offset means a loop. A chain 8 -> 100 -> 8 keeps both directories and stops
        // with the error at 8.
        if (!seen.insert(off).second) {
            tf.error = "directory chain loops at " + std::to_string(off);
            return tf;
        }
        TiffIfd ifd;
        // ParseIfdAt writes its message into tf.error directly, and the directory that failed is
        // not appended.
        if (!ParseIfdAt(bytes, tf, off, &ifd, &tf.error)) return tf;
        off = ifd.next;
        tf.ifds.push_back(std::move(ifd));
    }
    return tf;
}

std::vector<uint8_t> StripBytes(const std::vector<uint8_t>& file, const TiffFile& tf, size_t ifd,
                                size_t strip) {
    if (ifd >= tf.ifds.size()) return {};
    const TiffIfd& d = tf.ifds[ifd];
    // The strip tags 273/279 are used when both exist. If either is absent, both are taken from
    // the tile tags 324/325 instead.
    const TiffEntry* offs = d.find(273);
    const TiffEntry* cnts = d.find(279);
    if (!offs || !cnts) {
        offs = d.find(324);
        cnts = d.find(325);
    }
    if (!offs || !cnts || strip >= offs->values.size() || strip >= cnts->values.size()) return {};
    uint64_t o = offs->values[strip], n = cnts->values[strip];
    // Written as a subtraction so that o + n cannot wrap. A strip that reaches past the end of the
    // file gives an empty vector.
    if (o > file.size() || n > file.size() - o) return {};
    return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(o),
                                file.begin() + static_cast<std::ptrdiff_t>(o + n));
}

// The number of strips comes from the offsets tag alone. A strip whose byte count is absent or
// whose range leaves the file adds nothing, so the result can be shorter than the sum of the
// counts.
std::vector<uint8_t> ImageBytes(const std::vector<uint8_t>& file, const TiffFile& tf, size_t ifd) {
    std::vector<uint8_t> all;
    if (ifd >= tf.ifds.size()) return all;
    const TiffIfd& d = tf.ifds[ifd];
    const TiffEntry* offs = d.find(273);
    if (!offs) offs = d.find(324);
    if (!offs) return all;
    for (size_t s = 0; s < offs->values.size(); s++) {
        auto part = StripBytes(file, tf, ifd, s);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace testsupport
