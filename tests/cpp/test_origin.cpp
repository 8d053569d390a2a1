/*
 * Checks how an origin label is cleaned. Trimming covers ASCII and Unicode white space, and
 * lower-casing handles ASCII itself, calling the host's mapping only for other text. Further cases
 * cover the precedence among explicit, record and environment candidates and the fixed list of
 * known origins.
 */
#include <gtest/gtest.h>

#include <string>

#include "tolvane/origin/origin.hpp"

using namespace tolvane::origin;

namespace {

// Stands in for the host's Unicode mapping; records that it was asked.
struct FakeLower {
    int calls = 0;
    LowerFn fn() {
        // The lambda captures this, so the FakeLower must outlive every function it hands out; its
        // counter shows whether the host was asked.
        return [this](std::string_view s) {
            ++calls;
            return std::string(s) == "GRÜN" ? std::string("grün") : std::string(s);
        };
    }
};

struct TrimCase {
    std::string raw, trimmed;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, StripsTheHostsWhiteSpaceOnly) { EXPECT_EQ(trim_space(GetParam().raw), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(
    Origin, Trim,
    ::testing::Values(TrimCase{"", ""}, TrimCase{"  \t\n", ""}, TrimCase{" api ", "api"},
                      TrimCase{"\x1c\x1f" "codex\x0b\x0c\r", "codex"},
                      TrimCase{"\xc2\xa0grok\xc2\x85", "grok"},                   // U+00A0, U+0085
                      TrimCase{"\xe3\x80\x80x\xe2\x80\xaf\xe2\x80\xa8", "x"},     // U+3000, U+202F, U+2028
                      TrimCase{"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no space
                      TrimCase{"a b", "a b"}, TrimCase{"\xc3\xa9 ", "\xc3\xa9"},
                      TrimCase{"\xe1\x9a\x80", ""}));                             // U+1680

TEST(Origin, NormalizeTrimsAndLowerCases) {
    FakeLower lower;
    EXPECT_EQ(normalize_origin("  Claude-Code \n", lower.fn()), "claude-code");
    EXPECT_EQ(normalize_origin("API", lower.fn()), "api");
    EXPECT_EQ(normalize_origin("", lower.fn()), std::nullopt);
    // Text that is only space, here a no-break space, trims to nothing and yields no origin.
    EXPECT_EQ(normalize_origin(" \xc2\xa0 ", lower.fn()), std::nullopt);
    EXPECT_EQ(lower.calls, 0);  // ASCII never asks the host
    EXPECT_EQ(normalize_origin(" GRÜN ", lower.fn()), "grün");
    EXPECT_EQ(lower.calls, 1);
}

TEST(Origin, AsciiLowerLeavesNonAsciiTextAlone) {
    std::string t = "Ab-C_9";
    // Lowering is all or nothing: one non-ASCII byte makes it return false and leave the string
    // untouched.
    EXPECT_TRUE(ascii_lower(t));
    EXPECT_EQ(t, "ab-c_9");
    std::string u = "ÄB";
    EXPECT_FALSE(ascii_lower(u));
    EXPECT_EQ(u, "ÄB");
}

TEST(Origin, CandidatePrecedence) {
    // Explicit wins over a record, and a record wins over the environment, which is the fallback
    // when neither is present.
    EXPECT_EQ(pick_candidate(true, true), Candidate::Explicit);
    EXPECT_EQ(pick_candidate(true, false), Candidate::Explicit);
    EXPECT_EQ(pick_candidate(false, true), Candidate::Record);
    EXPECT_EQ(pick_candidate(false, false), Candidate::Environment);
}

TEST(Origin, KnownOriginsInOrder) {
    ASSERT_EQ(KNOWN_ORIGINS.size(), 5u);
    EXPECT_EQ(KNOWN_ORIGINS[0], "claude-code");
    EXPECT_EQ(KNOWN_ORIGINS[4], "custom");
}

}  // namespace
