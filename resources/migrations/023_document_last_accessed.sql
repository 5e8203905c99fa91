-- When the AI last used a document, so unsaved virtual documents can age out.
ALTER TABLE document_index ADD COLUMN last_accessed TEXT;
