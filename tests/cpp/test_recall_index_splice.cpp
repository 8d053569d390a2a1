#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tolvane/common/errors.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "tolvane/recall_index/splice.hpp"

using namespace tolvane;
namespace ri = tolvane::recall_index;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string record(const std::string& id) { return "{\n    \"id\": \"" + id + "\"\n  }"; }

// A file of records between the given separators, and the index of it.
struct Store {
    std::string dir, file;
    explicit Store(const std::vector<std::string>& records, const std::string& open = "[\n  ",
                   const std::string& between = ",\n  ", const std::string& close = "\n]", size_t dim = 0) {
        char tmpl[] = "/tmp/tolvane-splice-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/memoria.json";
        std::string text = records.empty() ? "[]" : open;
        ri::FileHash hash;
        ri::Writer w;
        hash.update(text.data(), text.size());
        for (size_t i = 0; i < records.size(); ++i) {
            if (i) {
                text += between;
                hash.update(between.data(), between.size());
            }
            hash.cut();
            ri::RecordFeatures f;
            f.id = "r" + std::to_string(i);
            f.start = text.size();
            f.length = records[i].size();
            hash.update(records[i].data(), records[i].size());
            f.text_hash = hash.cut();
            for (size_t k = 0; k < dim; ++k) f.vector.push_back(static_cast<double>(i) + 0.25 * k);
            text += records[i];
            w.add(std::move(f));
        }
        if (!records.empty()) {
            text += close;
            hash.update(close.data(), close.size());
        }
        std::ofstream(file, std::ios::binary) << text;
        w.write(file, hash.digest(), nullptr);
    }
    ~Store() {
        for (const std::string& p : {ri::index_path(file), ri::vectors_path(file), ri::screen_path(file), file}) {
            std::remove(p.c_str());
        }
        rmdir(dir.c_str());
    }
    size_t files() const {
        size_t n = 0;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
};

// FileHash of a file in the store's layout whose records are `records`.
uint64_t layout_hash(const std::vector<std::string>& records) {
    ri::FileHash h;
    if (records.empty()) {
        h.update("[]", 2);
        return h.digest();
    }
    for (size_t i = 0; i < records.size(); ++i) {
        h.update(i ? ",\n  " : "[\n  ", 4);
        h.cut();
        h.update(records[i].data(), records[i].size());
        h.cut();
    }
    h.update("\n]", 2);
    return h.digest();
}

std::string layout(const std::vector<std::string>& records) {
    if (records.empty()) return "[]";
    std::string text = "[\n  ";
    for (size_t i = 0; i < records.size(); ++i) text += (i ? ",\n  " : "") + records[i];
    return text + "\n]";
}

}  // namespace

struct SpliceCase {
    size_t n, at;
};

class RecallIndexSplice : public ::testing::TestWithParam<SpliceCase> {};

// Replacing record `at` (or appending, at == n) gives the store's layout of
// the new list, its FileHash, and the record's place in it.
TEST_P(RecallIndexSplice, WritesTheStoresLayoutOfTheNewList) {
    const auto [n, at] = GetParam();
    std::vector<std::string> records;
    for (size_t i = 0; i < n; ++i) records.push_back(record("r" + std::to_string(i) + std::string(i * 3, 'x')));
    Store s(records);
    ri::View v;
    ASSERT_EQ(ri::View::open(s.file, v, false), ri::Verdict::Trusted);
    const std::string text = record("new, and longer than the others");
    // The same write of the text held in memory (an encrypted file's), first.
    const std::string old = read_all(s.file);
    std::vector<std::string_view> parts;
    auto in_memory = ri::splice_text(old, v, at, text, "new", parts);
    ASSERT_TRUE(in_memory.has_value());
    auto done = ri::splice_record(s.file, v, at, text, "new", {});
    ASSERT_TRUE(done.has_value());
    std::string joined;
    for (auto part : parts) joined += part;
    EXPECT_EQ(joined, read_all(s.file));
    EXPECT_EQ(in_memory->file_hash, done->file_hash);
    EXPECT_EQ(std::make_tuple(in_memory->start, in_memory->length, in_memory->text_hash, in_memory->shift),
              std::make_tuple(done->start, done->length, done->text_hash, done->shift));
    std::vector<std::string> after = records;
    int64_t shift = 0;
    if (at < n) {
        shift = static_cast<int64_t>(text.size()) - static_cast<int64_t>(records[at].size());
        after[at] = text;
    } else {
        after.push_back(text);
    }
    const std::string written = read_all(s.file);
    EXPECT_EQ(written, layout(after));
    EXPECT_EQ(done->file_hash, layout_hash(after));
    EXPECT_EQ(written.substr(done->start, done->length), text);
    EXPECT_EQ(done->text_hash, ri::hash_bytes(text.data(), text.size()));
    EXPECT_EQ(done->shift, shift);
    EXPECT_EQ(s.files(), 4u);  // the file, the index, its vectors and screen: no temporary left
}

