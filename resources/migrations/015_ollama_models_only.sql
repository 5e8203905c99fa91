-- Only the local ollama models remain. Jobs that named a removed model fall back to the
-- default model (NULL), since the queue's reference to the model has no cascade.
DELETE FROM chunk_embeddings
WHERE model_id IN (SELECT id FROM embedding_models WHERE provider != 'ollama');
UPDATE indexing_queue SET model_id = NULL
WHERE model_id IN (SELECT id FROM embedding_models WHERE provider != 'ollama');
DELETE FROM embedding_models WHERE provider != 'ollama';
