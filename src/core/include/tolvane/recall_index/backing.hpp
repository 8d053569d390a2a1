// Where a memory file's recall index lies and how it is read and written: in
// the clear beside a plain JSON file, or sealed with the store's key beside
// an encrypted one. The one builder of a file's index and the hook's recall
// read and write an index only through this, so a new form of the file is a
// new backing, not new branches in them.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "tolvane/common/files.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "tolvane/recall_index/sealed.hpp"

namespace tolvane::recall_index {

class FileBacking : public TextHolder {
public:
    explicit FileBacking(std::string memory_file) : memory_file_(std::move(memory_file)) {}
    FileBacking(const FileBacking&) = delete;
    FileBacking& operator=(const FileBacking&) = delete;
    virtual ~FileBacking() = default;

    const std::string& memory_file() const { return memory_file_; }
    // The index as it stands, checked against the file. `for_search`: its
    // vectors checked as a search reads them (where the form allows), not
    // all at once here.
    virtual Verdict open(View& v, bool for_search) const = 0;
    // The JSON text whose records the index describes, held until the
    // backing goes and read through it as a TextHolder: a plain file mapped,
    // its pages let go as the reader passes them; a sealed one's whole token
    // checked first, then decrypted a window at a time as the reader reaches
    // it, never whole in memory. `stamp`: the file it was read from. False
    // when the file cannot be read in this form (another form, another key,
    // damage). `describable` false: text the store's load refuses as it
    // stands, whose index says so.
    virtual bool read_text(std::string_view& text, FileStamp& stamp, bool& describable) = 0;
    // Whether every byte of the text read was the file's (none of a file
    // cut short or changed while it was read).
    virtual bool intact() const { return true; }
    // Writes the index of the file `stamp` names, `digest` its text's hash
    // cut at the records (`w` refused: an index that says the records cannot
    // be described); false when the file changed since.
    virtual bool write(Writer& w, uint64_t digest, const FileStamp& stamp) const = 0;
    // Removes the index: one that could not be written is not there to mislead.
    virtual void remove() const = 0;

private:
    std::string memory_file_;
};

std::unique_ptr<FileBacking> plain_backing(const std::string& memory_file);
// `screened`: a search opens the vectors' screen whole and decrypts only the
// exact vectors it cannot rule out (every recall's search); without it, every
// vector.
// `window`: the plaintext bytes a build decrypts at a time.
std::unique_ptr<FileBacking> sealed_backing(const std::string& memory_file, const StoreKey& key,
                                            bool screened = true, size_t window = kTokenWindow);

}  // namespace tolvane::recall_index
