/*
 * Covers the text and binary encodings of pgvector values, PostgreSQL array literals, identifier
 * folding and quoting, the SQL that Statements builds with its numbered parameters, and how
 * connection failures surface. Encoding and SQL checks need no server. The connection and Store
 * cases aim at a socket directory that does not exist, so they take the failure path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tolvane/pg_store/pg.hpp"
#include "tolvane/pg_store/store.hpp"

using namespace tolvane::pg_store;

TEST(PgVectorLiteral, EachElementReadsBackAsTheStoredFloat) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist(0.0, 3.0);
    std::vector<double> v(500);
    for (double& x : v) x = dist(rng);
    // Fixed edge values come first: a decimal with no exact float, negative zero, a float
    // subnormal and the largest finite float.
    v[0] = 0.1;
    v[1] = -0.0;
    v[2] = 1e-40;  // a float subnormal
    v[3] = 3.4028234663852886e38;
    std::string text;
    vector_literal(v.data(), v.size(), text);
    ASSERT_EQ(text.front(), '[');
    ASSERT_EQ(text.back(), ']');
    const char* p = text.c_str() + 1;
    for (size_t i = 0; i < v.size(); ++i) {
        char* end = nullptr;
        // Each element must read back through strtof as exactly the double rounded to float,
        // followed by a comma, or by the closing bracket for the last.
        float f = std::strtof(p, &end);
        EXPECT_EQ(f, static_cast<float>(v[i])) << i;
        ASSERT_EQ(*end, i + 1 < v.size() ? ',' : ']');
        p = end + 1;
    }
    EXPECT_EQ(text.substr(0, 8), "[0.1,-0,");
}

TEST(PgVectorLiteral, EmptyAndNonFinite) {
    std::string text;
    vector_literal(nullptr, 0, text);
    EXPECT_EQ(text, "[]");
    double v[] = {1.0, 2.5, 1e39};  // 1e39 overflows float: the server refuses it
    vector_literal(v, 3, text);
    // The output replaces what text held before rather than appending, and a value past the float
    // range prints as inf.
    EXPECT_EQ(text, "[1,2.5,inf]");
}

struct ArrayCase {
    std::vector<std::string> items;
    const char* literal;
};

class PgTextArray : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(PgTextArray, EveryElementStaysOneQuotedElement) {
    EXPECT_EQ(text_array_literal(GetParam().items), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, PgTextArray,
    ::testing::Values(ArrayCase{{"a"}, R"({"a"})"}, ArrayCase{{"a,b", "c"}, R"({"a,b","c"})"},
                      ArrayCase{{"NULL"}, R"({"NULL"})"}, ArrayCase{{""}, R"({""})"},
                      ArrayCase{{R"(x"y)"}, R"({"x\"y"})"}, ArrayCase{{R"(x\)"}, R"({"x\\"})"},
                      ArrayCase{{"}{", " sp "}, R"({"}{"," sp "})"}, ArrayCase{{"é"}, "{\"é\"}"}));

TEST(PgIdentifiers, FoldedAsTheServerFoldsUnquotedNamesThenQuoted) {
    EXPECT_EQ(fold_ascii_lower("My_Memories2"), "my_memories2");
    EXPECT_EQ(fold_ascii_lower("Ärger"), "Ärger");  // the server leaves non-ASCII letters alone in UTF-8
    EXPECT_EQ(quote_ident("qor_memories"), "\"qor_memories\"");
    EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
}

TEST(PgStatements, SchemaNamesTheTableAndBothIndexes) {
    // The table name is folded to lower case before quoting, and the index names are the folded
    // name plus _scope or _emb.
    Statements s("Mem", "384");
    auto sql = s.schema(true);
    ASSERT_EQ(sql.size(), 5u);
    EXPECT_EQ(sql[0], "DROP TABLE IF EXISTS \"mem\"");
    EXPECT_NE(sql[1].find("CREATE TABLE IF NOT EXISTS \"mem\" ("), std::string::npos);
    EXPECT_NE(sql[1].find("embedding vector(384))"), std::string::npos);
    EXPECT_EQ(sql[3], "CREATE INDEX IF NOT EXISTS \"mem_scope\" ON \"mem\"(tenant_id, user_id, session_id)");
    EXPECT_EQ(sql[4], "CREATE INDEX IF NOT EXISTS \"mem_emb\" ON \"mem\" USING hnsw (embedding vector_cosine_ops)");
    // Passing true only adds the leading DROP, so four statements remain without it.
    EXPECT_EQ(s.schema(false).size(), 4u);
}

TEST(PgStatements, ParametersAreNumberedInClauseOrder) {
    Statements s("m", "3");
    EXPECT_EQ(s.vector_search(false, {}),
              "SELECT record, 1 - (embedding <=> $1::vector) AS score FROM \"m\" WHERE embedding IS NOT NULL "
              "ORDER BY embedding <=> $1::vector LIMIT $2");
    // $1 is always the query vector, each requested filter takes the next number in tenant, user,
    // session order, and the limit takes the last.
    EXPECT_EQ(s.vector_search(false, {true, false, true}),
              "SELECT record, 1 - (embedding <=> $1::vector) AS score FROM \"m\" WHERE embedding IS NOT NULL "
              "AND tenant_id = $2 AND session_id = $3 ORDER BY embedding <=> $1::vector LIMIT $4");
    // When the id list is requested, it replaces the scope filters even with all three set.
    EXPECT_EQ(s.vector_search(true, {true, true, true}),
              "SELECT record, 1 - (embedding <=> $1::vector) AS score FROM \"m\" WHERE embedding IS NOT NULL "
              "AND id = ANY($2::text[]) ORDER BY embedding <=> $1::vector LIMIT $3");
    EXPECT_EQ(s.all_records({}), "SELECT record FROM \"m\"");
    EXPECT_EQ(s.count({false, true, true}), "SELECT count(*) FROM \"m\" WHERE user_id = $1 AND session_id = $2");
    EXPECT_EQ(s.clear({true, false, false}), "DELETE FROM \"m\" WHERE tenant_id = $1");
    EXPECT_EQ(s.update({}), "UPDATE \"m\" SET record = record || $1::jsonb WHERE id = $2");
    // $1 and $2 are fixed as the JSON patch and the id; each true column flag after them takes the
    // next number, and a false flag adds nothing.
    EXPECT_EQ(s.update({true, false, true, false, true}),
              "UPDATE \"m\" SET record = record || $1::jsonb, tenant_id = $3, session_id = $4, "
              "embedding = $5::vector WHERE id = $2");
}

TEST(PgConnection, UnreachableServerIsAConnectionError) {
    try {
        Connection::open("host=/nonexistent-tolvane-socket-dir connect_timeout=2");
        FAIL() << "connected";
    } catch (const DatabaseError& e) {
        // A failure to reach the server is marked as a connection error, carries no SQLSTATE and
        // names the host in its message.
        EXPECT_TRUE(e.connection);
        EXPECT_TRUE(e.sqlstate.empty());
        EXPECT_NE(std::string(e.what()).find("nonexistent-tolvane-socket-dir"), std::string::npos);
    }
}

TEST(PgConnection, ConnectionStringWithNulIsRefused) {
    // The 18-byte string has a NUL embedded after /tmp and is refused as a value error.
    EXPECT_THROW(Connection::open(std::string("host=/tmp\0dbname=x", 18)), tolvane::ValueError);
}

TEST(PgStore, FailedFirstConnectKeepsNothing) {
    Store st("host=/nonexistent-tolvane-socket-dir", Statements("m", "3"));
    // After the first ensure() fails, Store holds no connection and no connection pid, and does
    // not mark the extension as ensured.
    EXPECT_THROW(st.ensure(), DatabaseError);
    EXPECT_FALSE(st.ext_ensured());
    EXPECT_EQ(st.connection(), nullptr);
    EXPECT_FALSE(st.conn_pid().has_value());
}

TEST(PgVectorBinary, CountThenBigEndianFloats) {
    double v[] = {1.0, -2.0, 0.1};
    std::string out;
    vector_binary(v, 3, out);
    // Four leading bytes come first, then four per element: 4 + 3 × 4 = 16 bytes.
    const unsigned char want[] = {0, 3, 0, 0, 0x3f, 0x80, 0, 0, 0xc0, 0, 0, 0, 0x3d, 0xcc, 0xcc, 0xcd};
    ASSERT_EQ(out.size(), sizeof want);
    for (size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(static_cast<unsigned char>(out[i]), want[i]) << i;
}