INSTANTIATE_TEST_SUITE_P(Cases, RecallIndexSplice,
                         ::testing::Values(SpliceCase{0, 0}, SpliceCase{1, 0}, SpliceCase{1, 1}, SpliceCase{3, 0},
                                           SpliceCase{3, 1}, SpliceCase{3, 2}, SpliceCase{3, 3}));

// A file the index describes in another layout than the store's, or whose
// bytes are no longer those the index hashed, is left as it is.
TEST(RecallIndexSpliceRefuses, AnotherLayoutOrChangedBytes) {
    const std::vector<std::string> records = {record("a"), record("b")};
    for (int change = 0; change < 5; ++change) {
        std::unique_ptr<Store> s;
        if (change == 0) s = std::make_unique<Store>(records, "[", ",", "]");
        if (change == 1) s = std::make_unique<Store>(records, "[\n  ", ",\n  ", "\n]\n");
        if (change == 2) {
            s = std::make_unique<Store>(records);
            std::fstream f(s->file, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(12);
            f.put('Z');  // same size, same inode: only the hash tells
        }
        // One record described as two, cut where its own members are: the
        // second range begins inside it, or the first ends inside it.
        if (change == 3) s = std::make_unique<Store>(std::vector<std::string>{"{\n    \"id\": \"a\"", "  \"n\": 1\n  }"});
        if (change == 4) s = std::make_unique<Store>(std::vector<std::string>{"{\n    \"id\": \"a\"", "{\"n\": 1}\n  }"});
        const std::string before = read_all(s->file);
        ri::View v;
        ASSERT_EQ(ri::View::open(s->file, v, false), ri::Verdict::Trusted) << change;
        EXPECT_FALSE(ri::splice_record(s->file, v, 1, record("c"), "c", {}).has_value()) << change;
        // Held in memory, only the layout is checked: the token vouches for the bytes.
        std::vector<std::string_view> parts;
        EXPECT_EQ(ri::splice_text(before, v, 1, record("c"), "c", parts).has_value(), change == 2) << change;
        EXPECT_EQ(read_all(s->file), before) << change;
        EXPECT_EQ(s->files(), 4u) << change;
    }
}

struct IdCase {
    const char* name;
    std::vector<std::string> records;
    std::string id;
    bool written;
};

class RecallIndexSpliceIds : public ::testing::TestWithParam<IdCase> {};

// The index's ids are never read from the file, so the copy itself makes
// sure that no record holds the id of a record it appends, in the store's
// spelling or in any other a JSON reader reads as the same.
TEST_P(RecallIndexSpliceIds, AnAppendedRecordIsTheOnlyOneOfItsId) {
    const IdCase& c = GetParam();
    Store s(c.records);
    const std::string before = read_all(s.file);
    ri::View v;
    ASSERT_EQ(ri::View::open(s.file, v, false), ri::Verdict::Trusted);
    const std::string text = "{\n    \"id\": \"" + c.id + "\",\n    \"n\": 2\n  }";
    std::vector<std::string_view> parts;
    EXPECT_EQ(ri::splice_text(before, v, c.records.size(), text, c.id, parts).has_value(), c.written);
    EXPECT_EQ(ri::splice_record(s.file, v, c.records.size(), text, c.id, {}).has_value(), c.written);
    if (!c.written) EXPECT_EQ(read_all(s.file), before);
}

// A record long enough that the copy's first read (4 MiB and one byte) ends
// two bytes into the spelling of its id.
std::vector<std::string> around(const std::string& spelled) {
    const std::string pad((size_t{4} << 20) + 1 - 31 - 2, 'x');
    return {"{\n    \"pad\": \"" + pad + "\",\n    \"id\": " + spelled + "\n  }", record("b")};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecallIndexSpliceIds,
    ::testing::Values(
        IdCase{"new", {record("a"), record("b")}, "s", true},
        IdCase{"held", {record("a"), record("s"), record("b")}, "s", false},
        IdCase{"spelled with an escape", {record("\\u0073"), record("b")}, "s", false},
        IdCase{"spelled with upper-case hex", {record("x-\\u002D"), record("b")}, "x-s", false},
        IdCase{"spelled with an escaped slash", {record("a\\/b"), record("b")}, "a/b", false},
        IdCase{"a surrogate half", {record("\\ud83d\\ude00"), record("b")}, "\xf0\x9f\x98\x80", false},
        IdCase{"an escape of another character", {record("a\\u0001"), record("b")}, "s", true},
        IdCase{"inside a longer text", {record("xs"), record("b")}, "s", true},
        IdCase{"another key's value", {"{\n    \"id\": \"a\",\n    \"superseded_by\": \"s\"\n  }"}, "s", true},
        IdCase{"an item of a list", {"{\n    \"id\": \"a\",\n    \"related\": [\n      \"s\"\n    ]\n  }"}, "s", true},
        IdCase{"spaced otherwise", {"{\"id\" :\n\"s\"}", record("b")}, "s", false},
        IdCase{"with the key spelled with an escape", {"{\n    \"\\u0069d\": \"t\"\n  }"}, "t", false},
        IdCase{"across two chunks", around("\"s\""), "s", false},
        IdCase{"an escape across two chunks", around("\"\\u0073\""), "s", false},
        IdCase{"neither across two chunks", around("\"t\""), "s", true}),
    [](const ::testing::TestParamInfo<IdCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Read without its vectors, an index still vouches only for the vectors file
// it names.
TEST(RecallIndexView, WithoutVectorsChecksTheVectorsFilesIdentity) {
    Store s({record("a"), record("b")});
    ri::View v;
    ASSERT_EQ(ri::View::open(s.file, v, false, false), ri::Verdict::Trusted);
    EXPECT_FALSE(v.has_vectors());
    const std::string vectors = ri::vectors_path(s.file), bytes = read_all(vectors);
    std::remove(vectors.c_str());
    std::ofstream(vectors, std::ios::binary) << bytes;  // the same bytes in another file
    ri::View again;
    EXPECT_EQ(ri::View::open(s.file, again, false, false), ri::Verdict::Stale);
}

struct CompactCase {
    const char* name;
    long damaged;  // the record whose vector is damaged in the old file, or -1
    bool written;
};

class RecallIndexCompaction : public ::testing::TestWithParam<CompactCase> {};

// A write that leaves most of the vectors file unused copies the kept
// vectors into a new one from the file itself, each checked against its sum,
// though the old view was opened without them.
TEST_P(RecallIndexCompaction, CopiesTheKeptVectorsCheckedFromTheOldFile) {
    const CompactCase c = GetParam();
    std::vector<std::string> records;
    for (int i = 0; i < 12; ++i) records.push_back(record("r" + std::to_string(i)));
    constexpr size_t kDim = 1024;
    Store s(records, "[\n  ", ",\n  ", "\n]", kDim);
    const std::string vectors = ri::vectors_path(s.file);
    if (c.damaged >= 0) {
        std::fstream f(vectors, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>((c.damaged * kDim + 3) * sizeof(double)));
        f.put('\x7f');
        f.close();
        // The index made to name the damaged file: only the sums can tell.
        const auto now = ri::identity_of(vectors);
        ASSERT_TRUE(now);
        std::string index = read_all(ri::index_path(s.file));
        ri::Header h;
        std::memcpy(&h, index.data(), sizeof h);
        h.v_mtime_ns = now->mtime_ns, h.v_ctime_ns = now->ctime_ns;
        h.header_hash = ri::hash_bytes(&h, offsetof(ri::Header, header_hash));
        std::memcpy(index.data(), &h, sizeof h);
        std::ofstream(ri::index_path(s.file), std::ios::binary) << index;
    }
    ri::View old;
    ASSERT_EQ(ri::View::open(s.file, old, false, false), ri::Verdict::Trusted);
    // Records 1, 2 and 3 stay: the file is mostly of records left out.
    ri::Writer w;
    for (size_t j = 1; j <= 3; ++j) {
        ri::RecordFeatures kept;
        kept.kept = static_cast<int64_t>(j);
        kept.start = old.entry(j).start;
        kept.length = old.entry(j).length;
        kept.text_hash = old.entry(j).text_hash;
        w.add(std::move(kept));
    }
    ASSERT_FALSE(w.appends(&old));
    const std::string text = read_all(s.file);
    if (!c.written) {
        EXPECT_THROW(w.write(s.file, old.header().file_hash, &old), OSError);
        return;
    }
    w.write(s.file, old.header().file_hash, &old);
    ri::View now;
    ASSERT_EQ(ri::View::open(s.file, now, false, true), ri::Verdict::Trusted);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now.header().v_size, static_cast<int64_t>(3 * kDim * sizeof(double)));
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(now.entry(i).dim, kDim);
        for (size_t k = 0; k < kDim; ++k) ASSERT_EQ(now.vector(i)[k], static_cast<double>(i + 1) + 0.25 * k);
    }
    EXPECT_EQ(read_all(s.file), text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecallIndexCompaction,
                         ::testing::Values(CompactCase{"intact", -1, true},
                                           CompactCase{"a_dropped_vector_damaged", 7, true},
                                           CompactCase{"a_kept_vector_damaged", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });
