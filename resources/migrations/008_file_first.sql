-- File-first design: the Markdown files are the truth and the database indexes them.
CREATE TABLE document_index (
    id TEXT PRIMARY KEY,
    file_path TEXT UNIQUE NOT NULL,
    file_name TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    file_modified_at TEXT NOT NULL,
    title TEXT NOT NULL,
    category TEXT,
    tags TEXT,
    summary TEXT,
    word_count INTEGER DEFAULT 0,
    block_count INTEGER DEFAULT 0,
    index_status TEXT DEFAULT 'pending',
    embed_status TEXT DEFAULT 'pending',
    last_indexed_at TEXT,
    last_embedded_at TEXT,
    index_error TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_doc_index_path ON document_index(file_path);
CREATE INDEX idx_doc_index_category ON document_index(category);
CREATE INDEX idx_doc_index_status ON document_index(index_status);
CREATE INDEX idx_doc_index_embed ON document_index(embed_status);
CREATE INDEX idx_doc_index_modified ON document_index(file_modified_at);

CREATE TABLE chat_messages (
    id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL REFERENCES document_index(file_path) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    tool_calls TEXT,
    annotation_count INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_chat_messages_file_path ON chat_messages(file_path);
CREATE INDEX idx_chat_messages_created ON chat_messages(created_at);

ALTER TABLE chunks ADD COLUMN file_path TEXT;
CREATE INDEX idx_chunks_file_path ON chunks(file_path);

DROP TRIGGER IF EXISTS document_index_fts_insert;
DROP TRIGGER IF EXISTS document_index_fts_delete;
DROP TRIGGER IF EXISTS document_index_fts_update;
DROP TABLE IF EXISTS document_index_fts;

CREATE VIRTUAL TABLE document_index_fts USING fts5(
    title, tags, category, summary,
    content='document_index', content_rowid='rowid', tokenize='porter unicode61'
);

CREATE TRIGGER document_index_fts_insert AFTER INSERT ON document_index BEGIN
    INSERT INTO document_index_fts (rowid, title, tags, category, summary)
    VALUES (NEW.rowid, NEW.title, NEW.tags, NEW.category, NEW.summary);
END;

CREATE TRIGGER document_index_fts_delete AFTER DELETE ON document_index BEGIN
    INSERT INTO document_index_fts (document_index_fts, rowid, title, tags, category, summary)
    VALUES ('delete', OLD.rowid, OLD.title, OLD.tags, OLD.category, OLD.summary);
END;

CREATE TRIGGER document_index_fts_update AFTER UPDATE ON document_index BEGIN
    INSERT INTO document_index_fts (document_index_fts, rowid, title, tags, category, summary)
    VALUES ('delete', OLD.rowid, OLD.title, OLD.tags, OLD.category, OLD.summary);
    INSERT INTO document_index_fts (rowid, title, tags, category, summary)
    VALUES (NEW.rowid, NEW.title, NEW.tags, NEW.category, NEW.summary);
END;

-- Live documents move into the index; one without a file gets a legacy path.
INSERT OR IGNORE INTO document_index (id, file_path, file_name, file_hash, file_size,
                                      file_modified_at, title, category, tags, summary,
                                      index_status, created_at, updated_at)
SELECT id,
       CASE WHEN file_path IS NULL OR file_path = '' THEN 'tavvel://legacy/' || id
            ELSE file_path END,
       CASE WHEN file_path IS NULL OR file_path = '' THEN title || '.md'
            ELSE substr(file_path, length(rtrim(file_path, replace(file_path, '/', ''))) + 1)
       END,
       COALESCE(file_hash, ''),
       0,
       COALESCE(last_synced_at, updated_at),
       title,
       category,
       NULL,
       summary,
       'pending',
       created_at,
       updated_at
FROM documents
WHERE deleted_at IS NULL;

INSERT OR IGNORE INTO chat_messages (id, file_path, role, content, created_at)
SELECT m.id, di.file_path, m.role, m.content, m.created_at
FROM messages m
JOIN documents d ON d.id = m.document_id AND d.deleted_at IS NULL
JOIN document_index di ON di.id = d.id;
