/*
 * Converts descriptions between JSON Lines text, desc_record and the library's sorvel_out.
 * append_desc_line writes through line_writer, which gathers pieces in a stack buffer before they
 * reach the string. parse_desc_line reads the same form back and checks keys, types and ranges
 * before it narrows a value. desc_from_out fills a description from a library result, and
 * desc_is_visible puts the same presence test to a description. Throughout, desc_ext decides the
 * row width: six values when it is not 0, four otherwise.
 */
#include "desc_jsonl.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace sorvel::tool {

namespace {

constexpr std::size_t MAX_ROWS = 255;

// Fetches a required integer of at most `max`. The parser marks only non-negative integer literals
// as unsigned, so -1, 3.0 and "3" all fail, and so does a literal too large for 64 bits, which it
// stores as a floating-point number.
bool get_u64(const nlohmann::json &obj, const char *key, std::uint64_t max, std::uint64_t &value, std::string &error) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
        error = std::string("missing \"") + key + "\"";
        return false;
    }
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
        // No bound but the type's: the frames of the stream are the range.
        const std::string range = max == UINT64_MAX ? ", 0 or more" : " from 0 to " + std::to_string(max);
        error = std::string("\"") + key + "\" must be an integer" + range;
        return false;
    }
    value = it->get<std::uint64_t>();
    return true;
}

bool get_seconds(const nlohmann::json &obj, const char *key, std::optional<double> &value, std::string &error) {
    const auto it = obj.find(key);
    // Timestamps are optional: a missing key leaves `value` empty and is no error, while a present
    // key of the wrong type is.
    if (it == obj.end()) return true;
    if (!it->is_number()) {
        error = std::string("\"") + key + "\" must be a number (seconds)";
        return false;
    }
    value = it->get<double>();
    return true;
}

// Characters gathered on the stack and appended a block at a time: a line
// is a few dozen short pieces, each too small for a call into std::string.
class line_writer {
public:
    explicit line_writer(std::string &s) : s_(s) {}
    // The tail of the text reaches the string only here, so the string is incomplete while the
    // writer lives.
    ~line_writer() { flush(); }
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;

    // A piece must fit the 2048-byte buffer, because room can empty the buffer but not enlarge it.
    // The key literals passed in are far shorter.
    void text(std::string_view t) {
        room(t.size());
        std::memcpy(p_, t.data(), t.size());
        p_ += t.size();
    }
    void put(char c) {
        room(1);
        *p_++ = c;
    }
    void number(std::uint64_t v) {
        // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
        // space.
        room(20);
        p_ = std::to_chars(p_, p_ + 20, v).ptr;
    }
    // Microseconds, the finest step of any time base in practice, without
    // trailing zeros: 0.04, 1.001, -0.08.
    void seconds(double v) {
        // A sign, 309 integer digits, the point and six decimals come to 317 characters.
        room(330); // the longest double, in full
        char *const from = p_;
        // The six decimals put a point into every finite value, and it stops the stripping of
        // zeros: 10.000000 becomes "10." and then "10", not "1".
        char *end = std::to_chars(from, from + 330, v, std::chars_format::fixed, 6).ptr;
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
        // A tiny negative such as -0.0000001 rounds to -0.000000 and strips to "-0"; it is written
        // as 0.
        if (end - from == 2 && from[0] == '-' && from[1] == '0') {
            from[0] = '0';
            end = from + 1;
        }
        p_ = end;
    }

private:
    void room(std::size_t n) {
        if (static_cast<std::size_t>(buf_ + sizeof buf_ - p_) < n) flush();
    }
    void flush() {
        s_.append(buf_, p_);
        p_ = buf_;
    }

    std::string &s_;
    char buf_[2048];
    char *p_ = buf_;
};

} // namespace

std::string format_desc_line(const desc_record &rec) {
    std::string s;
    append_desc_line(s, rec);
    return s;
}

void append_desc_line(std::string &s, const desc_record &rec) {
    const auto &d = rec.desc;
    const std::size_t cols = d.desc_ext != 0 ? 6 : 4;
    line_writer w(s);
    w.text("{\"frame\":");
    w.number(rec.frame);
    if (rec.pts) {
        w.text(",\"pts\":");
        w.seconds(*rec.pts);
    }
    if (rec.dts) {
        w.text(",\"dts\":");
        w.seconds(*rec.dts);
    }
    w.text(",\"channel_num\":");
    w.number(d.channel_num);
    w.text(",\"desc_ext\":");
    w.number(d.desc_ext);
    w.text(",\"desc_param\":");
    w.number(d.desc_param);
    w.text(",\"rows\":[");
    for (std::size_t r = 0; r < d.rows.size(); ++r) {
        if (r != 0) w.put(',');
        w.put('[');
        // With desc_ext 0 the last two elements of a row are left out, whatever they hold.
        for (std::size_t c = 0; c < cols; ++c) {
            if (c != 0) w.put(',');
            w.number(d.rows[r][c]);
        }
        w.put(']');
    }
    w.text("]}");
}

bool parse_desc_line(std::string_view line, desc_record &out, std::string &error) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The final false turns exceptions off: bad text yields a discarded value, tested next,
    // instead of a throw.
    const auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    if (!j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    for (const auto &item : j.items()) {
        // Unknown keys are refused so that a misspelt optional one, say "ptss", is reported and
        // not silently dropped.
        const auto &k = item.key();
        if (k != "frame" && k != "pts" && k != "dts" && k != "channel_num" && k != "desc_ext" && k != "desc_param" &&
            k != "rows") {
            error = "unknown key \"" + k + "\"";
            return false;
        }
    }
    std::uint64_t frame = 0, channel_num = 0, desc_ext = 0, desc_param = 0;
    // The limits of 255 make the later casts to uint8_t lossless.
    if (!get_u64(j, "frame", UINT64_MAX, frame, error) || !get_u64(j, "channel_num", 255, channel_num, error) ||
        !get_u64(j, "desc_ext", 255, desc_ext, error) || !get_u64(j, "desc_param", 255, desc_param, error)) {
        return false;
    }
    std::optional<double> pts, dts;
    if (!get_seconds(j, "pts", pts, error) || !get_seconds(j, "dts", dts, error)) return false;
    const auto rows = j.find("rows");
    if (rows == j.end() || !rows->is_array()) {
        error = "\"rows\" must be an array";
        return false;
    }
    if (rows->size() > MAX_ROWS) {
        error = "more than 255 rows";
        return false;
    }
    const std::size_t cols = desc_ext != 0 ? 6 : 4;
    out = desc_record{};
    out.frame = frame;
    out.pts = pts;
    out.dts = dts;
    out.desc.channel_num = static_cast<std::uint8_t>(channel_num);
    out.desc.desc_ext = static_cast<std::uint8_t>(desc_ext);
    out.desc.desc_param = static_cast<std::uint8_t>(desc_param);
    out.desc.rows.reserve(rows->size());
    for (std::size_t r = 0; r < rows->size(); ++r) {
        const auto &row = (*rows)[r];
        if (!row.is_array() || row.size() != cols) {
            error = "row " + std::to_string(r) + " must hold " + std::to_string(cols) + " values";
            return false;
        }
        // Zeroed first, so a four-value row leaves its last two elements at 0.
        std::array<std::uint16_t, 6> values{};
        for (std::size_t c = 0; c < cols; ++c) {
            // In a six-value row, 65535 passes as value 3, but 256 fails as value 4.
            const std::uint64_t max = c < 4 ? 65535 : 255;
            if (!row[c].is_number_unsigned() || row[c].get<std::uint64_t>() > max) {
                error = "row " + std::to_string(r) + " value " + std::to_string(c) + " must be an integer from 0 to " +
                        std::to_string(max);
                return false;
            }
            values[c] = static_cast<std::uint16_t>(row[c].get<std::uint64_t>());
        }
        out.desc.rows.push_back(values);
    }
    return true;
}

// On false `desc` is left as it was, possibly holding an earlier frame's description, so the
// caller must test the result.
bool desc_from_out(const sorvel_out &out, builder::description &desc) {
    constexpr int S = SORVEL_SLOT_EMBEDDED;
    if (out.channel_num == 0 && out.desc_ext[S] == 0 && out.desc_param[S] == 0 && out.desc_count[S] == 0) return false;
    // Filled in place: a caller's rows keep their storage from frame to frame.
    desc.channel_num = out.channel_num;
    desc.desc_ext = out.desc_ext[S];
    desc.desc_param = out.desc_param[S];
    const int cols = desc.desc_ext != 0 ? 6 : 4;
    // Every row is zeroed before the copy, so with four columns nothing from an earlier frame
    // stays in the last two elements.
    desc.rows.assign(out.desc_count[S], {});
    for (int r = 0; r < out.desc_count[S]; ++r) {
        for (int c = 0; c < cols; ++c) {
            desc.rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
                static_cast<std::uint16_t>(out.desc_table[S][r][c]);
        }
    }
    return true;
}

// Rows that are not empty stand for a desc_count other than 0, so a single row of zeros is enough
// even when the other three values are 0. desc_file::next refuses a record that fails this test.
bool desc_is_visible(const builder::description &desc) {
    return desc.channel_num != 0 || desc.desc_ext != 0 || desc.desc_param != 0 || !desc.rows.empty();
}

} // namespace sorvel::tool
