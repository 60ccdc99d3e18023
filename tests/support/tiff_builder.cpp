/*
 * Assembles TIFF or BigTIFF images byte by byte for tests, malformed ones included. The entry
 * methods append to the last directory in dirs_, and NextDirectory starts a new one. Data appends
 * to a blob placed right after the header and returns the offset the bytes will have. Build writes
 * the header, then the blob, then each directory followed by its out-of-line values. Only after
 * every offset is known does it fill in the first-directory field and each next-directory link, so
 * LinkTo can point forward or backward.
 */
#include "tiff_builder.h"

#include <cstring>

#include "tiff_inspect.h"

namespace testsupport {

TiffBuilder::TiffBuilder(bool bigtiff, bool bigendian) : big_(bigtiff), be_(bigendian) {
    // Starts with one empty directory, so entries can be added right away.
    dirs_.emplace_back();
}

void TiffBuilder::Put(std::vector<uint8_t>& out, uint64_t v, unsigned width) const {
    for (unsigned i = 0; i < width; i++) {
        // Big-endian takes the top byte first, little-endian the low byte first: 0x0102 in 2 bytes
        // becomes 01 02 or 02 01.
        const unsigned shift = 8 * (be_ ? width - 1 - i : i);
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

uint64_t TiffBuilder::Data(const std::vector<uint8_t>& bytes) {
    // The blob follows the 8-byte classic header or the 16-byte BigTIFF header, so the first Data
    // call returns 8 or 16.
    const uint64_t off = (big_ ? 16 : 8) + data_.size();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return off;
}

TiffBuilder& TiffBuilder::Entry(uint16_t tag, uint16_t type, const std::vector<uint64_t>& values) {
    RawEntry e{tag, type, 0, {}, false, 0};
    const unsigned size = TiffTypeSize(type);
    // RATIONAL and SRATIONAL values come in numerator/denominator pairs of 4 bytes each: {1,2,3,4}
    // gives count 2 and 8 bytes.
    if (type == 5 || type == 10) {
        e.count = values.size() / 2;
        for (uint64_t v : values) Put(e.data, v, 4);
    } else {
        e.count = values.size();
        // Every other type writes each value in TiffTypeSize(type) bytes, and the count is the
        // number of values.
        for (uint64_t v : values) Put(e.data, v, size);
    }
    dirs_.back().entries.push_back(e);
    return *this;
}

TiffBuilder& TiffBuilder::Short(uint16_t tag, std::vector<uint64_t> values) {
    return Entry(tag, 3, values);
}

TiffBuilder& TiffBuilder::Long(uint16_t tag, std::vector<uint64_t> values) {
    return Entry(tag, 4, values);
}

TiffBuilder& TiffBuilder::Ascii(uint16_t tag, const std::string& bytes) {
    // The ASCII count is the string's byte count as given; no terminating NUL is added.
    RawEntry e{tag, 2, bytes.size(), std::vector<uint8_t>(bytes.begin(), bytes.end()), false, 0};
    dirs_.back().entries.push_back(e);
    return *this;
}

TiffBuilder& TiffBuilder::Raw(uint16_t tag, uint16_t type, uint64_t count, uint64_t field) {
    // A raw entry writes count and value field exactly as given, with no data behind it, so the
    // field can hold any offset or value.
    dirs_.back().entries.push_back(RawEntry{tag, type, count, {}, true, field});
    return *this;
}

TiffBuilder& TiffBuilder::NextDirectory() {
    dirs_.emplace_back();
    return *this;
}

TiffBuilder& TiffBuilder::LinkTo(int k) {
    dirs_.back().link_to = k;
    return *this;
}

TiffBuilder& TiffBuilder::LinkRaw(uint64_t offset) {
    dirs_.back().link_raw = true;
    dirs_.back().link = offset;
    return *this;
}

// Only the count written before the entries changes; the entries laid out stay the same.
TiffBuilder& TiffBuilder::CountRaw(uint64_t count) {
    dirs_.back().count_raw = true;
    dirs_.back().count = count;
    return *this;
}

// Tags 256 to 279 describe one uncompressed 8-bit grey strip of width*length bytes at data_off,
// with RowsPerStrip equal to the length.
TiffBuilder& TiffBuilder::GreyImage(uint32_t width, uint32_t length, uint64_t data_off) {
    Long(256, {width});
    Long(257, {length});
    Short(258, {8});
    Short(259, {1});
    Short(262, {1});
    Long(273, {data_off});
    Short(277, {1});
    Long(278, {length});
    Long(279, {uint64_t{width} * length});
    return *this;
}

std::vector<uint8_t> TiffBuilder::Build() const {
    const unsigned fieldsize = big_ ? 8 : 4;
    const unsigned entrysize = big_ ? 20 : 12;
    const unsigned countsize = big_ ? 8 : 2;
    std::vector<uint8_t> out;
    out.push_back(be_ ? 'M' : 'I');
    out.push_back(be_ ? 'M' : 'I');
    Put(out, big_ ? 43 : 42, 2);
    if (big_) {
        Put(out, 8, 2);
        Put(out, 0, 2);
    }
    // The first-directory offset is written as 0 here and patched once the offsets are known.
    const size_t first_field = out.size();
    Put(out, 0, fieldsize);
    out.insert(out.end(), data_.begin(), data_.end());

    // Lay the directories out: each followed by its out-of-line values.
    offsets_.assign(dirs_.size(), 0);
    std::vector<size_t> link_fields(dirs_.size());
    for (size_t d = 0; d < dirs_.size(); d++) {
        // Each directory, and each out-of-line value, starts on an even offset; a pad byte is
        // added when needed.
        if (out.size() & 1) out.push_back(0);
        offsets_[d] = out.size();
        const Dir& dir = dirs_[d];
        // After CountRaw, the count written may differ from the number of entries actually laid
        // out.
        const uint64_t n = dir.count_raw ? dir.count : dir.entries.size();
        Put(out, n, countsize);
        const size_t entries_at = out.size();
        // The entry slots are reserved first and filled in place, because out-of-line values are
        // appended after the link field while the entries are built.
        out.resize(out.size() + entrysize * dir.entries.size());
        link_fields[d] = out.size();
        Put(out, 0, fieldsize);
        for (size_t i = 0; i < dir.entries.size(); i++) {
            const RawEntry& e = dir.entries[i];
            std::vector<uint8_t> ent;
            Put(ent, e.tag, 2);
            Put(ent, e.type, 2);
            Put(ent, e.count, big_ ? 8 : 4);
            if (e.raw) {
                Put(ent, e.field, fieldsize);
            } else if (e.data.size() <= fieldsize) {
                ent.insert(ent.end(), e.data.begin(), e.data.end());
                ent.resize(entrysize, 0);
            } else {
                if (out.size() & 1) out.push_back(0);
                // Otherwise the field holds the offset where the values are appended right now; a
                // 6-byte value in classic TIFF goes out of line.
                Put(ent, out.size(), fieldsize);
                out.insert(out.end(), e.data.begin(), e.data.end());
            }
            std::memcpy(out.data() + entries_at + entrysize * i, ent.data(), entrysize);
        }
    }
    auto put_at = [&](size_t pos, uint64_t v) {
        std::vector<uint8_t> b;
        Put(b, v, fieldsize);
        std::memcpy(out.data() + pos, b.data(), fieldsize);
    };
    if (!offsets_.empty()) put_at(first_field, offsets_[0]);
    for (size_t d = 0; d < dirs_.size(); d++) {
        const Dir& dir = dirs_[d];
        // By default each directory links to the next one, and the last ends the chain with 0.
        // LinkRaw overrides this first, then LinkTo.
        uint64_t link = d + 1 < dirs_.size() ? offsets_[d + 1] : 0;
        if (dir.link_raw)
            link = dir.link;
        else if (dir.link_to >= 0)
            link = offsets_[static_cast<size_t>(dir.link_to)];
        put_at(link_fields[d], link);
    }
    return out;
}

} // namespace testsupport
