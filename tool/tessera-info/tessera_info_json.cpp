// tessera-info's JSON report: one document per file, its pages in an array
// and each directory's sub-directories nested in it.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_info.h"
#include "tessera_info_model.h"
#include "tessera_info_walk.h"

namespace tessera_info {
namespace {

// Writes the document as it goes, two spaces per level.  A list's items
// each start a line of their own; an empty list closes on the line that
// opened it.
class Json {
public:
    // Json holds only the stream; the caller passes each indent and item index, and must pair
    // every list opener with CloseList.
    explicit Json(std::FILE* out) : out_(out) {}
    void Raw(const std::string& s) { std::fputs(s.c_str(), out_); }
    void Line(int indent, const std::string& s) {
        Raw(std::string(static_cast<size_t>(indent) * 2, ' ') + s);
    }
    // Starts item `index` of a list whose items stand at `indent`.
    void Item(int indent, size_t index) {
        // The first item starts a new line after the "[" that ended the opening line; each later
        // one first ends the previous item with a comma. Only the indentation follows, and the
        // caller writes the item's text.
        Raw(index == 0 ? "\n" : ",\n");
        Line(indent, "");
    }
    // Closes a list (and its field) opened on a line at `indent`.
    void CloseList(int indent, bool empty) {
        if (!empty) {
            Raw("\n");
            Line(indent, "");
        }
        // Always ends with a comma, so a list written this way is never the last field of its
        // object.
        Raw("],\n");
    }

private:
    std::FILE* out_;
};

std::string JsonNumber(double v, bool single) {
    // JSON has no NaN or infinity, so those become null where DecimalText would write nan or inf.
    if (!std::isfinite(v)) return "null";
    return DecimalText(v, single);
}

std::string JsonValues(const TagValue& v) {
    std::string out = "[";
    // Text counts its strings (several for InkNames); numbers count only the kept values, so a tag
    // holding 100 values lists 64 here while "count" gives 100.
    const size_t n = v.kind == ValueKind::kText ? v.text.size() : KeptNumbers(v);
    for (size_t i = 0; i < n; i++) {
        if (i > 0) out += ", ";
        switch (v.kind) {
        case ValueKind::kUnsigned: out += std::to_string(v.u[i]); break;
        case ValueKind::kSigned: out += std::to_string(v.s[i]); break;
        case ValueKind::kReal: out += JsonNumber(v.r[i], v.single); break;
        case ValueKind::kText: out += JsonString(v.text[i]); break;
        case ValueKind::kNone: break;
        }
    }
    return out + "]";
}

std::string JsonOrNull(const char* s) { return s != nullptr ? JsonString(s) : "null"; }

// Writes one directory object from its opening brace to its closing one, with no newline or comma
// after it: the caller's next Item, CloseList or Raw supplies them. Recurses for SubIFDs and the
// EXIF directory.
void JsonDirectory(Json& j, const Directory& d, int ind) {
    // Every field but the last ends with a comma; only the closing field of each path passes last.
    auto field = [&](const std::string& k, const std::string& v, bool last = false) {
        j.Line(ind + 1, "\"" + k + "\": " + v + (last ? "\n" : ",\n"));
    };
    j.Raw("{\n");
    field("kind", JsonString(d.key));
    field("label", JsonString(d.label));
    // A directory that was not read, was shown before or is too deep gets only kind, label, offset
    // and status, so a repeated reference prints in full once and then as "shown before".
    const bool shown = d.read && !d.repeat && !d.too_deep;
    field("offset", std::to_string(d.offset));
    if (!shown) {
        // When several flags are set, "too deep" is reported before "shown before", and both
        // before "unreadable".
        const char* status = d.too_deep ? "too deep" : d.repeat ? "shown before" : "unreadable";
        field("status", JsonString(status), true);
        j.Line(ind, "}");
        return;
    }
    field("status", JsonString("read"));
    if (d.image) {
        field("width", std::to_string(d.width));
        field("length", std::to_string(d.length));
        field("samples_per_pixel", std::to_string(d.samples));
        field("bits_per_sample", std::to_string(d.bits));
        field("sample_format", std::to_string(d.sample_format));
        field("sample_format_name", JsonOrNull(SampleFormatName(d.sample_format)));
        // Photometric has no default here: a directory without the tag gets null for both its
        // number and its name.
        field("photometric", d.has_photometric ? std::to_string(d.photometric) : "null");
        field("photometric_name",
              d.has_photometric ? JsonOrNull(PhotometricName(d.photometric)) : "null");
        field("compression", std::to_string(d.compression));
        field("compression_name", JsonOrNull(TIFFGetCompressionName(d.compression)));
        field("planar_configuration", std::to_string(d.planar));
        field("planar_configuration_name", JsonOrNull(PlanarName(d.planar)));
        if (d.tiled)
            field("tiles", "{\"width\": " + std::to_string(d.tile_width) +
                               ", \"length\": " + std::to_string(d.tile_length) +
                               ", \"count\": " + std::to_string(d.nchunks) + "}");
        else
            field("strips", "{\"count\": " + std::to_string(d.nchunks) +
                                ", \"rows_per_strip\": " + std::to_string(d.rows_per_strip) + "}");
    }
    j.Line(ind + 1, "\"tags\": [");
    for (size_t i = 0; i < d.tags.size(); i++) {
        const TagValue& v = d.tags[i];
        std::string t = "{\"tag\": " + std::to_string(v.tag) +
                        ", \"name\": " + (v.known ? JsonString(v.name) : "null") +
                        ", \"type\": " + (v.type.empty() ? "null" : JsonString(v.type)) +
                        ", \"count\": " + std::to_string(v.count) +
                        ", \"values\": " + JsonValues(v);
        // Numbers are truncated when fewer were kept than the tag holds; text only when a string
        // was cut or names beyond the kept number were skipped.
        const bool cut = v.kind == ValueKind::kText ? v.text_cut : KeptNumbers(v) < v.count;
        t += std::string(", \"truncated\": ") + (cut ? "true" : "false") + "}";
        j.Item(ind + 2, i);
        j.Raw(t);
    }
    j.CloseList(ind + 1, d.tags.empty());
    std::vector<const Directory*> subs, exif;
    // Children are split by key: EXIF ones go to the single "exif" field, and every other child
    // goes to the "subifds" list.
    for (const Directory& c : d.children) (c.key == "exif" ? exif : subs).push_back(&c);
    j.Line(ind + 1, "\"subifds\": [");
    for (size_t i = 0; i < subs.size(); i++) {
        j.Item(ind + 2, i);
        JsonDirectory(j, *subs[i], ind + 2);
    }
    j.CloseList(ind + 1, subs.empty());
    j.Line(ind + 1, "\"exif\": ");
    // Only the first EXIF child is written; with none, the field is null.
    if (exif.empty())
        j.Raw("null");
    else
        JsonDirectory(j, *exif[0], ind + 1);
    // "exif" is the last field, so it takes a newline and no comma before the closing brace.
    j.Raw("\n");
    j.Line(ind, "}");
}

// Begin opens the file's object and its pages list, each Page adds one item, and End closes both,
// so End must follow the last Page for the document to be complete.
class JsonWriter : public DirectoryVisitor {
public:
    explicit JsonWriter(std::FILE* out) : j_(out) {}
    void Begin(const FileReport& rep) override {
        j_.Raw("{\n");
        j_.Line(1, "\"file\": " + JsonString(rep.name) + ",\n");
        // A file that failed to open still gets a document, but with no bigtiff or byte_order
        // fields.
        j_.Line(1, std::string("\"opened\": ") + (rep.opened ? "true" : "false") + ",\n");
        if (rep.opened) {
            j_.Line(1, std::string("\"bigtiff\": ") + (rep.bigtiff ? "true" : "false") + ",\n");
            j_.Line(1, std::string("\"byte_order\": ") +
                           JsonString(rep.bigendian ? "big-endian" : "little-endian") + ",\n");
        }
        j_.Line(1, "\"pages\": [");
    }
    void Page(const Directory& d, uint32_t index) override {
        // Page indexes must start at 0 so the first item takes no leading comma.
        j_.Item(2, index);
        JsonDirectory(j_, d, 2);
    }
    void End(const FileReport& rep, uint32_t pages) override {
        // A file with no pages closes its list on the opening line, as "pages": [],.
        j_.CloseList(1, pages == 0);
        // "ok" is the last field, so it has no comma; it reflects rep.failed, not whether any page
        // was shown.
        j_.Line(1, std::string("\"ok\": ") + (rep.failed ? "false" : "true") + "\n");
        j_.Raw("}\n");
    }

private:
    Json j_;
};

} // namespace

// Returns Walk's result; the document goes to out piece by piece as the walk calls the writer.
bool PrintJsonReport(const std::string& name, std::FILE* out) {
    JsonWriter json(out);
    return Walk(name, json);
}

} // namespace tessera_info
