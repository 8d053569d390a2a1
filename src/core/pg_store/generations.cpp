#include "tolvane/pg_store/generations.hpp"

#include "tolvane/pg_store/pg.hpp"

namespace tolvane::pg_store {

namespace {

// The advisory lock of every migration, whatever the table: the trigger
// functions are shared, and two sessions replacing one at once fail.
constexpr const char* kMigrationLock = "1953459809, 1";

// Bumps the table's generation once per statement (and sets the TRUNCATE
// generation on a TRUNCATE), holding the row's lock to the end of the
// transaction: writers of one table commit their generations in order, so a
// snapshot that sees generation g sees every row written up to g.
constexpr const char* kFunctions = R"SQL(
CREATE OR REPLACE FUNCTION tolvane_bump_gen() RETURNS trigger LANGUAGE plpgsql AS $f$
DECLARE g bigint;
BEGIN
  UPDATE tolvane_generations SET gen = gen + 1,
         truncated = CASE WHEN TG_OP = 'TRUNCATE' THEN gen + 1 ELSE truncated END
   WHERE table_oid = TG_RELID RETURNING gen INTO g;
  IF g IS NULL THEN
    INSERT INTO tolvane_generations VALUES (TG_RELID, md5(random()::text || clock_timestamp()::text), 1, 1)
    ON CONFLICT (table_oid) DO UPDATE SET gen = tolvane_generations.gen + 1,
       truncated = tolvane_generations.gen + 1 RETURNING gen INTO g;
  END IF;
  IF TG_OP = 'TRUNCATE' THEN
    DELETE FROM tolvane_deletions WHERE table_oid = TG_RELID;
  END IF;
  PERFORM set_config('tolvane.gen_' || TG_RELID::text, g::text, true);
  RETURN NULL;
END $f$;
CREATE OR REPLACE FUNCTION tolvane_row_gen() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN
  NEW.gen := current_setting('tolvane.gen_' || TG_RELID::text)::bigint;
  RETURN NEW;
END $f$;
CREATE OR REPLACE FUNCTION tolvane_row_gone() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO tolvane_deletions VALUES (TG_RELID, current_setting('tolvane.gen_' || TG_RELID::text)::bigint, OLD.id);
  RETURN NULL;
END $f$;
)SQL";

std::string literal(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

Generations::Generations(std::string_view table) {
    const std::string folded = fold_ascii_lower(table);
    table_ = quote_ident(folded);
    regclass_literal_ = literal(table_) + "::regclass";
    const std::string t = table_;
    migration_ =
        "DO $tolvane$\nDECLARE t regclass := " + regclass_literal_ +
        ";\nBEGIN\n"
        // The common case, without the lock: everything is in place.
        "  IF to_regclass('tolvane_generations') IS NOT NULL AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = t "
        "AND tgname IN ('tolvane_gen', 'tolvane_gen_row', 'tolvane_gone', 'tolvane_gone_key')) = 4 THEN\n"
        "    IF EXISTS (SELECT 1 FROM tolvane_generations WHERE table_oid = t) THEN RETURN; END IF;\n"
        "  END IF;\n"
        "  PERFORM pg_advisory_xact_lock(" +
        kMigrationLock +
        ");\n"
        "  CREATE TABLE IF NOT EXISTS tolvane_generations (table_oid oid PRIMARY KEY, epoch text NOT NULL, "
        "gen bigint NOT NULL, truncated bigint NOT NULL);\n"
        "  CREATE TABLE IF NOT EXISTS tolvane_deletions (table_oid oid NOT NULL, gen bigint NOT NULL, id text);\n"
        "  CREATE INDEX IF NOT EXISTS tolvane_deletions_at ON tolvane_deletions (table_oid, gen);\n"
        "  IF (SELECT count(*) FROM pg_trigger WHERE tgrelid = t AND tgname IN ('tolvane_gen', 'tolvane_gen_row', "
        "'tolvane_gone', 'tolvane_gone_key')) = 4 AND EXISTS (SELECT 1 FROM tolvane_generations WHERE table_oid = t) "
        "THEN RETURN; END IF;\n"
        "  EXECUTE " +
        literal(kFunctions) +
        ";\n"
        "  ALTER TABLE " +
        t +
        " ADD COLUMN IF NOT EXISTS gen bigint;\n"
        "  CREATE INDEX IF NOT EXISTS " +
        quote_ident(folded + "_gen") + " ON " + t +
        " (gen);\n"
        "  DROP TRIGGER IF EXISTS tolvane_gen ON " +
        t +
        ";\n"
        "  CREATE TRIGGER tolvane_gen BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON " +
        t +
        " FOR EACH STATEMENT EXECUTE FUNCTION tolvane_bump_gen();\n"
        "  DROP TRIGGER IF EXISTS tolvane_gen_row ON " +
        t +
        ";\n"
        "  CREATE TRIGGER tolvane_gen_row BEFORE INSERT OR UPDATE ON " +
        t +
        " FOR EACH ROW EXECUTE FUNCTION tolvane_row_gen();\n"
        "  DROP TRIGGER IF EXISTS tolvane_gone ON " +
        t +
        ";\n"
        "  CREATE TRIGGER tolvane_gone AFTER DELETE ON " +
        t +
        " FOR EACH ROW EXECUTE FUNCTION tolvane_row_gone();\n"
        "  DROP TRIGGER IF EXISTS tolvane_gone_key ON " +
        t +
        ";\n"
        "  CREATE TRIGGER tolvane_gone_key AFTER UPDATE OF id ON " +
        t +
        " FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION tolvane_row_gone();\n"
        // What tables dropped since left behind, and this table's deletions
        // (a new epoch makes them moot).
        "  DELETE FROM tolvane_generations g WHERE NOT EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = g.table_oid);\n"
        "  DELETE FROM tolvane_deletions d WHERE d.table_oid = t OR NOT EXISTS (SELECT 1 FROM pg_class c "
        "WHERE c.oid = d.table_oid);\n"
        // A new epoch: whatever a reader kept of this table before is read anew.
        "  INSERT INTO tolvane_generations VALUES (t, md5(random()::text || clock_timestamp()::text), 1, 1)\n"
        "  ON CONFLICT (table_oid) DO UPDATE SET epoch = EXCLUDED.epoch, gen = tolvane_generations.gen + 1,\n"
        "     truncated = tolvane_generations.gen + 1;\n"
        "END $tolvane$";
    rows_by_key_ = "SELECT id, gen, record::text FROM " + t + " WHERE id = ANY($1::text[])";
}

std::string Generations::open_read(std::optional<int64_t> since) const {
    std::string out =
        "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY;\n"
        "SELECT g.table_oid, g.epoch, g.gen, g.truncated FROM tolvane_generations g WHERE g.table_oid = " +
        regclass_literal_ +
        " AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = g.table_oid AND tgenabled <> 'D' AND tgname IN "
        "('tolvane_gen', 'tolvane_gen_row', 'tolvane_gone', 'tolvane_gone_key')) = 4;\n";
    out += "SELECT id FROM tolvane_deletions WHERE table_oid = " + regclass_literal_ +
           (since ? " AND gen > " + std::to_string(*since) : " AND false") + ";\n";
    return out + declare_rows(since);
}

std::string Generations::declare_rows(std::optional<int64_t> since) const {
    const std::string after = since ? " WHERE gen > " + std::to_string(*since) : "";
    return "DECLARE tolvane_rows NO SCROLL CURSOR FOR SELECT id, gen, ctid::text, tenant_id, "
           "CASE WHEN jsonb_typeof(record) = 'object' THEN (record - 'embedding')::text ELSE record::text END, "
           "CASE WHEN jsonb_typeof(record) = 'object' THEN (record -> 'embedding')::text END FROM " +
           table_ + after + " ORDER BY ctid";
}

std::string Generations::fetch(int rows) { return "FETCH " + std::to_string(rows) + " FROM tolvane_rows"; }

}  // namespace tolvane::pg_store
