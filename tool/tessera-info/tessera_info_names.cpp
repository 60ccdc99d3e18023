// tessera-info's names of data types and of enumerated values.
#include "tessera_info_model.h"

namespace tessera_info {

// Names each data type for a tag's "type" field; TIFF_NOTYPE and any unlisted type give "", which
// the JSON report writes as null.
const char* TypeName(TIFFDataType t) {
    switch (t) {
    case TIFF_BYTE: return "BYTE";
    case TIFF_ASCII: return "ASCII";
    case TIFF_SHORT: return "SHORT";
    case TIFF_LONG: return "LONG";
    case TIFF_RATIONAL: return "RATIONAL";
    case TIFF_SBYTE: return "SBYTE";
    case TIFF_UNDEFINED: return "UNDEFINED";
    case TIFF_SSHORT: return "SSHORT";
    case TIFF_SLONG: return "SLONG";
    case TIFF_SRATIONAL: return "SRATIONAL";
    case TIFF_FLOAT: return "FLOAT";
    case TIFF_DOUBLE: return "DOUBLE";
    case TIFF_IFD: return "IFD";
    case TIFF_LONG8: return "LONG8";
    case TIFF_SLONG8: return "SLONG8";
    case TIFF_IFD8: return "IFD8";
    default: return "";
    }
}

// Null for any value outside the listed ones, so the JSON report shows null for the name while
// still giving the number beside it.
const char* PhotometricName(uint16_t v) {
    switch (v) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white";
    case PHOTOMETRIC_MINISBLACK: return "min-is-black";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "separated";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return nullptr;
    }
}

// Follows the same rule as PhotometricName: an unlisted sample format yields null, and the numeric
// value is still printed.
const char* SampleFormatName(uint16_t v) {
    switch (v) {
    case SAMPLEFORMAT_UINT: return "unsigned integer";
    case SAMPLEFORMAT_INT: return "signed integer";
    case SAMPLEFORMAT_IEEEFP: return "IEEE floating point";
    case SAMPLEFORMAT_VOID: return "untyped";
    case SAMPLEFORMAT_COMPLEXINT: return "complex signed integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex IEEE floating point";
    default: return nullptr;
    }
}

// Only the two standard configurations have names; any other stored value gets null.
const char* PlanarName(uint16_t v) {
    switch (v) {
    case PLANARCONFIG_CONTIG: return "contiguous";
    case PLANARCONFIG_SEPARATE: return "separate";
    default: return nullptr;
    }
}

} // namespace tessera_info
