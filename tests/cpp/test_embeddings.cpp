/*
 * Tests embedding configuration and generation against fake environment and host objects. FakeEnv
 * serves variables from a map. FakeHost records every client build, request and log line, and can
 * script failures, short answers and non-finite values. The batch and one helpers first load the
 * host's texts by position, because the fake embed call looks texts up through the positions the
 * Generator passes. The tests cover error classification and messages, config defaults and
 * credential planning, blank detection, cache keys, LRU eviction, cache reuse, request splitting,
 * and how failures are logged, thrown and kept out of the cache.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>

#include "tolvane/embeddings/config.hpp"
#include "tolvane/embeddings/generator.hpp"
#include "tolvane/embeddings/provider_errors.hpp"

using namespace tolvane;
using namespace tolvane::embeddings;

namespace {

class FakeEnv : public Environment {
public:
    std::map<std::string, std::string> vars;
    std::optional<std::string> get(const char* name) override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    std::string lower(const std::string& t) override {
        std::string r = t;
        // Lowercasing here handles single bytes only, through std::tolower.
        for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return r;
    }
    int64_t parse_int(const std::string& t) override {
        size_t used = 0;
        int64_t v = std::stoll(t, &used);
        // std::stoll accepts a leading number, so checking the used length rejects trailing text
        // such as "12x".
        if (used != t.size()) throw std::invalid_argument(t);
        return v;
    }
    double parse_float(const std::string& t) override { return std::stod(t); }
};

// A provider that answers each text with {length, first byte}, or as scripted.
class FakeHost : public GeneratorHost {
public:
    FakeEnv env;
    std::vector<std::string> texts;
    bool client = false;
    std::vector<ClientPlan> built;
    std::vector<std::vector<std::string>> requests;
    std::vector<std::pair<int, std::string>> logs;
    // When set, every embed call throws this failure after its request has been recorded.
    std::optional<ProviderFailure> fail;
    size_t drop_last = 0;  // answer this many vectors short
    double poison = 0;     // when set, the value in the vector of every text that starts with '!'

    Environment& environment() override { return env; }
    bool has_client() override { return client; }
    void build_client(const ClientPlan& plan) override {
        built.push_back(plan);
        client = true;
    }
    // The request is recorded before the scripted failure is thrown, so failed calls still show up
    // in requests. Each answer is {text length, first byte}, shortened by drop_last entries.
    std::vector<Vector> embed(std::span<const size_t> positions, bool) override {
        std::vector<std::string> req;
        for (size_t p : positions) req.push_back(texts[p]);
        requests.push_back(req);
        if (fail) throw *fail;
        std::vector<Vector> out;
        for (size_t j = 0; j + drop_last < req.size(); ++j) {
            out.push_back({static_cast<double>(req[j].size()), static_cast<double>(req[j][0])});
            if (poison != 0 && req[j][0] == '!') out.back()[1] = poison;
        }
        return out;
    }
    void log(int level, const std::string& m) override { logs.emplace_back(level, m); }
};

// Builds the same vector FakeHost answers with, so tests can compare results directly.
Vector vec_of(const std::string& t) { return {static_cast<double>(t.size()), static_cast<double>(t[0])}; }

GeneratorConfig openai_config(int64_t cache = 1024) {
    FakeEnv env;
    GeneratorArgs a;
    // Passing 0 as the cache size turns caching off, as the large-batch test needs.
    a.max_cache_size = cache;
    a.api_key = "k";
    return resolve_config(a, env);
}

std::vector<Vector> batch(Generator& g, FakeHost& h, std::vector<std::optional<std::string>> in, bool strict = false) {
    h.texts.clear();
    std::vector<std::optional<std::string_view>> views;
    for (auto& t : in) {
        // A missing text becomes "" so that positions in texts stay aligned with the input.
        h.texts.push_back(t.value_or(""));
        views.push_back(t ? std::optional<std::string_view>(*t) : std::nullopt);
    }
    return g.generate_batch(views, strict, h);
}

Vector one(Generator& g, FakeHost& h, const std::string& t, bool strict = false) {
    h.texts = {t};
    return g.generate(t, strict, h);
}

}  // namespace

// ---------------------------------------------------------------- classification
struct ClassifyCase {
    const char* text;
    // From the cases below, the three flags lead to invalid credential, rate limited and
    // connection, each when set alone in that order of priority. A message about quota outranks
    // the flags.
    ErrorClasses classes;
    ErrorKind want;
};
class Classify : public ::testing::TestWithParam<ClassifyCase> {};
TEST_P(Classify, FirstMatchingRuleWins) {
    EXPECT_EQ(classify_error(GetParam().text, GetParam().classes), GetParam().want) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(ClassifyCase{"error code: 429 - insufficient_quota", {false, true, false}, ErrorKind::QuotaExhausted},
                      ClassifyCase{"billing hard limit", {}, ErrorKind::QuotaExhausted},
                      ClassifyCase{"", {true, false, false}, ErrorKind::InvalidCredential},
                      ClassifyCase{"request 94031 failed", {}, ErrorKind::InvalidCredential},
                      ClassifyCase{"429 connection reset", {}, ErrorKind::RateLimited},
                      ClassifyCase{"", {false, true, true}, ErrorKind::RateLimited},
                      ClassifyCase{"read timed out", {}, ErrorKind::Connection},
                      ClassifyCase{"", {false, false, true}, ErrorKind::Connection},
                      ClassifyCase{"", {}, ErrorKind::Unknown}));

TEST(ProviderErrors, FailureMessageJoinsItsParts) {
    EXPECT_EQ(failure_message("embedding generation", "azure", ErrorKind::RateLimited, "slow down"),
              "embedding generation failed via provider azure [rate_limited]: too many requests \u2014 back off and retry. "
              "Provider said: slow down");
}

// ---------------------------------------------------------------- configuration
TEST(Config, DefaultsWithoutEnvironment) {
    FakeEnv env;
    GeneratorConfig c = resolve_config({}, env);
    // With nothing set, the legacy provider reports itself as openai with the small embedding
    // model, a 15 s timeout and one retry.
    EXPECT_EQ(c.provider, Provider::Legacy);
    EXPECT_FALSE(c.use_azure);
    EXPECT_EQ(c.client.kind, ClientPlan::None);
    EXPECT_EQ(c.timeout, 15.0);
    EXPECT_EQ(c.max_retries, 1);
    EXPECT_FALSE(c.embedding_dim);
    EXPECT_FALSE(c.azure_deployment);
    EXPECT_EQ(c.model_id(), "text-embedding-3-small");
    EXPECT_EQ(c.provider_label(), "openai");
}

TEST(Config, UnknownProviderRefusedBeforeAnythingElse) {
    FakeEnv env;
    env.vars["TOLVANE_EMBEDDING_DIM"] = "letters";
    GeneratorArgs a;
    // The provider name is lowercased but not trimmed, and it is refused before the unparsable
    // dimension variable is read.
    a.provider = " Local";
    try {
        resolve_config(a, env);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Unknown embedding provider ' local'; expected one of ('openai', 'azure', 'local', 'google', "
                     "'gemini').");
    }
}

TEST(Config, EachServiceGetsOnlyItsOwnKey) {
    FakeEnv env;
    // With Azure on, the client uses the Azure key only, and the deployment defaults to the model
    // name.
    env.vars = {{"USE_AZURE_OPENAI", "TRUE"}, {"AZURE_OPENAI_API_KEY", "az"}, {"OPENAI_API_KEY", "oa"},
                {"AZURE_OPENAI_ENDPOINT", "https://e"}};
    GeneratorConfig c = resolve_config({}, env);
    EXPECT_TRUE(c.use_azure);
    EXPECT_EQ(c.client.kind, ClientPlan::Azure);
    EXPECT_EQ(c.client.key, "az");
    EXPECT_EQ(c.azure_deployment, "text-embedding-3-small");

    // The first-use plan for the non-Azure path takes only OPENAI_API_KEY. The Azure path needs
    // both its own key and an endpoint, and each missing piece has its own message.
    FirstUse f = plan_first_use(false, env);
    EXPECT_EQ(f.plan.key, "oa");
    env.vars.erase("OPENAI_API_KEY");
    EXPECT_EQ(plan_first_use(false, env).failure, no_credential_message(false));
    env.vars.erase("AZURE_OPENAI_API_KEY");
    env.vars["OPENAI_API_KEY"] = "oa";
    EXPECT_EQ(plan_first_use(true, env).failure, no_credential_message(true));
    env.vars.erase("OPENAI_API_KEY");
    env.vars["AZURE_OPENAI_API_KEY"] = "az";
    env.vars.erase("AZURE_OPENAI_ENDPOINT");
    EXPECT_EQ(plan_first_use(true, env).failure, no_endpoint_message());
}

// ---------------------------------------------------------------- blank texts and keys
TEST(Blank, MatchesTheHostsWhiteSpace) {
    EXPECT_TRUE(is_blank(""));
    // The accepted characters include the ASCII control separators \x1c–\x1f and the Unicode space
    // characters. A zero-width space or an emoji is not blank.
    EXPECT_TRUE(is_blank(" \t\n\x0b\x0c\r\x1c\x1f"));
    EXPECT_TRUE(is_blank("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"));
    EXPECT_FALSE(is_blank("\u200b"));  // zero-width space is not white space
    EXPECT_FALSE(is_blank(" a "));
    EXPECT_FALSE(is_blank("\xf0\x9f\x98\x80"));
}

TEST(CacheKey, IsSha256OfModelColonText) {
    // sha256("m:x")
    EXPECT_EQ(digest_hex(cache_digest("m", "x")), "55da392a565b0258a58cc62e64e2e0ce5196cd82412b4584f1bd0e600db39faf");
    auto d = cache_digest("m", "x");
    EXPECT_EQ(digest_from_hex(digest_hex(d)), d);
    // The hex round trip must give back the same digest, and a two-character string is refused.
    EXPECT_FALSE(digest_from_hex("E4"));
}

// ---------------------------------------------------------------- cache
TEST(Cache, EvictsLeastRecentlyUsed) {
    VectorCache c(2);
    Digest a = cache_digest("m", "a"), b = cache_digest("m", "b"), x = cache_digest("m", "c");
    c.put(a, {1});
    c.put(b, {2});
    // Reading a refreshes it, so the third put evicts b instead. A cache of capacity 0 stores
    // nothing.
    ASSERT_TRUE(c.get(a));
    c.put(x, {3});
    EXPECT_FALSE(c.get(b));
    EXPECT_TRUE(c.get(a));
    EXPECT_TRUE(c.get(x));
    VectorCache off(0);
    off.put(a, {1});
    EXPECT_EQ(off.size(), 0u);
    EXPECT_FALSE(off.get(a));
}

// ---------------------------------------------------------------- generation
TEST(Generate, BlankNeedsNothingAndCacheServesRepeats) {
    Generator g(openai_config());
    FakeHost h;
    h.client = true;
    // Blank text returns an empty vector without a request, even in strict mode.
    EXPECT_TRUE(one(g, h, "  \n", true).empty());
    EXPECT_TRUE(h.requests.empty());
    EXPECT_EQ(one(g, h, "abc"), vec_of("abc"));
    EXPECT_EQ(one(g, h, "abc"), vec_of("abc"));
    EXPECT_EQ(h.requests.size(), 1u);
    // A trailing space gives a different cache key and therefore a new request.
    one(g, h, "abc ");
    EXPECT_EQ(h.requests.size(), 2u);
}

TEST(Generate, MissingKeyWarnsOrThrows) {
    FakeEnv env;
    Generator g(resolve_config({}, env));
    FakeHost h;
    // Without a key, the first call logs a warning and returns empty. The strict call throws
    // without logging again.
    EXPECT_TRUE(one(g, h, "abc").empty());
    ASSERT_EQ(h.logs.size(), 1u);
    EXPECT_EQ(h.logs[0], std::make_pair(kLogWarning, no_credential_message(false)));
    try {
        one(g, h, "abc", true);
        FAIL();
    } catch (const StrictProviderError& e) {
        EXPECT_EQ(e.kind, "invalid_credential");
    }
    EXPECT_EQ(h.logs.size(), 1u);
    // The client is built lazily: once a key appears, the next call builds it with that key.
    h.env.vars["OPENAI_API_KEY"] = "later";
    EXPECT_EQ(one(g, h, "abc"), vec_of("abc"));
    ASSERT_EQ(h.built.size(), 1u);
    EXPECT_EQ(h.built[0].key, "later");
}

TEST(Generate, FailureIsLoggedAlwaysAndThrownOnlyWhenStrict) {
    Generator g(openai_config());
    FakeHost h;
    h.client = true;
    h.fail = ProviderFailure(ErrorKind::RateLimited, "slow down");
    EXPECT_TRUE(one(g, h, "abc").empty());
    EXPECT_THROW(one(g, h, "abc", true), StrictProviderError);
    // Both failures are logged at error level, strict or not, and no failed result is cached.
    ASSERT_EQ(h.logs.size(), 2u);
    EXPECT_EQ(h.logs[1].first, kLogError);
    EXPECT_EQ(h.logs[1].second, failure_message("embedding generation", "openai", ErrorKind::RateLimited, "slow down"));
    EXPECT_EQ(g.cache().size(), 0u);
}

TEST(Batch, SendsOnlyMissesInOrderWithoutMerging) {
    Generator g(openai_config());
    FakeHost h;
    h.client = true;
    // Caching "b" first means the later batch sends only the misses.
    one(g, h, "b");
    auto out = batch(g, h, {"a", "", std::nullopt, "b", "a"});
    ASSERT_EQ(h.requests.size(), 2u);
    // Both "a" entries are sent, in input order; duplicates in a request are not merged.
    EXPECT_EQ(h.requests[1], (std::vector<std::string>{"a", "a"}));
    // Empty and missing texts get empty vectors and are never sent.
    EXPECT_EQ(out, (std::vector<Vector>{vec_of("a"), {}, {}, vec_of("b"), vec_of("a")}));
    batch(g, h, {"a", "b", " "});
    // A batch made only of cached and blank texts makes no request.
    EXPECT_EQ(h.requests.size(), 2u);
}

TEST(Batch, LargeBatchGoesInConsecutiveRequests) {
    Generator g(openai_config(0));
    FakeHost h;
    h.client = true;
    std::vector<std::optional<std::string>> in;
    for (size_t i = 0; i < kOpenAIMaxBatch * 2 + 5; ++i) in.push_back(std::to_string(i) + "t");
    auto out = batch(g, h, in);
    // 2·kOpenAIMaxBatch + 5 texts split into two full requests and one request of 5.
    ASSERT_EQ(h.requests.size(), 3u);
    EXPECT_EQ(h.requests[0].size(), kOpenAIMaxBatch);
    EXPECT_EQ(h.requests[2].size(), 5u);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], vec_of(*in[i]));
}

TEST(Batch, ShortAnswerKeepsWhatCameAndFailsTheRest) {
    Generator g(openai_config());
    FakeHost h;
    h.client = true;
    h.drop_last = 1;
    auto out = batch(g, h, {"a", "bb", "ccc"});
    // The answer is one vector short: the first two texts get vectors and are cached, and the
    // third fails. The log gives the 1-based position "3 of 3".
    EXPECT_EQ(out, (std::vector<Vector>{vec_of("a"), vec_of("bb"), {}}));
    EXPECT_EQ(g.cache().size(), 2u);
    ASSERT_EQ(h.logs.size(), 1u);
    EXPECT_NE(h.logs[0].second.find("[unknown]"), std::string::npos);
    EXPECT_NE(h.logs[0].second.find("no vector for text 3 of 3"), std::string::npos);
    try {
        batch(g, h, {"dddd", "e"}, true);
        FAIL();
    } catch (const StrictProviderError& e) {
        EXPECT_EQ(e.kind, "unknown");
    }
    // In strict mode the texts answered before the gap are still cached before the throw, which
    // brings the count to 3.
    EXPECT_EQ(g.cache().size(), 3u);  // "dddd" came before the gap
}

class NonFinite : public ::testing::TestWithParam<double> {};

TEST_P(NonFinite, AnswerIsRefusedWholeAndNothingIsCached) {
    Generator g(openai_config());
    FakeHost h;
    h.client = true;
    h.poison = GetParam();
    // A single non-finite value refuses the whole answer. Neither the single call nor the batch
    // caches anything, and the log gives the 1-based position of the bad text.
    EXPECT_TRUE(one(g, h, "!one").empty());
    auto out = batch(g, h, {"a", "!b", "c"});
    EXPECT_EQ(out, (std::vector<Vector>(3)));
    EXPECT_EQ(g.cache().size(), 0u);
    ASSERT_EQ(h.logs.size(), 2u);
    EXPECT_NE(h.logs[0].second.find("[unknown]"), std::string::npos);
    EXPECT_NE(h.logs[1].second.find("NaN or infinity for text 2 of 3"), std::string::npos);
    try {
        batch(g, h, {"c", "!d"}, true);
        FAIL();
    } catch (const StrictProviderError& e) {
        EXPECT_EQ(e.kind, "unknown");
    }
    EXPECT_EQ(g.cache().size(), 0u);
    // A later clean answer still works and is returned.
    EXPECT_EQ(one(g, h, "fine"), vec_of("fine"));
}

INSTANTIATE_TEST_SUITE_P(Generate, NonFinite,
                         ::testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

TEST(Gemini, TimeoutInWholeMilliseconds) {
    // None and 0 seconds give no timeout; otherwise seconds become whole milliseconds, with 1.001
    // giving 1000.
    EXPECT_FALSE(gemini_timeout_ms(std::nullopt));
    EXPECT_FALSE(gemini_timeout_ms(0.0));
    EXPECT_EQ(gemini_timeout_ms(2.5), 2500);
    EXPECT_EQ(gemini_timeout_ms(1.001), 1000);
    EXPECT_EQ(gemini_timeout_ms(15.0), 15000);
}
