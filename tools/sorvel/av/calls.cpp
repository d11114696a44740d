/*
 * Wraps sources, sinks and files so that time spent in the module can be told from the tool's own
 * I/O. The guarded source and sink hold a module_call while they forward a working call, naming
 * the step, the endpoint and the access unit; the file wrapper and tool_read hold a tool_io for
 * the I/O the module calls back into. Plain queries are forwarded without either. Each wrapper
 * owns what it wraps.
 */
#include "av/calls.h"

#include <utility>

#include "run/run_control.h"

namespace sorvel::tool {

namespace {

// n_ is the number, from 0, of the access unit the next read is for; it goes into the module_call,
// so it has to follow every read and seek.
class guarded_source final : public au_source {
public:
    guarded_source(std::unique_ptr<au_source> in, bool live) : in_(std::move(in)), live_(live) {}
    bool next(au_view &au, au_time &time) override {
        const module_call call("reading access unit", in_->name(), n_, live_);
        const bool more = in_->next(au, time);
        ++n_;
        return more;
    }
    const stream_params &params() const override { return in_->params(); }
    read_summary summary() const override { return in_->summary(); }
    const std::string &name() const override { return in_->name(); }
    std::uint64_t size() const override { return in_->size(); }
    double read_fraction() const override { return in_->read_fraction(); }
    std::vector<std::uint64_t> key_frames() const override { return in_->key_frames(); }
    std::shared_ptr<track_feed> other_tracks() override { return in_->other_tracks(); }
    bool start_at(std::uint64_t frame) override {
        const module_call call("seeking to access unit", in_->name(), frame, live_);
        // A refused seek leaves n_ alone; after a good one the next read is reported under the
        // frame sought.
        if (!in_->start_at(frame)) return false;
        n_ = frame;
        return true;
    }

private:
    std::unique_ptr<au_source> in_;
    bool live_;
    std::uint64_t n_ = 0;
};

// n_ counts the units written so far, and is also the number that flush, finish and commit report.
class guarded_sink final : public au_sink {
public:
    guarded_sink(std::unique_ptr<au_sink> out, bool live) : out_(std::move(out)), live_(live) {}
    void write(const std::uint8_t *data, std::size_t size, const au_time &time) override {
        const module_call call("writing access unit", out_->name(), n_, live_);
        out_->write(data, size, time);
        // Counted only after the write returns, so one that throws leaves n_ at the failing unit.
        ++n_;
    }
    void flush() override {
        const module_call call("writing out", out_->name(), n_, live_);
        out_->flush();
    }
    void finish() override {
        const module_call call("finishing the container", out_->name(), n_, live_);
        out_->finish();
    }
    void commit() override {
        const module_call call("finishing the container", out_->name(), n_, live_);
        out_->commit();
    }
    const std::string &name() const override { return out_->name(); }
    std::uint64_t bytes_written() const override { return out_->bytes_written(); }
    bool timed() const override { return out_->timed(); }
    void add_tracks(std::shared_ptr<track_feed> feed) override { out_->add_tracks(std::move(feed)); }
    bool written() const override { return out_->written(); }

private:
    std::unique_ptr<au_sink> out_;
    bool live_;
    std::uint64_t n_ = 0;
};

// Goes between the module and the output file: writing, flushing, committing and seeking count as
// the tool's I/O even when they happen inside a guarded sink's call.
class tool_file final : public file_output {
public:
    explicit tool_file(std::unique_ptr<file_output> out) : out_(std::move(out)) {}
    void write(const std::uint8_t *data, std::size_t size) override {
        // A named object, so that it lasts until the forwarded call has returned; a temporary
        // would be gone before it.
        const tool_io io;
        out_->write(data, size);
    }
    void flush() override {
        const tool_io io;
        out_->flush();
    }
    void commit() override {
        const tool_io io;
        out_->commit();
    }
    bool seekable() const override { return out_->seekable(); }
    void seek(std::uint64_t pos) override {
        const tool_io io;
        out_->seek(pos);
    }
    std::uint64_t position() const override { return out_->position(); }
    std::uint64_t bytes_written() const override { return out_->bytes_written(); }
    const std::string &name() const override { return out_->name(); }

private:
    std::unique_ptr<file_output> out_;
};

} // namespace

std::unique_ptr<au_source> open_module_source(const std::function<std::unique_ptr<au_source>()> &open,
                                              const std::string &name, bool live) {
    std::unique_ptr<au_source> in;
    {
        // Only the caller's live is known before the source is open. The block ends this call as
        // soon as open returns or throws.
        const module_call call("opening it", name, 0, live);
        in = open();
    }
    // The opened source may turn out to be live though the caller said false; either is enough for
    // the later calls.
    const bool is_live = live || in->params().live;
    return std::make_unique<guarded_source>(std::move(in), is_live);
}

std::function<std::size_t(std::uint8_t *, std::size_t)>
tool_read(std::function<std::size_t(std::uint8_t *, std::size_t)> read) {
    // The closure owns the read function, so the result can outlive this call.
    return [read = std::move(read)](std::uint8_t *data, std::size_t size) {
        const tool_io io;
        return read(data, size);
    };
}

std::unique_ptr<au_sink> guard_sink(std::unique_ptr<au_sink> sink, bool live) {
    return std::make_unique<guarded_sink>(std::move(sink), live);
}

std::unique_ptr<file_output> tool_output(std::unique_ptr<file_output> out) {
    return std::make_unique<tool_file>(std::move(out));
}

} // namespace sorvel::tool
