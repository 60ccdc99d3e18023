// The converter's own description of a BMP file's page, for the tests of
// the rules that size its output.
#pragma once

#include <string>

#include "bmp_reader.h"

namespace testsupport {

// The file's headers read and classified as the converter does (the masks
// too, for a bit-field page); each step that fails adds a test failure.
BmpPageInfo BmpInfoOf(const std::string& path);

} // namespace testsupport
