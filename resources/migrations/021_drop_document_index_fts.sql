DROP TRIGGER IF EXISTS document_index_fts_insert;
DROP TRIGGER IF EXISTS document_index_fts_delete;
DROP TRIGGER IF EXISTS document_index_fts_update;
DROP TABLE IF EXISTS document_index_fts;
