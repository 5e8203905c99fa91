-- Sections become a tree of blocks; a block keeps its section's id so embeddings follow.
CREATE TABLE blocks (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    parent_id TEXT REFERENCES blocks(id) ON DELETE CASCADE,
    block_type TEXT NOT NULL DEFAULT 'text',
    content TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    depth INTEGER NOT NULL DEFAULT 0,
    collapsed INTEGER NOT NULL DEFAULT 0,
    metadata TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK (depth >= 0 AND depth <= 10)
);

CREATE INDEX idx_blocks_document ON blocks(document_id);
CREATE INDEX idx_blocks_parent ON blocks(parent_id);
CREATE INDEX idx_blocks_order ON blocks(document_id, parent_id, position);

INSERT INTO blocks (id, document_id, parent_id, block_type, content, position, depth, collapsed,
                    metadata, created_at, updated_at)
SELECT id,
       document_id,
       NULL,
       CASE section_type WHEN 'heading' THEN 'heading' WHEN 'code' THEN 'code' ELSE 'text' END,
       CASE WHEN title IS NOT NULL AND title <> '' THEN title || char(10) || char(10) || content
            ELSE content END,
       position,
       0,
       0,
       metadata,
       created_at,
       updated_at
FROM sections;

ALTER TABLE embeddings ADD COLUMN block_id TEXT REFERENCES blocks(id) ON DELETE CASCADE;
UPDATE embeddings SET block_id = section_id;
CREATE INDEX idx_embeddings_block ON embeddings(block_id);
