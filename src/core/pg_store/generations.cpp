#include "tolvane/pg_store/generations.hpp"

#include "tolvane/pg_store/pg.hpp"

namespace tolvane::pg_store {

namespace {

// The advisory lock of every migration, whatever the table: the trigger
// functions are shared, and two sessions replacing one at once fail.
constexpr const char* kMigrationLock = "1953459809, 1";

// The trigger functions' bodies, as the catalog keeps them (compared there).
// A transaction's id, not a counter: taking one waits on no other writer.
constexpr const char* kStampRow = R"SQL(
BEGIN
  NEW.gen := pg_current_xact_id()::text::bigint;
  RETURN NEW;
END )SQL";
constexpr const char* kNoteGone = R"SQL(
BEGIN
  INSERT INTO tolvane_deletions VALUES (TG_RELID, pg_current_xact_id()::text::bigint, OLD.id);
  RETURN NULL;
END )SQL";
// A TRUNCATE holds the table alone: no writer of it is in flight, and every
// deletion noted before is moot for a reader that must read it all again.
constexpr const char* kNoteTruncate = R"SQL(
BEGIN
  DELETE FROM tolvane_deletions WHERE table_oid = TG_RELID;
  INSERT INTO tolvane_deletions VALUES (TG_RELID, pg_current_xact_id()::text::bigint, NULL);
  RETURN NULL;
END )SQL";

// The triggers: name, function, body.
struct Trigger {
    const char* name;
    const char* function;
    const char* body;
};
constexpr Trigger kTriggers[] = {
    {"tolvane_gen", "tolvane_note_truncate", kNoteTruncate},
    {"tolvane_gen_row", "tolvane_stamp_row", kStampRow},
    {"tolvane_gone", "tolvane_note_gone", kNoteGone},
    {"tolvane_gone_key", "tolvane_note_gone", kNoteGone},
};
constexpr const char* kTriggerNames = "('tolvane_gen', 'tolvane_gen_row', 'tolvane_gone', 'tolvane_gone_key')";

std::string literal(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// The functions as format() text: %I the schema of the deletions table. The
// two that write it run as their owner, so a role that may only read and
// write the memory table can still delete from it; their search path is
// fixed, so no other schema's objects stand in for the ones they name.
std::string functions_format() {
    std::string out = "CREATE OR REPLACE FUNCTION tolvane_stamp_row() RETURNS trigger LANGUAGE plpgsql AS $f$" +
                      std::string(kStampRow) + "$f$;\n";
    out += "CREATE OR REPLACE FUNCTION tolvane_note_gone() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
           "SET search_path = pg_catalog, %1$I, pg_temp AS $f$" +
           std::string(kNoteGone) + "$f$;\n";
    out += "CREATE OR REPLACE FUNCTION tolvane_note_truncate() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
           "SET search_path = pg_catalog, %1$I, pg_temp AS $f$" +
           std::string(kNoteTruncate) + "$f$;\n";
    return out;
}

}  // namespace

