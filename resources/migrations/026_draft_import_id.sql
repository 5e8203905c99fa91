-- The staging id of an imported draft's pictures.
ALTER TABLE draft_snapshots ADD COLUMN import_id TEXT;
