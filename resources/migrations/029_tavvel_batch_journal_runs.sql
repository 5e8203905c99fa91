-- The journal's rows belong to the run that wrote them, so that two runs making the same call
-- each keep a row of their own and the one that answers first drops only its own. A run still
-- finds another run's row for its call (one cut short by a crash, under another execution id).
-- Rows written before belong to no run ('') and are found the same way.
CREATE TABLE tavvel_batch_journal_runs (
    execution_id TEXT NOT NULL,
    call_key TEXT NOT NULL,
    answer TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (execution_id, call_key)
);
INSERT INTO tavvel_batch_journal_runs (execution_id, call_key, answer, created_at)
    SELECT '', call_key, answer, created_at FROM tavvel_batch_journal;
DROP TABLE tavvel_batch_journal;
ALTER TABLE tavvel_batch_journal_runs RENAME TO tavvel_batch_journal;
CREATE INDEX idx_tavvel_batch_journal_created ON tavvel_batch_journal(created_at);
CREATE INDEX idx_tavvel_batch_journal_call ON tavvel_batch_journal(call_key);
