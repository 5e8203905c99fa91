-- Embeddings move to the local engine: old vectors and models go, two models come. The
-- 1024-dimension table of the new default is created after the migrations.
DELETE FROM chunk_embeddings;
DROP TABLE IF EXISTS vec_chunks_768;
-- Jobs naming a removed model fall back to the default model.
UPDATE indexing_queue SET model_id = NULL WHERE model_id IS NOT NULL;
DELETE FROM embedding_models;
INSERT INTO embedding_models (name, provider, dimensions, is_default, is_available)
VALUES ('bge-m3', 'llamacpp', 1024, 1, 1);
INSERT INTO embedding_models (name, provider, dimensions, is_default, is_available)
VALUES ('nomic-embed-text-v1.5', 'llamacpp', 768, 0, 1);
