#pragma once
// Plain records that carry database rows and document data between the database, the
// services and the front end. Values only: nothing here refers back to the database.
// JSON form: lower camel-case keys in field order, every key always written, null for an
// absent value, `score` as a 32-bit float in its shortest form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem::frontmatter {
struct DocumentFrontmatter;
}

namespace tavvel_lib::database::models {

// One row of document_index.
struct DocumentIndex {
    std::string id;
    std::string file_path;
    std::string file_name;
    std::string file_hash;
    int64_t file_size = 0;
    std::string file_modified_at;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> summary;
    int32_t word_count = 0;
    std::string index_status;
    std::optional<std::string> embed_status;
    std::optional<std::string> last_indexed_at;
    std::optional<std::string> last_embedded_at;
    std::optional<std::string> index_error;
    std::string created_at;
    std::string updated_at;

    // The columns, in the order from_row reads them, for the SELECT that feeds it (it leaves
    // out last_accessed).
    static const std::string& columns();

    // `tags` is read from its JSON text; NULL or text that is not an array of strings gives
    // no tags. Every other column must have the field's type, or the read fails with the
    // column-type error.
    static Result<DocumentIndex> from_row(const Row& row);
};

// One row of draft_snapshots: the cached buffer of an unsaved tab.
struct DraftSnapshot {
    std::string virtual_path;
    std::string title;
    std::string frontmatter;
    std::string extension;
    std::string target_folder;
    std::optional<std::string> document_id;
    std::optional<std::string> import_id;
    std::string content;
    std::string updated_at;
    std::optional<std::string> closed_at;

    // The columns, in the order from_row reads them, for the SELECT that feeds it.
    static const std::string& columns();
    static Result<DraftSnapshot> from_row(const Row& row);
};

// One row of embedding_models.
struct EmbeddingModel {
    int64_t id = 0;
    std::string name;
    std::string provider;
    int32_t dimensions = 0;
    bool is_default = false;
    bool is_available = false;

    // The columns, in the order from_row reads them, for the SELECT that feeds it.
    static const std::string& columns();
    static Result<EmbeddingModel> from_row(const Row& row);
};

// One row of chunks.
struct Chunk {
    int64_t id = 0;
    std::string document_id;
    int32_t chunk_index = 0;
    std::string content;
    std::string content_hash;
    std::optional<int32_t> token_count;
    std::optional<int32_t> start_offset;
    std::optional<int32_t> end_offset;
    std::optional<std::string> section_path;
    std::string chunk_type;
    std::optional<std::string> created_at;

    // The columns, in the order from_row reads them, for the SELECT that feeds it.
    static const std::string& columns();
    static Result<Chunk> from_row(const Row& row);
};

// One hit of the semantic search.
struct SearchResult {
    int64_t chunk_id = 0;
    std::string document_id;
    std::string document_title;
    std::optional<std::string> file_path;
    std::string content;
    std::optional<std::string> section_path;
    std::optional<int32_t> start_offset;
    std::optional<int32_t> end_offset;
    float score = 0;
    std::string match_type;
};

// The document record of the document commands.
struct Document {
    std::string id;
    std::string title;
    std::string content;
    std::string content_type;
    std::optional<std::string> summary;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> file_path;
    std::optional<std::string> file_hash;
    std::optional<std::string> last_synced_at;
    std::optional<std::string> category;
    std::optional<std::string> status;
    std::optional<std::string> source;

    // A document made from its index row and the file's text.
    static Document from_index(const DocumentIndex& row, std::string content);
};

// One file of a folder listing.
struct FileInfo {
    std::string path;
    std::string name;
    uint64_t size = 0;
    std::string modified_at;
    bool is_indexed = false;
};

// One entry of the document list.
struct DocumentInfo {
    std::string id;
    std::string file_path;
    std::string file_name;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> tags;
    int32_t word_count = 0;
    std::string file_modified_at;
    std::string index_status;
    std::optional<std::string> embed_status;

    // The columns, in the order from_row reads them, for the SELECT that feeds it;
    // embed_status reads "pending" when the column is NULL.
    static const std::string& columns();
    static Result<DocumentInfo> from_row(const Row& row);
};

// A parsed document's front matter as the front end sees it.
struct FrontmatterDto {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> created;
    std::optional<std::string> modified;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> status;
    std::optional<std::string> source;
    std::optional<std::string> summary;
    std::optional<std::string> source_file;
    std::optional<std::string> converted;

    // The fields the front end shows: date-times as RFC 3339 in UTC ("+00:00"), an empty
    // tag list as no tags, the status in lower case. Entities, related documents, parent,
    // workflow and the other keys are not carried.
    static FrontmatterDto from_full(const filesystem::frontmatter::DocumentFrontmatter& fm);
};

// One block of a parsed document: "text", "heading", "list_item", "quote" or "code".
struct ParsedBlockDto {
    std::string block_type;
    std::string content;
    int32_t depth = 0;
};

// The changes of a document update request. Read from {title, content, summary} or from an
// array of exactly those three, each a string or null.
struct UpdateDocument {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> summary;

    static Result<UpdateDocument> from_json(const Json& value);
};
// The log form, which shows the content only as its length: `content: Some(12chars)`.
std::string debug_string(const UpdateDocument& update);

// The request of the document-creation command. Read from an object or an array of four.
struct CreateDocument {
    std::string title;
    std::string content;
    std::optional<std::string> content_type;
    std::string root_path;

    static Result<CreateDocument> from_json(const Json& value);
};

// The counts of one garbage-collection run.
struct GCStats {
    int64_t orphaned_chunks_removed = 0;
    int64_t orphaned_embeddings_removed = 0;
    int64_t stale_index_entries_removed = 0;
    int64_t orphaned_vectors_removed = 0;
    int64_t inactive_vec_tables_dropped = 0;
    int64_t orphaned_queue_jobs_removed = 0;
    int64_t ephemeral_docs_evicted = 0;
    bool vacuum_run = false;
};
std::string debug_string(const GCStats& stats);

// The tags column's JSON text as a list; nullopt for NULL or anything but an array of
// strings.
std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& text);

void to_json(Json& j, const DocumentIndex& v);
void to_json(Json& j, const DraftSnapshot& v);
void to_json(Json& j, const EmbeddingModel& v);
void to_json(Json& j, const Chunk& v);
void to_json(Json& j, const SearchResult& v);
void to_json(Json& j, const Document& v);
void to_json(Json& j, const FileInfo& v);
void to_json(Json& j, const DocumentInfo& v);
void to_json(Json& j, const FrontmatterDto& v);
void to_json(Json& j, const ParsedBlockDto& v);
void to_json(Json& j, const UpdateDocument& v);
void to_json(Json& j, const CreateDocument& v);
void to_json(Json& j, const GCStats& v);

}  // namespace tavvel_lib::database::models
