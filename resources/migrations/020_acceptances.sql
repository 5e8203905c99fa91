-- Append-only record of legal acceptances; a withdrawal is a new row.
CREATE TABLE acceptances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    document_id TEXT NOT NULL,
    document_version TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    withdrawn_at TEXT,
    locale TEXT NOT NULL,
    app_version TEXT NOT NULL,
    os_platform TEXT NOT NULL,
    device_id_hash TEXT NOT NULL,
    account_id TEXT,
    ip_hash TEXT,
    user_agent_hash TEXT,
    acceptance_method TEXT NOT NULL,
    notes TEXT
);

CREATE INDEX idx_acceptances_doc_version ON acceptances(document_id, document_version);
CREATE INDEX idx_acceptances_accepted_at ON acceptances(accepted_at);