Generations::Generations(std::string_view table) {
    const std::string folded = fold_ascii_lower(table);
    table_ = quote_ident(folded);
    regclass_literal_ = literal(table_);
    const std::string t = table_;
    const std::string rel = "to_regclass(" + regclass_literal_ + ")";

    std::string expected;
    for (const Trigger& tr : kTriggers) {
        expected += expected.empty() ? "(" : ", (";
        expected += literal(tr.name) + ", " + literal(tr.function) + ", " + literal(tr.body) + ")";
    }
    present_ = "(to_regclass('tolvane_deletions') IS NOT NULL AND EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = " +
               rel + " AND attname = 'gen' AND NOT attisdropped) AND to_regclass(" +
               literal(quote_ident(folded + "_gen")) +
               ") IS NOT NULL AND (SELECT count(*) FROM pg_trigger tg JOIN pg_proc p ON p.oid = tg.tgfoid WHERE "
               "tg.tgrelid = " +
               rel + " AND tg.tgenabled = 'A' AND (tg.tgname::text, p.proname::text, p.prosrc) IN (" + expected +
               ")) = 4)";

    migration_ = "DO $tolvane$\nDECLARE t regclass := " + regclass_literal_ + "::regclass; s text;\nBEGIN\n" +
                 "  PERFORM pg_advisory_xact_lock(" + kMigrationLock + ");\n" + "  IF " + present_ +
                 " THEN RETURN; END IF;\n"
                 "  CREATE TABLE IF NOT EXISTS tolvane_deletions (table_oid oid NOT NULL, gen bigint NOT NULL, id "
                 "text);\n"
                 "  CREATE INDEX IF NOT EXISTS tolvane_deletions_at ON tolvane_deletions (table_oid, gen);\n"
                 "  SELECT n.nspname INTO s FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                 "WHERE c.oid = 'tolvane_deletions'::regclass;\n"
                 "  EXECUTE format(" +
                 literal(functions_format()) + ", s);\n" + "  ALTER TABLE " + t +
                 " ADD COLUMN IF NOT EXISTS gen bigint;\n"
                 "  CREATE INDEX IF NOT EXISTS " +
                 quote_ident(folded + "_gen") + " ON " + t + " (gen);\n";
    for (const Trigger& tr : kTriggers) migration_ += "  DROP TRIGGER IF EXISTS " + std::string(tr.name) + " ON " + t + ";\n";
    migration_ += "  CREATE TRIGGER tolvane_gen BEFORE TRUNCATE ON " + t +
                  " FOR EACH STATEMENT EXECUTE FUNCTION tolvane_note_truncate();\n"
                  "  CREATE TRIGGER tolvane_gen_row BEFORE INSERT OR UPDATE ON " +
                  t +
                  " FOR EACH ROW EXECUTE FUNCTION tolvane_stamp_row();\n"
                  "  CREATE TRIGGER tolvane_gone AFTER DELETE ON " +
                  t +
                  " FOR EACH ROW EXECUTE FUNCTION tolvane_note_gone();\n"
                  "  CREATE TRIGGER tolvane_gone_key AFTER UPDATE OF id ON " +
                  t +
                  " FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION tolvane_note_gone();\n"
                  // Also in replica mode: a replication apply or a restore writes too.
                  "  ALTER TABLE " +
                  t +
                  " ENABLE ALWAYS TRIGGER tolvane_gen, ENABLE ALWAYS TRIGGER tolvane_gen_row, ENABLE ALWAYS TRIGGER "
                  "tolvane_gone, ENABLE ALWAYS TRIGGER tolvane_gone_key;\n"
                  // What tables dropped since left behind, and this table's
                  // deletions (new triggers make every reader read it anew).
                  "  DELETE FROM tolvane_deletions d WHERE d.table_oid = t OR NOT EXISTS (SELECT 1 FROM pg_class c "
                  "WHERE c.oid = d.table_oid);\n"
                  "END $tolvane$";

    identity_ =
        "SELECT (SELECT system_identifier FROM pg_control_system())::text, (SELECT oid FROM pg_database WHERE "
        "datname = current_database()), " +
        rel + "::oid";
    rows_by_key_ = "SELECT id, gen, tenant_id, record::text FROM " + t + " WHERE id = ANY($1::text[])";
}

std::string Generations::open_read(uint32_t oid, std::optional<int64_t> since) const {
    const std::string o = std::to_string(oid);
    std::string out =
        "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY;\n"
        // A restart ends what a reader may believe: a copy restored from a
        // backup reaches the same transaction ids through other transactions.
        "SELECT extract(epoch FROM pg_postmaster_start_time())::text || '/' || (SELECT string_agg(tg.tgname || ':' || tg.xmin::text || "
        "':' || p.xmin::text, ',' ORDER BY tg.tgname) FROM pg_trigger tg JOIN pg_proc p ON p.oid = tg.tgfoid WHERE "
        "tg.tgrelid = " +
        o + " AND tg.tgname IN " + kTriggerNames +
        "), pg_snapshot_xmin(pg_current_snapshot())::text WHERE to_regclass(" + regclass_literal_ + ") = " + o +
        "::oid AND " + present_ + ";\n";
    out += "SELECT id FROM tolvane_deletions WHERE table_oid = " + o +
           (since ? " AND gen >= " + std::to_string(*since) : " AND false") + ";\n";
    return out + declare_rows(since);
}

std::string Generations::declare_rows(std::optional<int64_t> since) const {
    const std::string after = since ? " WHERE gen >= " + std::to_string(*since) : "";
    return "DECLARE tolvane_rows NO SCROLL CURSOR FOR SELECT id, gen, ctid::text, tenant_id, "
           "CASE WHEN jsonb_typeof(record) = 'object' THEN (record - 'embedding')::text ELSE record::text END, "
           "CASE WHEN jsonb_typeof(record) = 'object' THEN (record -> 'embedding')::text END FROM " +
           table_ + after + " ORDER BY ctid";
}

std::string Generations::fetch(int rows) { return "FETCH " + std::to_string(rows) + " FROM tolvane_rows"; }

}  // namespace tolvane::pg_store
