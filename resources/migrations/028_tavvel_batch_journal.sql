-- Each model call of a tavvel batch that succeeded, kept until its run answers, so that a run
-- cut short by a crash does not pay again for the calls it already made. The key is the
-- SHA-256 of the provider kind and the request as sent; the answer is the reply as received.
CREATE TABLE IF NOT EXISTS tavvel_batch_journal (
    call_key TEXT PRIMARY KEY NOT NULL,
    answer TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_tavvel_batch_journal_created ON tavvel_batch_journal(created_at);
