/*
 * Unit tests for the common helpers: compensated summation, float text form, JSON non-finite
 * words, ISO time format, random ids and base64url, SHA digests, atomic file writes and stale
 * temporaries, file stamps and locks, lone-surrogate escaping, and cosine similarity. The Files
 * fixture gives each test a fresh temporary directory and deletes it afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/json_writer.hpp"
#include "tolvane/common/neumaier.hpp"
#include "tolvane/common/pyfloat.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/sha.hpp"
#include "tolvane/common/time.hpp"
#include "tolvane/embeddings/cosine.hpp"

using namespace tolvane;

TEST(Neumaier, RecoversWhatPlainSummationLoses) {
    double xs[] = {1e16, 1.0, -1e16};
    // Plain left-to-right summation gives 0 here, because 1e16 + 1 rounds back to 1e16; the
    // compensation term restores the 1.
    EXPECT_EQ(neumaier_sum(std::begin(xs), std::end(xs)), 1.0);
}

TEST(Neumaier, OverflowStaysInfinite) {
    double xs[] = {1e308, 1e308, -1.0};
    // Checks that an overflow to infinity stays infinite instead of turning into NaN through the
    // compensation term.
    EXPECT_TRUE(std::isinf(neumaier_sum(std::begin(xs), std::end(xs))));
}

struct ReprCase {
    double value;
    const char* text;
};
class FloatRepr : public ::testing::TestWithParam<ReprCase> {};
TEST_P(FloatRepr, MatchesHost) { EXPECT_EQ(float_repr(GetParam().value), GetParam().text); }
// The cases cover the switch between fixed and exponent notation near 1e16 and 1e-4, signed zero,
// the smallest subnormal, the largest double, and shortest round-trip digits such as 0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatRepr,
    ::testing::Values(ReprCase{0.0, "0.0"}, ReprCase{-0.0, "-0.0"}, ReprCase{1.0, "1.0"},
                      ReprCase{0.1, "0.1"}, ReprCase{1e16, "1e+16"}, ReprCase{1e15, "1000000000000000.0"},
                      ReprCase{123456789012345678.0, "1.2345678901234568e+17"},
                      ReprCase{0.0001, "0.0001"}, ReprCase{0.00001, "1e-05"}, ReprCase{1.5e-7, "1.5e-07"},
                      ReprCase{5e-324, "5e-324"}, ReprCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      ReprCase{-2.5, "-2.5"}, ReprCase{100.0, "100.0"}, ReprCase{0.3, "0.3"},
                      ReprCase{1.0000000000000002, "1.0000000000000002"},
                      ReprCase{std::numeric_limits<double>::infinity(), "inf"}));

TEST(JsonFloat, NonFiniteWords) {
    std::string s;
    json::append_double(s, std::nan(""));
    s += ',';
    json::append_double(s, -std::numeric_limits<double>::infinity());
    // Non-finite values are written as the bare words NaN and -Infinity.
    EXPECT_EQ(s, "NaN,-Infinity");
}

TEST(Time, FractionLeftOutAtZeroMicroseconds) {
    LocalDateTime t{2026, 1, 2, 3, 4, 5, 0};
    // The fraction is left out at zero microseconds and written as six zero-padded digits
    // otherwise.
    EXPECT_EQ(format_iso(t), "2026-01-02T03:04:05");
    t.microsecond = 42;
    EXPECT_EQ(format_iso(t), "2026-01-02T03:04:05.000042");
}

TEST(Random, Uuid4Form) {
    std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    // Position 14 holds the version digit and position 19 the variant, which must be one of 8, 9,
    // a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_NE(uuid4(), u);
}

TEST(Random, Base64UrlNoPadding) {
    // The first case exercises the URL-safe characters '-' and '_'; neither case has '=' padding.
    EXPECT_EQ(base64url_nopad(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(base64url_nopad("abc"), "YWJj");
}

TEST(Sha, KnownDigests) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // Inputs of different lengths compare unequal.
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

class Files : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/tolvane-files-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
};

TEST_F(Files, AtomicWriteKeepsModeAndLeavesNoTemporary) {
    std::string p = dir + "/f.json";
    atomic_write_file(p, "one");
    chmod(p.c_str(), 0640);
    atomic_write_file(p, "two");
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The second write keeps the 0640 mode set after the first one.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_file(p), "two");
    // Exactly one entry in the directory shows that no temporary file was left behind.
    EXPECT_EQ(std::system(("test $(ls " + dir + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(Files, SecretModeFromTheStart) {
    std::string p = dir + "/keys.json";
    AtomicWriteOptions o;
    o.create_mode = 0600;
    o.force_mode = true;
    atomic_write_file(p, "{}", o);
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, FailedWriteLeavesOldFile) {
    std::string p = dir + "/sub/f.json";
    // A missing parent directory fails with OSError.
    EXPECT_THROW(atomic_write_file(p, "x"), OSError);
    std::string q = dir + "/g.json";
    atomic_write_file(q, "old");
    // A read-only directory stops the temporary file from being created. Root ignores the
    // permission, so the check only runs for other users. The mode is restored afterwards so
    // TearDown can delete the directory.
    chmod(dir.c_str(), 0500);
    if (geteuid() != 0) {
        EXPECT_THROW(atomic_write_file(q, "new"), OSError);
        EXPECT_EQ(read_file(q), "old");
    }
    chmod(dir.c_str(), 0700);
}

TEST_F(Files, MoveAsideNeverClobbers) {
    std::string p = dir + "/m.json";
    atomic_write_file(p, "a");
    std::string first = move_aside_unreadable(p);
    atomic_write_file(p, "b");
    std::string second = move_aside_unreadable(p);
    // Moving aside twice must give two different names, so the first file is not overwritten.
    EXPECT_NE(first, second);
    EXPECT_EQ(read_file(first), "a");
    EXPECT_EQ(read_file(second), "b");
    EXPECT_NE(first.find(".unreadable-"), std::string::npos);
}

TEST_F(Files, StaleTemporariesOfThePathOnly) {
    std::string p = dir + "/m.json";
    atomic_write_file(p, "a");
    // Only names made of the path plus ".tmp-" and twelve lowercase hex digits count as stale. A
    // shorter suffix, uppercase hex, another base name or an extra prefix must survive.
    for (const char* name : {"/m.json.tmp-0123456789ab", "/m.json.tmp-ffffffffffff", "/m.json.tmp-0123",
                             "/m.json.tmp-0123456789AB", "/other.json.tmp-0123456789ab", "/xm.json.tmp-0123456789ab"}) {
        std::ofstream(dir + name) << "x";
    }
    remove_stale_temporaries(p);
    EXPECT_FALSE(file_exists(dir + "/m.json.tmp-0123456789ab"));
    EXPECT_FALSE(file_exists(dir + "/m.json.tmp-ffffffffffff"));
    for (const char* kept : {"/m.json", "/m.json.tmp-0123", "/m.json.tmp-0123456789AB", "/other.json.tmp-0123456789ab",
                             "/xm.json.tmp-0123456789ab"}) {
        EXPECT_TRUE(file_exists(dir + kept)) << kept;
    }
}

TEST_F(Files, StampFollowsReplacement) {
    std::string p = dir + "/m.json";
    EXPECT_FALSE(stamp_of(p).exists);
    atomic_write_file(p, "a");
    FileStamp read;
    EXPECT_EQ(read_file(p, &read), "a");
    EXPECT_TRUE(read.exists);
    EXPECT_EQ(read, stamp_of(p));
    atomic_write_file(p, "a");  // same bytes, new file
    // The stamp changes when the file is replaced, even with the same bytes, so it is not based on
    // content.
    EXPECT_NE(read, stamp_of(p));
}

TEST_F(Files, LockExcludesOtherThreadsAndLetsItsHolderIn) {
    std::string p = dir + "/m.json";
    std::atomic<bool> other_in{false};
    std::thread other;
    {
        FileLock outer(p);
        ASSERT_TRUE(outer.held());
        {
            // A second lock on the same path in the same thread must not deadlock.
            FileLock again(p);  // the holder re-enters without waiting for itself
            EXPECT_TRUE(again.held());
        }
        other = std::thread([&] {
            FileLock l(p);
            other_in = true;
        });
        // The 50 ms wait gives the other thread time to get in if the lock failed to exclude it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(other_in.load());
    }
    other.join();
    EXPECT_TRUE(other_in.load());
    struct stat st{};
    ASSERT_EQ(stat((p + ".lock").c_str(), &st), 0);
    // The lock lives in a separate path + ".lock" file created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, ALockFileThatCannotBeOpenedIsAnError) {
    // A directory at the lock file's path gives EISDIR; a missing parent gives ENOENT. Both report
    // the lock file's name.
    ASSERT_EQ(::mkdir((dir + "/d.json.lock").c_str(), 0700), 0);
    for (auto [path, err] : {std::pair{dir + "/missing/m.json", ENOENT}, std::pair{dir + "/d.json", EISDIR}}) {
        try {
            FileLock lock(path);
            FAIL() << path;
        } catch (const OSError& e) {
            EXPECT_EQ(e.errno_value, err);
            EXPECT_EQ(e.filename, path + ".lock");
        }
    }
}

struct SurrogateCase {
    std::string in, out;
};
class LoneSurrogates : public ::testing::TestWithParam<SurrogateCase> {};
TEST_P(LoneSurrogates, WrittenAsEscapes) {
    std::string s = "[" + GetParam().in;
    escape_lone_surrogates(s, 1);
    EXPECT_EQ(s, "[" + GetParam().out);
}
INSTANTIATE_TEST_SUITE_P(Json, LoneSurrogates,
                         ::testing::Values(SurrogateCase{"\"plain\"", "\"plain\""},
                                           SurrogateCase{"\"\xED\xA0\x80\"", "\"\\ud800\""},
                                           SurrogateCase{"\"a\xED\xB2\x80" "b\xED\xBF\xBF\"", "\"a\\udc80b\\udfff\""},
                                           // U+D7FF is a real character whose form also starts with ED.
                                           SurrogateCase{"\"\xED\x9F\xBF\xED\xA0\xBD\"", "\"\xED\x9F\xBF\\ud83d\""}));

TEST(Cosine, CompensatedDot) {
    double a[] = {1e16, 1.0, -1e16}, b[] = {1.0, 1.0, 1.0};
    // The compensated dot is 1, divided by norms of 1e16·√2 and √3; lengths 3 and 2 differ, so the
    // result is 0.0.
    EXPECT_EQ(embeddings::cosine_similarity(a, 3, b, 3), 4.0824829046386305e-17);
    EXPECT_EQ(embeddings::cosine_similarity(a, 3, b, 2), 0.0);
}
