// Input and output for the tool: files or standard streams, outputs written
// under a temporary name and renamed into place only when complete, or, in
// place, as soon as their first bytes go out.
#ifndef SORVEL_TOOL_IO_H
#define SORVEL_TOOL_IO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool_error.h"

namespace sorvel::tool {

class input_stream {
public:
    explicit input_stream(const std::string &path); // "-": standard input
    ~input_stream();
    input_stream(const input_stream &) = delete;
    input_stream &operator=(const input_stream &) = delete;

    // Up to `size` bytes; 0 at the end, or when the run is to stop while a
    // pipe or a device has nothing (stopped() then says so). Read errors throw.
    std::size_t read(std::uint8_t *data, std::size_t size) {
        if (ahead_pos_ < ahead_.size()) return read_ahead(data, size);
        return read_fd(data, size);
    }
    // The first `size` bytes (fewer at the end, or at a stop), read ahead and
    // handed out again by read(): what tells the input's format, from a pipe
    // too. A pipe is not waited on once `enough` says what came is enough.
    // Only before the first read().
    const std::vector<std::uint8_t> &peek(std::size_t size,
                                          const std::function<bool(const std::vector<std::uint8_t> &)> &enough = {});
    // After ready(): what is there, without asking whether the run is to stop.
    std::size_t read_at_hand(std::uint8_t *data, std::size_t size);
    // The last read returned 0 for a stop, not at the end of the input.
    bool stopped() const { return stopped_; }
    // A read would not wait: data is there, or the end (a regular file always).
    bool ready() const;
    // Bytes peeked at that read() has not handed out yet.
    bool peeked() const { return ahead_pos_ < ahead_.size(); }
    // A regular file: a read never waits, and a stop does not cut it short.
    bool regular() const { return regular_; }
    // Size of a regular file, 0 when unknown.
    std::uint64_t size() const { return size_; }
    const std::string &name() const { return name_; }
    // "-" for standard input, else the path.
    const std::string &path() const { return path_; }

private:
    std::size_t read_fd(std::uint8_t *data, std::size_t size);
    std::size_t read_ahead(std::uint8_t *data, std::size_t size);

    int fd_ = -1;
    bool own_ = false;
    bool regular_ = false;
    bool stopped_ = false;
    std::uint64_t size_ = 0;
    std::string name_;
    std::string path_;
    std::vector<std::uint8_t> ahead_;
    std::size_t ahead_pos_ = 0;
};

// First thing at start-up: a standard descriptor (0, 1, 2) found closed is
// opened on /dev/null, so that no file the tool opens takes its number, and
// remembered, so that "-" on it is refused.
void guard_standard_descriptors();

// Each output file is synced to disk before it takes its final name (and
// when complete), unless --no-fsync turns that off.
void set_sync_outputs(bool on);

// Standard output for data. Descriptor 1 is where the library prints, and
// the tool catches that (library.h): data goes to the descriptor it kept of
// the real standard output, set here (-1: descriptor 1 again).
int data_stdout();
void set_data_stdout(int fd);

// Refuses "-" for binary data (video, pictures) when standard output is a
// terminal: noise there, and it can leave the terminal in any state.
void refuse_terminal_output(const std::string &path);

// What becomes of an output file that exists already: -y, -n, or ask.
enum class overwrite_rule { ask, always, never };

// The outputs of a run ("-": standard output) against its inputs ("-":
// standard input; a file: URL is the file libavformat opens for it, other
// URLs are no files), before any output is opened. Refused, whatever the
// rule: an output that is the same file as an input, or as another output
// (links followed; devices and pipes are not files to lose), and "-" for a
// standard descriptor that was closed.
// An existing regular file is replaced only as `rule` says; ask asks on a
// terminal (standard input and standard error are one, and standard input
// is no input) and refuses elsewhere. Throws when refused.
void check_outputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
                   overwrite_rule rule);

// Where a file output stands while it is written.
enum class placement {
    atomic,   // under a temporary name until commit(): a failed run leaves the old file
    in_place, // under its final name from its first bytes on, so it can be followed
};

// An output file as a container muxer in the libavformat module sees it:
// the tool's own file conventions behind virtual calls, so that the module
// shares no state with the tool (standard output's redirection above).
class file_output {
public:
    virtual ~file_output() = default;
    virtual void write(const std::uint8_t *data, std::size_t size) = 0;
    virtual void flush() = 0;
    virtual void commit() = 0;
    virtual bool seekable() const = 0;
    virtual void seek(std::uint64_t pos) = 0;
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t bytes_written() const = 0;
    virtual const std::string &name() const = 0;
};

class output_stream final : public file_output {
public:
    // "-": standard output. Devices and pipes are written directly either way.
    // A symbolic link is written through: its target is replaced. A file
    // replaced keeps its permissions, and its owner where that is allowed.
    explicit output_stream(const std::string &path, placement where = placement::atomic);
    // Removes an uncommitted file still under its temporary name; one
    // already in place keeps what was written.
    ~output_stream() override;
    output_stream(const output_stream &) = delete;
    output_stream &operator=(const output_stream &) = delete;

    // A pipe whose reader went away (EPIPE) takes nothing more and stops the
    // run (run_control.h); other failures throw.
    void write(const std::uint8_t *data, std::size_t size) override;
    void write(const std::string &text) { write(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()); }
    // Writes out what is buffered; a full disk shows here.
    void flush() override;
    // Flushes, closes and renames the temporary file to its final name.
    void commit() override;
    // Regular files only (containers go back to fill in sizes): not
    // standard output, devices or pipes.
    bool seekable() const override { return seekable_; }
    void seek(std::uint64_t pos) override;
    std::uint64_t position() const override { return pos_; }
    // The output's size: the farthest byte written.
    std::uint64_t bytes_written() const override { return end_; }
    const std::string &name() const override { return path_; }

private:
    void place();
    void sync();

    std::string path_;
    std::string target_; // the file renamed into: path_ with its links followed
    std::string temp_;   // while not under the final name
    int held_ = -1;      // temp_'s slot for a second signal (run_control.h)
    int fd_ = -1;
    bool is_stdout_ = false;
    bool seekable_ = false;
    bool in_place_ = false;
    bool committed_ = false;
    bool closed_ = false; // its reader went away
    std::uint64_t pos_ = 0, end_ = 0;
    std::vector<std::uint8_t> buf_;
};

} // namespace sorvel::tool

#endif
