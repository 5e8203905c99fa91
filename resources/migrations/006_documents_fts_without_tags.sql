-- The document search index drops its tags column and leaves soft-deleted documents out.
DROP TRIGGER IF EXISTS documents_fts_insert;
DROP TRIGGER IF EXISTS documents_fts_delete;
DROP TRIGGER IF EXISTS documents_fts_update;
DROP TABLE IF EXISTS documents_fts;

CREATE VIRTUAL TABLE documents_fts USING fts5(
    title, content, category,
    content='documents', content_rowid='rowid', tokenize='porter unicode61'
);

INSERT INTO documents_fts (rowid, title, content, category)
SELECT rowid, title, content, category FROM documents WHERE deleted_at IS NULL;

-- Only live documents are in the index, so every trigger checks deleted_at: a delete
-- command for a row that was never inserted would damage the index.
CREATE TRIGGER documents_fts_insert AFTER INSERT ON documents WHEN NEW.deleted_at IS NULL BEGIN
    INSERT INTO documents_fts (rowid, title, content, category)
    VALUES (NEW.rowid, NEW.title, NEW.content, NEW.category);
END;

CREATE TRIGGER documents_fts_delete AFTER DELETE ON documents WHEN OLD.deleted_at IS NULL BEGIN
    INSERT INTO documents_fts (documents_fts, rowid, title, content, category)
    VALUES ('delete', OLD.rowid, OLD.title, OLD.content, OLD.category);
END;

CREATE TRIGGER documents_fts_update AFTER UPDATE ON documents BEGIN
    INSERT INTO documents_fts (documents_fts, rowid, title, content, category)
    SELECT 'delete', OLD.rowid, OLD.title, OLD.content, OLD.category
    WHERE OLD.deleted_at IS NULL;
    INSERT INTO documents_fts (rowid, title, content, category)
    SELECT NEW.rowid, NEW.title, NEW.content, NEW.category
    WHERE NEW.deleted_at IS NULL;
END;
