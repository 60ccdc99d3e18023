/*
 * Opens the file, reads its headers, closes it, then classifies the page and, for a bit-field
 * page, its masks, each step checked with a non-fatal expectation so later steps still run.
 */
#include "bmp_page_info.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

BmpPageInfo BmpInfoOf(const std::string& path) {
    BmpPageInfo info;
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(BmpReadHeaders(fd, &info), BmpHeaderStatus::Ok);
    close(fd);
    EXPECT_TRUE(BmpClassify(&info));
    if (info.bit_fields()) {
        int which = 0;
        EXPECT_EQ(BmpClassifyMasks(&info, &which), BmpMaskStatus::Ok);
    }
    return info;
}

} // namespace testsupport
