// Builds small TIFF files entry by entry, classic or BigTIFF, in either byte
// order, including the broken ones a reader must survive: any type, count or
// value field can be given raw, and any directory can link anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class TiffBuilder {
public:
    explicit TiffBuilder(bool bigtiff = false, bool bigendian = false);

    // Bytes placed right behind the header, in the order given; returns
    // their file offset (known at once, so entries can point at them).
    uint64_t Data(const std::vector<uint8_t>& bytes);

    // An entry of the current directory with values of its type, encoded in
    // the file's byte order (RATIONAL/SRATIONAL: numerator, denominator
    // pairs; FLOAT/DOUBLE: the IEEE bits). The count is the number of values
    // unless given.
    TiffBuilder& Entry(uint16_t tag, uint16_t type, const std::vector<uint64_t>& values);
    TiffBuilder& Short(uint16_t tag, std::vector<uint64_t> values);
    TiffBuilder& Long(uint16_t tag, std::vector<uint64_t> values);
    TiffBuilder& Ascii(uint16_t tag, const std::string& bytes); // count = bytes.size()
    // An entry whose count and value-or-offset field are taken as they are.
    TiffBuilder& Raw(uint16_t tag, uint16_t type, uint64_t count, uint64_t field);

    // Finishes the current directory and starts the next one of the chain.
    TiffBuilder& NextDirectory();
    // The current directory links to directory k of the chain (a loop) or
    // to a raw offset, instead of the next one.
    TiffBuilder& LinkTo(int k);
    TiffBuilder& LinkRaw(uint64_t offset);
    // The current directory's entry count as written, whatever it holds.
    TiffBuilder& CountRaw(uint64_t count);

    std::vector<uint8_t> Build() const;
    // File offsets of the directories in the last Build().
    const std::vector<uint64_t>& DirectoryOffsets() const { return offsets_; }

    // A minimal 8-bit grey directory: width x length, one strip at data_off
    // holding width*length bytes (no data is placed; see Data()).
    TiffBuilder& GreyImage(uint32_t width, uint32_t length, uint64_t data_off);

    bool bigtiff() const { return big_; }
    bool bigendian() const { return be_; }

private:
    struct RawEntry {
        uint16_t tag, type;
        uint64_t count;
        std::vector<uint8_t> data; // value bytes in file order (used when !raw)
        bool raw = false;
        uint64_t field = 0;
    };
    struct Dir {
        std::vector<RawEntry> entries;
        int link_to = -1; // -1: the next directory (or 0 for the last)
        bool link_raw = false;
        uint64_t link = 0;
        bool count_raw = false;
        uint64_t count = 0;
    };
    void Put(std::vector<uint8_t>& out, uint64_t v, unsigned width) const;

    bool big_, be_;
    std::vector<uint8_t> data_;
    std::vector<Dir> dirs_;
    mutable std::vector<uint64_t> offsets_;
};

} // namespace testsupport
