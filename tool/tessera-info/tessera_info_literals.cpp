// The bytes and numbers of tessera-info's reports as literals: JSON
// strings, quoted terminal text and shortest decimals.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessera_info.h"

namespace {

// The escapes JSON strings and quoted text share; null for any other byte.
const char* CommonEscape(unsigned char c) {
    // Only these five bytes get a short escape; each caller handles the other control bytes in its
    // own way.
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    default: return nullptr;
    }
}

} // namespace

std::string JsonString(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    auto escape = [&](unsigned cp) {
        out += "\\u00";
        out += hex[(cp >> 4) & 0xF];
        out += hex[cp & 0xF];
    };
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (const char* e = CommonEscape(c))
                out += e;
            else if (c < 0x20 || c == 0x7F)
                escape(c);
            else
                out += static_cast<char>(c);
            i++;
            continue;
        }
        // A well-formed UTF-8 sequence (no overlongs, no surrogates, at
        // most U+10FFFF) is kept as it is.
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        // The lead byte fixes the length and the smallest code point that length may encode; 0x80
        // to 0xC1 and 0xF5 upward leave len at 0 and are escaped alone.
        if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, cp = c & 0x07, min = 0x10000;
        // A sequence that runs past the end is rejected, and its lead byte is escaped.
        bool good = len > 0 && i + len <= bytes.size();
        for (size_t k = 1; good && k < len; k++) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Example: E2 82 AC builds cp 0x2, then 0x82, then 0x20AC, which is at least 0x800 and is
        // kept; E0 80 80 decodes to 0 and is rejected as overlong.
        if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        if (good) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            // Only the lead byte is escaped and scanning resumes at the next byte, so any stray
            // continuation bytes after it are each escaped on their own.
            escape(c);
            i++;
        }
    }
    return out + "\"";
}

// Terminal quoting works byte by byte in ASCII: every byte from 0x7F up, UTF-8 included, shows as
// \xHH (0xE9 as \xe9), and NUL shows as \0.
std::string QuotedText(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (const char* e = CommonEscape(c))
            out += e;
        else if (c == 0)
            out += "\\0";
        else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// to_chars with no precision gives the shortest text that reads back to the same value.
std::string DecimalText(double v, bool single_precision) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Narrowing to float first makes a single-precision value print as that float: 0.1f gives 0.1,
    // not the double expansion 0.10000000149011612.
    const auto r = single_precision ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                                    : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
