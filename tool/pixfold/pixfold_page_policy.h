// The page policy: which BMP pages are refused, how a page is fitted to the
// chosen scheme (JPEG, fax), its colour profile, and its tags. Internal to
// the program.
#pragma once

#include <cstdint>

#include "bmp_reader.h"
#include "pixfold_command_line.h"
#include "pixfold_page.h"
#include "tessera.h"

namespace pixfold {

// Bit-field masks the page cannot be read with are refused, naming the mask.
bool CheckMasks(const char* name, BmpPageInfo* info);

// JPEG holds neither alpha nor more than 8 bits per sample: such a page is
// written without its alpha and with its channels scaled to 8 bits.
// With `warn`, says so.
void FitToJpeg(const char* name, BmpPageInfo* info, const PixfoldSettings& s, bool warn);

// JPEG holds no colour map: under JPEG a palette page is written as its
// colours, 8-bit gray when every colour of the map is gray (entries the
// picture may not use count too, as for fax), RGB otherwise.
// The colours go to res->expand_colour, for the rows to be expanded into.
void FitPaletteToJpeg(const char* name, BmpPageInfo* info, PageResources* res,
                      const PixfoldSettings& s);

inline bool IsFax(uint16_t compression) {
    return compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// A page FitToFax made a fax page of.
inline bool IsBilevel(const BmpPageInfo& info) {
    return info.photometric == PHOTOMETRIC_MINISWHITE;
}

// Fax coding takes bilevel pages only: palette pages whose colour map is
// nothing but black and white. Every entry counts, used or not (entries past
// the palette's length are black), so deciding never needs the pixels. Under
// a fax scheme such a page becomes a 1-bit page in the fax convention (0
// white, 1 black) and black[] gets each index's bit; any other page stays
// as it is, to be written with PackBits.
void FitToFax(BmpPageInfo* info, const BmpColorMap& map, const PixfoldSettings& s,
              uint8_t black[256]);

// The embedded colour profile of a version 5 header, read whole after a
// check against the file's size; a linked one names a file elsewhere, which
// a converter cannot vouch for.
bool ReadProfile(const char* name, const BmpPageInfo& info, PageResources* res);

// Sets the page's tags in their fixed order. Returns false when the library
// refused any of them (it has said why).
bool SetPageTags(TIFFHandle* tif, const char* name, const BmpPageInfo& info,
                 const PageResources& res, PixfoldSettings* s);

} // namespace pixfold
