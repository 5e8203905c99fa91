-- Two chunks of one document may share a position: chunk_index only orders them.
CREATE TABLE chunks_new (
    id INTEGER PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES document_index(id) ON DELETE CASCADE,
    chunk_index INTEGER NOT NULL,
    content TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    token_count INTEGER,
    start_offset INTEGER,
    end_offset INTEGER,
    section_path TEXT,
    chunk_type TEXT DEFAULT 'text',
    created_at TEXT DEFAULT (datetime('now')),
    file_path TEXT
);

INSERT INTO chunks_new (id, document_id, chunk_index, content, content_hash, token_count,
                        start_offset, end_offset, section_path, chunk_type, created_at, file_path)
SELECT id, document_id, chunk_index, content, content_hash, token_count,
       start_offset, end_offset, section_path, chunk_type, created_at, file_path
FROM chunks;

DROP TABLE chunks;
ALTER TABLE chunks_new RENAME TO chunks;

CREATE INDEX idx_chunks_document ON chunks(document_id);
CREATE INDEX idx_chunks_hash ON chunks(content_hash);
CREATE INDEX idx_chunks_doc_hash ON chunks(document_id, content_hash);
CREATE INDEX idx_chunks_file_path ON chunks(file_path);

CREATE TRIGGER chunks_fts_insert AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts (rowid, content, section_path)
    VALUES (NEW.id, NEW.content, NEW.section_path);
END;

CREATE TRIGGER chunks_fts_delete AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_fts (chunks_fts, rowid, content, section_path)
    VALUES ('delete', OLD.id, OLD.content, OLD.section_path);
END;

CREATE TRIGGER chunks_fts_update AFTER UPDATE ON chunks BEGIN
    INSERT INTO chunks_fts (chunks_fts, rowid, content, section_path)
    VALUES ('delete', OLD.id, OLD.content, OLD.section_path);
    INSERT INTO chunks_fts (rowid, content, section_path)
    VALUES (NEW.id, NEW.content, NEW.section_path);
END;

CREATE TRIGGER stats_chunk_insert AFTER INSERT ON chunks BEGIN
    UPDATE indexing_stats SET value = value + 1, updated_at = datetime('now')
    WHERE key = 'total_chunks';
END;

CREATE TRIGGER stats_chunk_delete AFTER DELETE ON chunks BEGIN
    UPDATE indexing_stats SET value = MAX(0, value - 1), updated_at = datetime('now')
    WHERE key = 'total_chunks';
END;
