-- The line collector's table of run records (PostgreSQL 12 or later).
--
-- The collector's rsyslog (deploy/rsyslog/fwupgrade-collector.conf, module
-- ompgsql) inserts one row per record a station forwards: the time it was
-- received, the sender's host name and syslog tag, and the line exactly as
-- the station's journal holds it. A trigger fills the rest from the line:
-- the record as jsonb and the columns that fwupgrade-report --db filters
-- on, each read from the record as the report reads a journal's line, so
-- the rows the report asks for are the rows the same report over the
-- journals would count.
--
-- Load it once into the collector's database, as its owner:
--     createdb fwupgrade
--     psql -v ON_ERROR_STOP=1 -d fwupgrade -f fwupgrade.sql
-- It makes the table, its indexes and two group roles without login:
-- fwupgrade_writer (may insert rows: the rsyslog's role joins it) and
-- fwupgrade_reader (may read them: the report's roles join it). Loading it
-- again changes nothing that is there.

BEGIN;

CREATE TABLE IF NOT EXISTS fwupgrade_record (
  id        bigserial PRIMARY KEY,
  received  timestamptz NOT NULL DEFAULT now(), -- when the collector got it
  sender    text,   -- the host name in the forwarded frame (the sender's word)
  tag       text,   -- fwupgrade-runs, or fwupgrade-runs-unparsed for a line that is no JSON
  line      text NOT NULL, -- the record as the station's journal holds it
  -- Filled by the trigger below from `line`; NULL where the line has no
  -- such member of the journal's form.
  record    jsonb,  -- NULL when PostgreSQL cannot hold it as jsonb (a \u0000, say)
  kind      text,   -- the record's "record": started, final, logged
  run_id    text,
  run_time  timestamptz, -- the record's "time" (YYYY-MM-DDTHH:MM:SS.fffZ)
  host      text,
  port      text,   -- controller.port
  station   text,   -- the tag station, else the host
  slot      text,   -- controller.slot, else controller.port
  serial    text    -- controller.serial
);

-- The members the report reads are strings; another type is none.
CREATE OR REPLACE FUNCTION fwupgrade_text(value jsonb) RETURNS text
  LANGUAGE sql IMMUTABLE AS
$$ SELECT CASE WHEN jsonb_typeof(value) = 'string' THEN value #>> '{}' END $$;

CREATE OR REPLACE FUNCTION fwupgrade_record_fill() RETURNS trigger
  LANGUAGE plpgsql AS
$$
DECLARE
  r jsonb;
  t text;
BEGIN
  NEW.record := NULL;
  NEW.kind := NULL; NEW.run_id := NULL; NEW.run_time := NULL; NEW.host := NULL;
  NEW.port := NULL; NEW.station := NULL; NEW.slot := NULL; NEW.serial := NULL;
  -- A line that is not JSON (or not jsonb) is kept as it came: the report
  -- counts it as malformed, as it does in a journal. The row is never
  -- refused, so rsyslog's queue never stalls on it.
  BEGIN
    r := NEW.line::jsonb;
  EXCEPTION WHEN others THEN
    RETURN NEW;
  END;
  NEW.record := r;
  IF jsonb_typeof(r) IS DISTINCT FROM 'object' THEN
    RETURN NEW;
  END IF;
  NEW.kind := fwupgrade_text(r -> 'record');
  NEW.run_id := NULLIF(fwupgrade_text(r -> 'run_id'), '');
  NEW.host := fwupgrade_text(r -> 'host');
  NEW.port := fwupgrade_text(r -> 'controller' -> 'port');
  NEW.serial := fwupgrade_text(r -> 'controller' -> 'serial');
  NEW.station := coalesce(NULLIF(fwupgrade_text(r -> 'tags' -> 'station'), ''), NEW.host);
  NEW.slot := coalesce(fwupgrade_text(r -> 'controller' -> 'slot'), NEW.port);
  t := fwupgrade_text(r -> 'time');
  IF t ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z$' THEN
    BEGIN
      NEW.run_time := t::timestamptz;
    EXCEPTION WHEN others THEN
      NEW.run_time := NULL;
    END;
  END IF;
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS fwupgrade_record_fill ON fwupgrade_record;
CREATE TRIGGER fwupgrade_record_fill BEFORE INSERT OR UPDATE OF line ON fwupgrade_record
  FOR EACH ROW EXECUTE FUNCTION fwupgrade_record_fill();

-- The report's window, its filters and the lookups of its runs.
CREATE INDEX IF NOT EXISTS fwupgrade_record_time ON fwupgrade_record (run_time);
CREATE INDEX IF NOT EXISTS fwupgrade_record_run ON fwupgrade_record (run_id);
CREATE INDEX IF NOT EXISTS fwupgrade_record_station ON fwupgrade_record (station, run_time);
CREATE INDEX IF NOT EXISTS fwupgrade_record_slot ON fwupgrade_record (slot, run_time);
CREATE INDEX IF NOT EXISTS fwupgrade_record_serial ON fwupgrade_record (serial, run_time);
-- Whether another run followed on the same host's port.
CREATE INDEX IF NOT EXISTS fwupgrade_record_port ON fwupgrade_record (host, port, run_time);
-- The rows without a run id or time, read by the time they were received.
CREATE INDEX IF NOT EXISTS fwupgrade_record_unusable ON fwupgrade_record (received)
  WHERE run_id IS NULL OR run_time IS NULL;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'fwupgrade_writer') THEN
    CREATE ROLE fwupgrade_writer NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'fwupgrade_reader') THEN
    CREATE ROLE fwupgrade_reader NOLOGIN;
  END IF;
END
$$;
-- The writer inserts only: a station's forwarding can add records, never
-- change or remove one.
GRANT INSERT ON fwupgrade_record TO fwupgrade_writer;
GRANT USAGE ON SEQUENCE fwupgrade_record_id_seq TO fwupgrade_writer;
GRANT SELECT ON fwupgrade_record TO fwupgrade_reader;

COMMIT;
