// The read side shared by the read_* fuzz targets: the fuzz input is a TIFF
// file held in memory; it is opened for reading (mapped or through the read
// procedure, chosen by the input's length), and every strip and tile of every
// page whose compression belongs to the target's family is decoded as rows,
// whole strips or tiles, and as stored bytes.  Work per input stays bounded
// by limits on the buffers and rows the harness asks for, like a careful
// caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace fuzzsupport {

void ReadEveryImage(const uint8_t* data, size_t size, std::initializer_list<uint16_t> schemes);

} // namespace fuzzsupport
