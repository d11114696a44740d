// Output files of the tool: files or standard output, written under a
// temporary name and renamed into place only when complete, or, in place,
// as soon as their first bytes go out.
#ifndef SORVEL_TOOL_IO_OUTPUT_FILE_H
#define SORVEL_TOOL_IO_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tool_error.h"

namespace sorvel::tool {

// Each output file is synced to disk before it takes its final name (and
// when complete), unless --no-fsync turns that off.
void set_sync_outputs(bool on);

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
    // run (run/run_control.h); other failures throw.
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
    int held_ = -1;      // temp_'s slot for a second signal (run/run_control.h)
    int fd_ = -1;
    bool is_stdout_ = false;
    bool seekable_ = false;
    bool in_place_ = false;
    bool committed_ = false;
    bool closed_ = false; // its reader went away
    std::uint64_t pos_ = 0, end_ = 0;
    std::vector<std::uint8_t> buf_;
};

// The file a chain of symbolic links ends at (which need not exist); the
// path itself when it is no link. Too many links throw.
std::string through_links(std::string path);

} // namespace sorvel::tool

#endif
