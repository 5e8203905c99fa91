-- Playbook files are never indexed. A bare ".playbook.md" without a stem is no playbook.
-- Their embedding rows go by cascade; the vectors are left to the garbage collector.
DELETE FROM chunks
WHERE document_id IN (
    SELECT id FROM document_index
    WHERE file_path LIKE '%.playbook.md' AND file_path NOT LIKE '%/.playbook.md'
);
