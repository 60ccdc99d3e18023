// Long chains of pages: linking a new directory costs the same few seeks and
// reads whatever the number of pages before it, and the chain stays right
// through appending to an existing file, rewriting, checkpointing, unlinking
// and SubIFDs.  The chains are checked with the test's own parser and read
// back through the library's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_file.h"
#include "page_writer.h"
#include "tiff_inspect.h"

using namespace testsupport;

namespace {

// A small page, different for every seed.
PageLayout SmallPage() {
    PageLayout s;
    s.width = 5;
    s.length = 3;
    return s;
}

// A handle over an in-memory file, opened with the given mode over the given
// bytes, closed (and so flushed) at scope exit unless the test closed it.
struct Doc {
    explicit Doc(const char* mode, std::vector<uint8_t> initial = {}) {
        file.bytes = std::move(initial);
        tif = MemOpen(&file, mode);
    }
    ~Doc() { Close(); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    void Close() {
        if (tif != nullptr) TIFFCloseFile(tif);
        tif = nullptr;
    }
    MemFile file;
    TIFFHandle* tif = nullptr;
};

struct IoCount {
    int seeks = 0;
    int reads = 0;
    int writes = 0;
};

IoCount Snapshot(const MemFile& f) { return {f.seeks, f.reads, f.writes}; }

IoCount Since(const MemFile& f, const IoCount& before) {
    return {f.seeks - before.seeks, f.reads - before.reads, f.writes - before.writes};
}

// The I/O of writing one whole page (tags, rows, directory).
IoCount PageCost(Doc& w, int seed) {
    const IoCount before = Snapshot(w.file);
    EXPECT_TRUE(WritePage(w.tif, SmallPage(), seed));
    return Since(w.file, before);
}

// Every page of the main chain holds the rows of the expected seed, by the
// test's parser and by the library's reader.
void ExpectPages(const std::vector<uint8_t>& bytes, const std::vector<int>& seeds) {
    const TiffFile tf = ParseTiff(bytes);
    ASSERT_TRUE(tf.ok()) << tf.error;
    ASSERT_EQ(tf.ifds.size(), seeds.size());
    for (size_t i = 0; i < seeds.size(); i++)
        ASSERT_EQ(ImageBytes(bytes, tf, i), PageBytes(SmallPage(), seeds[i])) << "page " << i;

    MemFile f;
    f.bytes = bytes;
    TIFFHandle* tif = MemOpen(&f, "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), seeds.size());
    // A few pages spread over the chain, each reached directly.
    for (size_t i : {size_t{0}, seeds.size() / 2, seeds.size() - 1}) {
        ASSERT_EQ(TIFFSetDirectory(tif, static_cast<uint16_t>(i)), 1) << "page " << i;
        std::vector<uint8_t> got(PageBytes(SmallPage(), 0).size());
        ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, got.data(), static_cast<tmsize_t>(got.size())),
                  static_cast<tmsize_t>(got.size()));
        EXPECT_EQ(got, PageBytes(SmallPage(), seeds[i])) << "page " << i;
    }
    TIFFCloseFile(tif);
}

std::vector<int> Seeds(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; i++) v.push_back(i);
    return v;
}

const char* const kModes[] = {"w", "wb", "w8", "wb8"};

TEST(PageChain, AppendingAPageCostsTheSameWhateverItsNumber) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Doc w(mode);
        ASSERT_NE(w.tif, nullptr);
        IoCount at10, at500;
        for (int i = 0; i < 501; i++) {
            const IoCount c = PageCost(w, i);
            if (i == 10) at10 = c;
            if (i == 500) at500 = c;
        }
        EXPECT_EQ(at500.seeks, at10.seeks);
        EXPECT_EQ(at500.reads, at10.reads);
        EXPECT_EQ(at500.writes, at10.writes);
        // Linking checks one field instead of walking 500 directories.
        EXPECT_LE(at500.reads, 2);
        EXPECT_LE(at500.seeks, 8);
        w.Close();
        ExpectPages(w.file.bytes, Seeds(0, 501));
    }
}

