-- Chat messages carry their document id, kind, source and results; full-text search.
ALTER TABLE chat_messages ADD COLUMN document_id TEXT;
ALTER TABLE chat_messages ADD COLUMN message_type TEXT NOT NULL DEFAULT 'user';
ALTER TABLE chat_messages ADD COLUMN source TEXT;
ALTER TABLE chat_messages ADD COLUMN status TEXT;
ALTER TABLE chat_messages ADD COLUMN is_active INTEGER DEFAULT 0;
ALTER TABLE chat_messages ADD COLUMN input_context TEXT;
ALTER TABLE chat_messages ADD COLUMN result_data TEXT;

CREATE INDEX idx_chat_messages_document_id ON chat_messages(document_id);
CREATE INDEX idx_chat_messages_type ON chat_messages(message_type);

CREATE VIRTUAL TABLE chat_messages_fts USING fts5(
    content,
    content='chat_messages', content_rowid='rowid', tokenize='porter unicode61'
);

CREATE TRIGGER chat_fts_insert AFTER INSERT ON chat_messages BEGIN
    INSERT INTO chat_messages_fts (rowid, content) VALUES (NEW.rowid, NEW.content);
END;

CREATE TRIGGER chat_fts_update AFTER UPDATE OF content ON chat_messages BEGIN
    INSERT INTO chat_messages_fts (chat_messages_fts, rowid, content)
    VALUES ('delete', OLD.rowid, OLD.content);
    INSERT INTO chat_messages_fts (rowid, content) VALUES (NEW.rowid, NEW.content);
END;

CREATE TRIGGER chat_fts_delete AFTER DELETE ON chat_messages BEGIN
    INSERT INTO chat_messages_fts (chat_messages_fts, rowid, content)
    VALUES ('delete', OLD.rowid, OLD.content);
END;

INSERT INTO chat_messages_fts (rowid, content) SELECT rowid, content FROM chat_messages;
