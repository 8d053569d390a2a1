/*
 * Checks FingerprintHasher, which takes a stream of tagged values (none, counted lists, text,
 * integers, reals, booleans, record markers) and yields a hex digest. The digest helper runs one
 * callback against a fresh hasher, so two digests differ only by what was fed. The tests pin the
 * digest of no input, require distinct digests for feeds that a plain join would make look alike,
 * and show that reading the digest leaves the stream open for more input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tolvane/repository/fingerprint.hpp"

using tolvane::repository::FingerprintHasher;

namespace {

std::string digest(const std::function<void(FingerprintHasher&)>& feed) {
    FingerprintHasher h;
    feed(h);
    return h.hex_digest();
}

}  // namespace

TEST(Fingerprint, EmptyInputIsTheDigestOfNothing) {
    // Fixed expected hex value for a hasher that was fed nothing at all.
    EXPECT_EQ(digest([](FingerprintHasher&) {}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Fingerprint, EncodingsThatMustDiffer) {
    // Each pair would print alike under a naive join; the tagged encoding keeps them apart.
    std::vector<std::pair<std::function<void(FingerprintHasher&)>, std::function<void(FingerprintHasher&)>>> cases = {
        {[](auto& h) { h.none(); }, [](auto& h) { h.list_begin(0); }},
        {[](auto& h) { h.none(); }, [](auto& h) { h.text(""); }},
        {[](auto& h) { h.list_begin(0); }, [](auto& h) { h.text(""); }},
        {[](auto& h) { h.list_begin(1); h.text("a', 'b"); },
         [](auto& h) { h.list_begin(2); h.text("a"); h.text("b"); }},
        {[](auto& h) { h.list_begin(2); h.text("a"); h.text("b"); },
         [](auto& h) { h.list_begin(2); h.text("b"); h.text("a"); }},
        {[](auto& h) { h.text("ab"); h.text(""); }, [](auto& h) { h.text("a"); h.text("b"); }},
        {[](auto& h) { h.integer(1); }, [](auto& h) { h.real(1.0); }},
        {[](auto& h) { h.integer(1); }, [](auto& h) { h.boolean(true); }},
        {[](auto& h) { h.record_begin(); h.text("x"); h.record_begin(); },
         [](auto& h) { h.record_begin(); h.record_begin(); h.text("x"); }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(digest(cases[i].first), digest(cases[i].second)) << "case " << i;
    }
}

TEST(Fingerprint, DigestCanBeReadMidStream) {
    FingerprintHasher h;
    h.text("a");
    // Reading twice with no new input gives the same value, so hex_digest neither resets nor
    // advances the stream.
    std::string first = h.hex_digest();
    EXPECT_EQ(first, h.hex_digest());
    h.text("b");
    EXPECT_NE(first, h.hex_digest());
    // Forty hex characters, that is a 20-byte digest.
    EXPECT_EQ(h.hex_digest().size(), 40u);
}