TEST(PageChain, AppendModeWalksTheChainOnce) {
    for (const char* mode : {"w", "w8"}) {
        SCOPED_TRACE(mode);
        std::vector<uint8_t> bytes;
        IoCount steady;
        {
            Doc w(mode);
            for (int i = 0; i < 300; i++) {
                const IoCount c = PageCost(w, i);
                if (i == 299) steady = c;
            }
            w.Close();
            bytes = w.file.bytes;
        }
        Doc a("a", bytes);
        ASSERT_NE(a.tif, nullptr);
        const IoCount first = PageCost(a, 300);
        // The first new page finds the end of the 300 pages ...
        EXPECT_GE(first.reads, 300);
        // ... and every later one costs what a page of a new file costs.
        for (int i = 301; i < 310; i++) {
            const IoCount c = PageCost(a, i);
            EXPECT_EQ(c.reads, steady.reads) << "page " << i;
            EXPECT_EQ(c.seeks, steady.seeks) << "page " << i;
        }
        a.Close();
        ExpectPages(a.file.bytes, Seeds(0, 310));
    }
}

// A checkpointed page that gains entries is written again, in place when
// nothing follows it (its next-directory field moves) and at the end of the
// file otherwise; the next page is linked behind the copy that counts.
TEST(PageChain, CheckpointedPageThatGrowsIsFollowedCorrectly) {
    for (bool data_after : {false, true}) {
        SCOPED_TRACE(data_after ? "moved" : "in place");
        Doc w("w");
        for (int i = 0; i < 20; i++) PageCost(w, i);
        ASSERT_TRUE(SetPageTags(w.tif, SmallPage()));
        if (data_after) {
            ASSERT_TRUE(WriteRows(w.tif, SmallPage(), 20));
        }
        ASSERT_EQ(TIFFCheckpointDirectory(w.tif), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_ARTIST, "someone"), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_IMAGEDESCRIPTION, "a longer page"), 1);
        if (!data_after) {
            ASSERT_TRUE(WriteRows(w.tif, SmallPage(), 20));
        }
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        for (int i = 21; i < 25; i++) PageCost(w, i);
        w.Close();
        ExpectPages(w.file.bytes, Seeds(0, 25));
        const TiffFile tf = ParseTiff(w.file.bytes);
        ASSERT_EQ(tf.ifds.size(), 25u);
        const TiffEntry* artist = tf.ifds[20].find(TIFFTAG_ARTIST);
        ASSERT_NE(artist, nullptr);
        EXPECT_EQ(artist->AsString(), "someone");
    }
}

// The last page written, read back and rewritten (it moves to the end of the
// file), then more pages in the same handle.
TEST(PageChain, RewriteThenAppend) {
    for (const char* mode : {"w", "w8"}) {
        SCOPED_TRACE(mode);
        Doc w(mode);
        for (int i = 0; i < 30; i++) PageCost(w, i);
        w.Close();
        const std::vector<uint8_t> bytes = w.file.bytes;

        for (uint16_t which : {uint16_t{29}, uint16_t{12}, uint16_t{0}}) {
            SCOPED_TRACE("rewritten page " + std::to_string(which));
            Doc u("r+", bytes);
            ASSERT_NE(u.tif, nullptr);
            // A page first, so this handle knows where the chain ends.
            ASSERT_EQ(TIFFCreateDirectory(u.tif), 0);
            PageCost(u, 30);
            ASSERT_EQ(TIFFSetDirectory(u.tif, which), 1);
            ASSERT_EQ(TIFFSetField(u.tif, TIFFTAG_ARTIST, "rewritten"), 1);
            ASSERT_EQ(TIFFRewriteDirectory(u.tif), 1);
            for (int i = 31; i < 34; i++) PageCost(u, i);
            u.Close();
            ExpectPages(u.file.bytes, Seeds(0, 34));
            const TiffFile tf = ParseTiff(u.file.bytes);
            ASSERT_EQ(tf.ifds.size(), 34u);
            for (size_t i = 0; i < tf.ifds.size(); i++)
                EXPECT_EQ(tf.ifds[i].find(TIFFTAG_ARTIST) != nullptr, i == which) << "page " << i;
        }
    }
}

// The page this handle just wrote, rewritten: its new copy ends the chain.
TEST(PageChain, RewriteOfTheLastPageWrittenThenAppend) {
    Doc w("w");
    for (int i = 0; i < 10; i++) PageCost(w, i);
    ASSERT_EQ(TIFFSetDirectory(w.tif, 9), 1);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_ARTIST, "again"), 1);
    ASSERT_EQ(TIFFRewriteDirectory(w.tif), 1);
    const IoCount c = PageCost(w, 10);
    EXPECT_LE(c.reads, 2); // the moved copy's field is known, not searched for
    w.Close();
    ExpectPages(w.file.bytes, Seeds(0, 11));
    const TiffFile tf = ParseTiff(w.file.bytes);
    ASSERT_NE(tf.ifds[9].find(TIFFTAG_ARTIST), nullptr);
}

