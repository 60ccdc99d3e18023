// libpng reports failures by jumping back to the last setjmp.  Every call
// that can fail sets its own jump point first and holds nothing that needs
// destroying across it, so a jump only ends that call.
#include "png_writer.h"

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include <png.h>

struct PngWriter::State {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool failed = false;
    char message[256] = {};
};

namespace {

PngWriter::State* StateOf(png_structp png) {
    return static_cast<PngWriter::State*>(png_get_error_ptr(png));
}

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
    PngWriter::State* s = StateOf(png);
    // A write failure already said why in the system's words.
    if (s->message[0] == '\0') std::snprintf(s->message, sizeof s->message, "%s", message);
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {
    // What libpng warns of on writing (a chunk it leaves out) cannot arise
    // for the chunks written here.
}

// Runs `io` (a write or a flush of the stream, true when it succeeded) and
// fails the libpng call with the system's reason when it did not.
template <typename Io> void StreamIo(png_structp png, Io&& io) {
    auto* s = static_cast<PngWriter::State*>(png_get_io_ptr(png));
    errno = 0;
    if (!io(s->file)) {
        std::snprintf(s->message, sizeof s->message, "Cannot write: %s",
                      std::strerror(errno != 0 ? errno : EIO));
        png_error(png, s->message);
    }
}

void OnWrite(png_structp png, png_bytep data, size_t length) {
    StreamIo(png, [&](std::FILE* f) { return std::fwrite(data, 1, length, f) == length; });
}

void OnFlush(png_structp png) {
    StreamIo(png, [](std::FILE* f) { return std::fflush(f) == 0; });
}

// Runs one call's libpng work under a jump point of its own: a failure
// inside comes back here, marks the writer failed and keeps the reason.
// The work holds nothing that needs destroying across the jump.
template <typename Work> bool Guarded(PngWriter::State& s, std::string& error, Work&& work) {
    if (s.failed) return false;
    if (setjmp(png_jmpbuf(s.png))) {
        s.failed = true;
        error = s.message;
        return false;
    }
    work(s.png);
    return true;
}

} // namespace

PngWriter::PngWriter(std::FILE* file) : state_(new State) {
    state_->file = file;
    state_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state_, OnError, OnWarning);
    if (state_->png != nullptr) state_->info = png_create_info_struct(state_->png);
    if (state_->png == nullptr || state_->info == nullptr) {
        state_->failed = true;
        error_ = "Cannot start a PNG writer: out of memory";
        return;
    }
    png_set_write_fn(state_->png, state_, OnWrite, OnFlush);
}

PngWriter::~PngWriter() {
    if (state_->png != nullptr) png_destroy_write_struct(&state_->png, &state_->info);
    delete state_;
}

bool PngWriter::Start(uint32_t width, uint32_t height, bool alpha) {
    if (state_->failed) return false;
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        state_->failed = true;
        error_ = "A PNG cannot hold " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels";
        return false;
    }
    return Guarded(*state_, error_, [&](png_structp png) {
        // libpng's default limits are for reading untrusted files; a page
        // may be as large as the format allows.
        png_set_user_limits(png, kMaxDimension, kMaxDimension);
        png_set_compression_buffer_size(png, 1u << 16);
        png_set_IHDR(png, state_->info, width, height, 8,
                     alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, state_->info);
        // Rows come as RGBA; an RGB picture drops the fourth byte.
        if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
    });
}

bool PngWriter::WriteRow(const uint8_t* rgba) {
    return Guarded(*state_, error_,
                   [&](png_structp png) { png_write_row(png, const_cast<png_bytep>(rgba)); });
}

bool PngWriter::Finish() {
    return Guarded(*state_, error_, [&](png_structp png) {
        png_write_end(png, state_->info);
        OnFlush(png);
    });
}
