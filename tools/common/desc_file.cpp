/*
 * Turns a byte source into checked description records. next takes lines from read_line, which
 * refills one chunk buffer through the caller's read function, so a line may span chunks. A line
 * that is not blank is parsed, then tested for a rising frame number and a description that would
 * read back. The line count and the last accepted frame carry over between calls.
 */
#include "desc_file.h"

#include <utility>

namespace sorvel::tool {

namespace {
// A description of 255 six-value rows fits in some 12 KB; anything much
// longer is not one, and must not grow without bound.
constexpr std::size_t MAX_LINE = std::size_t{1} << 20;
constexpr std::size_t CHUNK = std::size_t{1} << 16;
} // namespace

desc_file::desc_file(std::string name, read_fn read) : name_(std::move(name)), read_(std::move(read)), chunk_(CHUNK) {}

std::string desc_file::where() const { return name_ + ":" + std::to_string(line_no_) + ": "; }

bool desc_file::next(desc_record &rec, std::string &error) {
    error.clear();
    std::string line;
    while (read_line(line, error)) {
        // Blank lines count too, so an error names the line's real place in the file.
        ++line_no_;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string why;
        rec = desc_record{};
        if (!parse_desc_line(line, rec, why)) {
            error = where() + why;
        } else if (have_last_ && rec.frame <= last_) {
            error = where() + "frame " + std::to_string(rec.frame) + " after frame " + std::to_string(last_) +
                    ": frames must increase";
        } else if (!desc_is_visible(rec.desc)) {
            error = where() + "channel_num, desc_ext and desc_param 0 and no rows: it would read back as no description";
        } else {
            // Only an accepted record moves the limit: after frame 5, another 5 is refused and 6
            // passes.
            have_last_ = true;
            last_ = rec.frame;
            return true;
        }
        return false;
    }
    return false;
}

bool desc_file::read_line(std::string &line, std::string &error) {
    line.clear();
    for (;;) {
        if (pos_ == len_) {
            // A last line without a line end still counts; the call after it reports the end.
            if (eof_) return !line.empty();
            len_ = read_(chunk_.data(), chunk_.size());
            pos_ = 0;
            if (len_ == 0) {
                eof_ = true;
                continue;
            }
        }
        const char c = static_cast<char>(chunk_[pos_++]);
        if (c == '\n') return true;
        if (line.size() == MAX_LINE) {
            // next counts a line only once it is read, hence the + 1.
            error = name_ + ":" + std::to_string(line_no_ + 1) + ": line longer than any description";
            return false;
        }
        line += c;
    }
}

} // namespace sorvel::tool