TEST(PageChain, UnlinkingTheLastPageThenAppending) {
    Doc w("w");
    for (int i = 0; i < 12; i++) PageCost(w, i);
    ASSERT_EQ(TIFFUnlinkDirectory(w.tif, 12), 1); // pages are numbered from 1 here
    PageCost(w, 12);
    ASSERT_EQ(TIFFUnlinkDirectory(w.tif, 5), 1);
    PageCost(w, 13);
    w.Close();
    std::vector<int> seeds = Seeds(0, 11);
    seeds.erase(seeds.begin() + 4);
    seeds.push_back(12);
    seeds.push_back(13);
    ExpectPages(w.file.bytes, seeds);
}

TEST(PageChain, SetDirectoryBetweenPagesKeepsTheChain) {
    Doc w("w");
    for (int i = 0; i < 8; i++) PageCost(w, i);
    ASSERT_EQ(TIFFSetDirectory(w.tif, 3), 1);
    ASSERT_EQ(TIFFCreateDirectory(w.tif), 0);
    PageCost(w, 8);
    ASSERT_EQ(TIFFSetDirectory(w.tif, 0), 1);
    ASSERT_EQ(TIFFCreateDirectory(w.tif), 0);
    PageCost(w, 9);
    w.Close();
    ExpectPages(w.file.bytes, Seeds(0, 10));
}

// SubIFD pages go into their parent's slots and leave the main chain's end
// where it was.
TEST(PageChain, SubIfdPagesBetweenMainPages) {
    for (const char* mode : {"w", "w8"}) {
        for (int nsub : {1, 3}) {
            SCOPED_TRACE(std::string(mode) + " subifds " + std::to_string(nsub));
            Doc w(mode);
            for (int i = 0; i < 5; i++) PageCost(w, i);
            ASSERT_TRUE(SetPageTags(w.tif, SmallPage()));
            std::vector<uint64_t> slots(static_cast<size_t>(nsub), 0);
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SUBIFD, nsub, slots.data()), 1);
            ASSERT_TRUE(WriteRows(w.tif, SmallPage(), 5));
            ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
            for (int k = 0; k < nsub; k++) PageCost(w, 100 + k);
            for (int i = 6; i < 9; i++) {
                const IoCount c = PageCost(w, i);
                EXPECT_LE(c.reads, 2);
            }
            w.Close();
            ExpectPages(w.file.bytes, Seeds(0, 9));
            const TiffFile tf = ParseTiff(w.file.bytes);
            const TiffEntry* e = tf.ifds[5].find(TIFFTAG_SUBIFD);
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(e->values.size(), static_cast<size_t>(nsub));
            for (int k = 0; k < nsub; k++) {
                TiffIfd sub;
                std::string err;
                ASSERT_TRUE(ParseIfdAt(w.file.bytes, tf, e->values[k], &sub, &err)) << err;
                EXPECT_EQ(sub.next, 0u);
                TiffFile one = tf;
                one.ifds = {sub};
                EXPECT_EQ(ImageBytes(w.file.bytes, one, 0), PageBytes(SmallPage(), 100 + k));
            }
        }
    }
}

// The remembered end of the chain is checked before use: a link changed
// behind the handle's back sends it walking the chain again instead of
// cutting off the pages linked there.
TEST(PageChain, ChangedLinkIsFoundAgain) {
    Doc w("wl");
    for (int i = 0; i < 6; i++) PageCost(w, i);
    // Another writer of the same file linked a page after the last one:
    // here, a copy of page 2's directory that ends the chain.
    const TiffFile tf = ParseTiff(w.file.bytes);
    ASSERT_EQ(tf.ifds.size(), 6u);
    const uint64_t link = tf.ifds[5].offset + 2 + 12 * tf.ifds[5].entries.size();
    const auto first = w.file.bytes.begin() + static_cast<long>(tf.ifds[2].offset);
    std::vector<uint8_t> copy(first, first + static_cast<long>(tf.ifds[2].size));
    for (int i = 1; i <= 4; i++) copy[copy.size() - i] = 0;
    const uint64_t at = (w.file.bytes.size() + 1) & ~uint64_t{1};
    w.file.bytes.resize(at);
    w.file.bytes.insert(w.file.bytes.end(), copy.begin(), copy.end());
    for (int i = 0; i < 4; i++) w.file.bytes[link + i] = static_cast<uint8_t>(at >> (8 * i));
    PageCost(w, 7);
    w.Close();
    ExpectPages(w.file.bytes, {0, 1, 2, 3, 4, 5, 2, 7});
}

} // namespace
