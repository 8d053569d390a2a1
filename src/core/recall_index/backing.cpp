// The two backings of a memory file's recall index.
#include "tolvane/recall_index/backing.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tolvane::recall_index {

namespace {

class PlainBacking final : public FileBacking {
public:
    using FileBacking::FileBacking;
    ~PlainBacking() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Verdict open(View& v, bool for_search) const override {
        return View::open(memory_file(), v, true, true, for_search);
    }

    // Mapped, not read: a build holds at once only the stretch of the file it
    // is at, however large the file.
    bool read_text(std::string_view& text, FileStamp& stamp, bool& describable) override {
        fd_ = ::open(memory_file().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) return false;
        const std::optional<FileIdentity> id = identity_of(fd_);
        if (!id || id->size < 0 || static_cast<uint64_t>(id->size) > (uint64_t{1} << 40)) return false;
        if (!pages_.map(fd_, static_cast<size_t>(id->size))) return false;
        text = std::string_view(static_cast<const char*>(pages_.data()), static_cast<size_t>(id->size));
        stamp = id->stamp();
        describable = true;
        return true;
    }

    void passed(size_t upto) override { pages_.release(upto); }

    // A file cut short under the mapping reads as zeros past its end.
    bool intact() const override { return !pages_.faulted(); }

    bool write(Writer& w, uint64_t digest, const FileStamp& stamp) const override {
        return w.write(memory_file(), digest, nullptr, &stamp);
    }

    void remove() const override { remove_index(memory_file()); }

private:
    int fd_ = -1;
    SharedPages pages_;
};

class SealedBacking final : public FileBacking {
public:
    SealedBacking(const std::string& memory_file, const StoreKey& key, bool screened, size_t window)
        : FileBacking(memory_file), key_(key), screened_(screened), text_(key, window) {}

    // A search decrypts the vectors' screen, and only the exact vectors it cannot rule out.
    Verdict open(View& v, bool for_search) const override {
        const Verdict verdict = View::open_sealed(memory_file(), v, key_, true, for_search && screened_);
        // A build's look at the index: the screen a search would open must open too.
        if (verdict == Verdict::Trusted && !for_search && !v.sealed_screen_opens(memory_file(), key_)) {
            return Verdict::Stale;
        }
        return verdict;
    }

    // The whole token checked, then decrypted as the build's walks reach it:
    // a build holds at once a window of the text, however large the file.
    bool read_text(std::string_view& text, FileStamp& stamp, bool& describable) override {
        if (!text_.open(memory_file(), stamp, tag_)) return false;
        text = text_.text();
        // The load takes the decrypted text as it is: a byte-order mark there fails its parse.
        text_.reach(0, kByteOrderMark.size());
        describable = !text.starts_with(kByteOrderMark);
        return true;
    }

    size_t reach(size_t from, size_t upto) override { return text_.reach(from, upto); }
    void passed(size_t upto) override { text_.passed(upto); }
    bool intact() const override { return text_.intact(); }

    bool write(Writer& w, uint64_t, const FileStamp& stamp) const override {
        return write_sealed(memory_file(), key_, w, tag_, stamp);
    }

    void remove() const override { remove_sealed_index(memory_file()); }

private:
    StoreKey key_;
    bool screened_;
    StreamedToken text_;
    TokenTag tag_{};
};

}  // namespace

std::unique_ptr<FileBacking> plain_backing(const std::string& memory_file) {
    return std::make_unique<PlainBacking>(memory_file);
}

std::unique_ptr<FileBacking> sealed_backing(const std::string& memory_file, const StoreKey& key, bool screened,
                                            size_t window) {
    return std::make_unique<SealedBacking>(memory_file, key, screened, window);
}

}  // namespace tolvane::recall_index
