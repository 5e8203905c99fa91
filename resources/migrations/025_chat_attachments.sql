-- Attachment metadata as a JSON array; the bytes live in files.
ALTER TABLE chat_messages ADD COLUMN attachments TEXT;
