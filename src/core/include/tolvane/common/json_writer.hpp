// JSON text as the host's json.dumps(obj, indent=2, ensure_ascii=False) writes it.
//
// The pieces here know nothing of the host's objects: a caller walks its own
// values and appends them. Strings, numbers and line breaks come out byte for
// byte as the host writes them; long arrays of doubles may be left for
// `Document::render`, which formats them on several threads, because a memory
// file is mostly embedding vectors and their decimal form is the cost of a save.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Appends `utf8` as a quoted JSON string: the quote, the backslash and the
// control characters below U+0020 are escaped (\n, \r, \t, \b, \f, else \u00xx
// in lowercase hex); every other character, DEL and non-ASCII included, is
// written as itself.
void append_json_string(std::string& out, std::string_view utf8);

// Rewrites, from `from` on, each lone surrogate that `text` holds in its
// three-byte form (as the host's "surrogatepass" encoding gives it) as its
// JSON escape, lowercase like the host's ASCII output ("\\ud800"). Such bytes
// only ever stand inside a string, where the escape reads back as the same
// code point.
void escape_lone_surrogates(std::string& text, size_t from = 0);

// A line break followed by `level` * `indent` spaces.
void append_json_newline(std::string& out, int level, int indent = 2);

}  // namespace tolvane

namespace tolvane::json {

// Room that `write_double` may write into: the text is at most 24 characters,
// but the copies behind it move whole blocks past its end.
inline constexpr size_t kMaxDoubleChars = 48;

// The host's float form: repr() for finite values ("0.1", "1e-05", "1e+16",
// "-0.0"), and the words NaN, Infinity and -Infinity. Returns the end.
char* write_double(char* out, double v);
void append_double(std::string& out, double v);
void append_int(std::string& out, long long v);

// Memory for large text and number buffers: mapped on its own and, where
// the kernel offers it, backed by huge pages, so that filling hundreds of
// megabytes costs few page faults.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t bytes);
    ~Buffer();
    Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_) { o.data_ = nullptr; }
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    char* data() const { return data_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

// A document under construction: structural text, with runs of doubles whose
// text is made later. Pieces returned by `render` stay valid until the
// document changes or dies.
class Document {
public:
    std::string& text() { return text_; }

    // A non-empty array of doubles whose brackets sit at indent `level`: one
    // element a line at `level + 1`, as the host lays out any list.
    void double_array(const double* values, size_t n, int level);

    // The same in two steps, without a copy: room for `n` doubles, which the
    // caller fills and then writes with `commit_doubles` (same `n`), or
    // leaves, which keeps nothing.
    double* double_space(size_t n);
    void commit_doubles(size_t n, int level);

    // The numbers of all deferred runs.
    size_t deferred() const { return deferred_; }

    // Formats the deferred runs, on up to `max_threads` threads (0: as many as
    // the machine has, at most 8) when there are enough numbers to pay for it,
    // and gives the document as ordered pieces.
    std::vector<std::string_view> render(unsigned max_threads = 0);
    // The same, joined into one text.
    std::string render_string(unsigned max_threads = 0);
    // The same, handed to `sink` in order on the caller's thread while other
    // threads format what follows, in a few reused buffers: writing the text
    // overlaps making it, and a large document never lies whole in memory.
    // An exception from `sink` stops the work and is rethrown. `group`, when
    // given, gets each group of pieces the sink is about to get (all but the
    // text after the last number) on the thread that made it, once it is
    // made: work on the text there runs beside the writing, several groups
    // at once. It must not throw.
    void render_to(const std::function<void(const std::vector<std::string_view>&)>& sink, unsigned max_threads = 0,
                   const std::function<void(const std::vector<std::string_view>&)>& group = {});

    void clear();

private:
    struct Run {
        size_t at;  // where in text_ the run's text goes
        const double* values;
        size_t count;
        int level;
        size_t chunk = 0, offset = 0, length = 0;  // where render put its text
    };
    std::string text_;
    // Deferred numbers live in blocks that never move, so a run points into
    // them and a growing document copies nothing.
    std::vector<Buffer> blocks_;
    size_t block_used_ = 0, block_size_ = 0;
    size_t deferred_ = 0;
    std::vector<double> small_;  // room for arrays written at once
    std::vector<Run> runs_;
    std::vector<Buffer> chunks_;
    // Bytes that the text of runs [first, last) may take, slack included.
    size_t room(size_t first, size_t last) const;
    // Writes the text of runs [first, last) one after another from `base`,
    // noting in each run where it went; returns the end.
    char* format_runs(size_t first, size_t last, char* base, size_t chunk);
};

}  // namespace tolvane::json
