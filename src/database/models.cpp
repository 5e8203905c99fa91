/*
 * Ties the database records to their two outside forms, SQL rows and JSON. Fields lists pair a
 * column expression and a JSON key with a member, and the row functions and to_json overloads
 * further down are thin calls into the generic record code. Requests come in the other way through
 * hand-written from_json functions, which do not use the lists. An index row becomes a full
 * document in Document::from_index, once the caller supplies its content. Debug strings are also
 * written by hand, so a new field may have to be added in several places.
 */
#include "database/models.hpp"

#include <fmt/format.h>

#include "database/record_fields.hpp"
#include "util/text.hpp"

namespace tavvel_lib::database::models {

namespace {

using util::debug_opt;

// Builds the error for an array of the wrong size, used by both from_json functions. Two elements
// sent for an UpdateDocument give "invalid length 2, expected struct UpdateDocument with 3
// elements".
Error invalid_length(std::size_t got, std::string_view record, std::size_t wanted) {
    return Error(
        fmt::format("invalid length {}, expected struct {} with {} elements", got, record, wanted));
}

}  // namespace

// Forwards to the records version, so the rule for stored tags exists once and callers in either
// namespace get the same answer.
std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& text) {
    return records::parse_tags(text);
}

}  // namespace tavvel_lib::database::models

namespace tavvel_lib::database::records {

// Turns the stored JSON text into a list, all or nothing. The text ["a","b"] gives two tags and []
// gives an empty list that is present, while ["a",1], {"a":1} and malformed text give nullopt.
// Callers therefore cannot tell missing tags from unreadable ones.
std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // With exceptions off, malformed text yields a discarded value instead of a throw. That value
    // is not an array, so the next check covers bad syntax and wrong shape alike.
    Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<std::string> tags;
    tags.reserve(parsed.size());
    for (const auto& item : parsed) {
        // One element that is not a string rejects the whole list, including the tags already
        // collected; get<std::string> would throw on such an element.
        if (!item.is_string()) return std::nullopt;
        tags.push_back(item.get<std::string>());
    }
    return tags;
}

// ---- the records' fields ------------------------------------------------------------------

using namespace models;

// Each entry gives the column expression, the JSON key and the member, in that order. C++ requires
// a specialisation to be declared before the first use that would instantiate it, so these stand
// above the row and JSON functions that need them.
template <>
struct Fields<DocumentIndex> {
    using R = DocumentIndex;
    static constexpr auto list = std::make_tuple(
        field("id", "id", &R::id), field("file_path", "filePath", &R::file_path),
        field("file_name", "fileName", &R::file_name),
        field("file_hash", "fileHash", &R::file_hash),
        field("file_size", "fileSize", &R::file_size),
        field("file_modified_at", "fileModifiedAt", &R::file_modified_at),
        field("title", "title", &R::title), field("category", "category", &R::category),
        field("tags", "tags", &R::tags), field("summary", "summary", &R::summary),
        field("word_count", "wordCount", &R::word_count),
        field("index_status", "indexStatus", &R::index_status),
        field("embed_status", "embedStatus", &R::embed_status),
        field("last_indexed_at", "lastIndexedAt", &R::last_indexed_at),
        field("last_embedded_at", "lastEmbeddedAt", &R::last_embedded_at),
        field("index_error", "indexError", &R::index_error),
        field("created_at", "createdAt", &R::created_at),
        field("updated_at", "updatedAt", &R::updated_at));
};

template <>
struct Fields<DraftSnapshot> {
    using R = DraftSnapshot;
    static constexpr auto list = std::make_tuple(
        field("virtual_path", "virtualPath", &R::virtual_path), field("title", "title", &R::title),
        field("frontmatter", "frontmatter", &R::frontmatter),
        field("extension", "extension", &R::extension),
        field("target_folder", "targetFolder", &R::target_folder),
        field("document_id", "documentId", &R::document_id),
        field("import_id", "importId", &R::import_id), field("content", "content", &R::content),
        field("updated_at", "updatedAt", &R::updated_at),
        field("closed_at", "closedAt", &R::closed_at));
};

// The names dimensions and is_default match the embedding_models columns that create_vec_tables
// queries when it chooses the vector table's size.
template <>
struct Fields<EmbeddingModel> {
    using R = EmbeddingModel;
    static constexpr auto list =
        std::make_tuple(field("id", "id", &R::id), field("name", "name", &R::name),
                        field("provider", "provider", &R::provider),
                        field("dimensions", "dimensions", &R::dimensions),
                        field("is_default", "isDefault", &R::is_default),
                        field("is_available", "isAvailable", &R::is_available));
};

template <>
struct Fields<Chunk> {
    using R = Chunk;
    static constexpr auto list = std::make_tuple(
        field("id", "id", &R::id), field("document_id", "documentId", &R::document_id),
        field("chunk_index", "chunkIndex", &R::chunk_index),
        field("content", "content", &R::content),
        field("content_hash", "contentHash", &R::content_hash),
        field("token_count", "tokenCount", &R::token_count),
        field("start_offset", "startOffset", &R::start_offset),
        field("end_offset", "endOffset", &R::end_offset),
        field("section_path", "sectionPath", &R::section_path),
        field("chunk_type", "chunkType", &R::chunk_type),
        field("created_at", "createdAt", &R::created_at));
};

// The column names are empty because no from_row is defined for this record; only the JSON keys
// matter. The chunk's id goes out as chunkId here, whereas a Chunk writes its own as id.
template <>
struct Fields<SearchResult> {
    using R = SearchResult;
    static constexpr auto list = std::make_tuple(
        field("", "chunkId", &R::chunk_id), field("", "documentId", &R::document_id),
        field("", "documentTitle", &R::document_title), field("", "filePath", &R::file_path),
        field("", "content", &R::content), field("", "sectionPath", &R::section_path),
        field("", "startOffset", &R::start_offset), field("", "endOffset", &R::end_offset),
        field("", "score", &R::score), field("", "matchType", &R::match_type));
};

// Has no columns of its own: Document::from_index fills it from a DocumentIndex, and this list
// serves the JSON form.
template <>
struct Fields<Document> {
    using R = Document;
    static constexpr auto list = std::make_tuple(
        field("", "id", &R::id), field("", "title", &R::title), field("", "content", &R::content),
        field("", "contentType", &R::content_type), field("", "summary", &R::summary),
        field("", "createdAt", &R::created_at), field("", "updatedAt", &R::updated_at),
        field("", "deletedAt", &R::deleted_at), field("", "filePath", &R::file_path),
        field("", "fileHash", &R::file_hash), field("", "lastSyncedAt", &R::last_synced_at),
        field("", "category", &R::category), field("", "status", &R::status),
        field("", "source", &R::source));
};

template <>
struct Fields<FileInfo> {
    using R = FileInfo;
    static constexpr auto list = std::make_tuple(
        field("", "path", &R::path), field("", "name", &R::name), field("", "size", &R::size),
        field("", "modifiedAt", &R::modified_at), field("", "isIndexed", &R::is_indexed));
};

// A narrower choice of the fields that DocumentIndex also has, without the summary, hash, size or
// error text. The first argument may be any SQL expression, not just a column name: the COALESCE
// makes a row whose embed_status is NULL read as "pending".
template <>
struct Fields<DocumentInfo> {
    using R = DocumentInfo;
    static constexpr auto list = std::make_tuple(
        field("id", "id", &R::id), field("file_path", "filePath", &R::file_path),
        field("file_name", "fileName", &R::file_name), field("title", "title", &R::title),
        field("category", "category", &R::category), field("tags", "tags", &R::tags),
        field("word_count", "wordCount", &R::word_count),
        field("file_modified_at", "fileModifiedAt", &R::file_modified_at),
        field("index_status", "indexStatus", &R::index_status),
        field("COALESCE(embed_status, 'pending')", "embedStatus", &R::embed_status));
};

template <>
struct Fields<FrontmatterDto> {
    using R = FrontmatterDto;
    static constexpr auto list = std::make_tuple(
        field("", "id", &R::id), field("", "title", &R::title), field("", "created", &R::created),
        field("", "modified", &R::modified), field("", "category", &R::category),
        field("", "tags", &R::tags), field("", "status", &R::status),
        field("", "source", &R::source), field("", "summary", &R::summary),
        field("", "sourceFile", &R::source_file), field("", "converted", &R::converted));
};

template <>
struct Fields<ParsedBlockDto> {
    using R = ParsedBlockDto;
    static constexpr auto list =
        std::make_tuple(field("", "blockType", &R::block_type), field("", "content", &R::content),
                        field("", "depth", &R::depth));
};

// Covers writing only. UpdateDocument::from_json spells out the same keys and its own array order,
// so a field added or renamed here must be changed there too.
template <>
struct Fields<UpdateDocument> {
    using R = UpdateDocument;
    static constexpr auto list =
        std::make_tuple(field("", "title", &R::title), field("", "content", &R::content),
                        field("", "summary", &R::summary));
};

// The order here, title, content, contentType, rootPath, is also the order of the slots
// CreateDocument::from_json reads from an array. Nothing links the two, so keep them in step by
// hand.
template <>
struct Fields<CreateDocument> {
    using R = CreateDocument;
    static constexpr auto list = std::make_tuple(
        field("", "title", &R::title), field("", "content", &R::content),
        field("", "contentType", &R::content_type), field("", "rootPath", &R::root_path));
};

// These are the JSON keys; debug_string for the same record prints the snake_case names from its
// own format string.
template <>
struct Fields<GCStats> {
    using R = GCStats;
    static constexpr auto list =
        std::make_tuple(field("", "orphanedChunksRemoved", &R::orphaned_chunks_removed),
                        field("", "orphanedEmbeddingsRemoved", &R::orphaned_embeddings_removed),
                        field("", "staleIndexEntriesRemoved", &R::stale_index_entries_removed),
                        field("", "orphanedVectorsRemoved", &R::orphaned_vectors_removed),
                        field("", "inactiveVecTablesDropped", &R::inactive_vec_tables_dropped),
                        field("", "orphanedQueueJobsRemoved", &R::orphaned_queue_jobs_removed),
                        field("", "ephemeralDocsEvicted", &R::ephemeral_docs_evicted),
                        field("", "vacuumRun", &R::vacuum_run));
};

}  // namespace tavvel_lib::database::records

namespace tavvel_lib::database::models {

using records::column_list;
using records::read_row;
using records::write_json;

// ---- rows ---------------------------------------------------------------------------------

#define TAVVEL_ROW_RECORD(R)                                     \
    const std::string& R::columns() { return column_list<R>(); } \
    Result<R> R::from_row(const Row& row) { return read_row<R>(row); }
// Each use defines columns() and from_row() for one record. The records named here are those whose
// lists carry column expressions; the others have empty ones and could not form a SELECT list.
// Both functions come from the same list, so the columns asked for and the members filled stay
// matched.
TAVVEL_ROW_RECORD(DocumentIndex)
TAVVEL_ROW_RECORD(DraftSnapshot)
TAVVEL_ROW_RECORD(EmbeddingModel)
TAVVEL_ROW_RECORD(Chunk)
TAVVEL_ROW_RECORD(DocumentInfo)
#undef TAVVEL_ROW_RECORD

Document Document::from_index(const DocumentIndex& row, std::string content) {
    // Members not assigned below, deleted_at and source among them, keep the initial values their
    // type gives them.
    Document d;
    d.id = row.id;
    d.title = row.title;
    // The content is taken by value and moved, so a caller that passes a temporary or moves its
    // string avoids copying the whole text.
    d.content = std::move(content);
    // The index row has no content type, so every document built here is given this constant, as
    // it is the "active" status below.
    d.content_type = "text/markdown";
    d.summary = row.summary;
    d.created_at = row.created_at;
    d.updated_at = row.updated_at;
    d.file_path = row.file_path;
    d.file_hash = row.file_hash;
    // The index row has no sync time of its own; its updated_at stands in, so lastSyncedAt and
    // updatedAt are equal in such a document.
    d.last_synced_at = row.updated_at;
    d.category = row.category;
    d.status = "active";
    return d;
}

// ---- reading requests ---------------------------------------------------------------------

Result<UpdateDocument> UpdateDocument::from_json(const Json& value) {
    using util::json::read;
    // Accepts two shapes: an array with the fields by position, or an object with them by key. The
    // first field that fails to read ends the function through TRY, and the partly filled value is
    // dropped.
    UpdateDocument u;
    if (value.is_array()) {
        // The size is checked before the fixed indexes are used, so value[0] to value[2] exist. An
        // optional field still needs its slot: a shorter array is an error, not an update with
        // fewer fields.
        if (value.size() != 3) return fail(invalid_length(value.size(), "UpdateDocument", 3));
        u.title = TRY(read<std::optional<std::string>>(value[0]));
        u.content = TRY(read<std::optional<std::string>>(value[1]));
        u.summary = TRY(read<std::optional<std::string>>(value[2]));
        return u;
    }
    // Anything but an array comes here, so a number or a string is left for ObjectReader::open to
    // judge.
    auto obj = TRY(util::json::ObjectReader::open(value, "struct UpdateDocument"));
    u.title = TRY(obj.optional<std::string>("title"));
    u.content = TRY(obj.optional<std::string>("content"));
    u.summary = TRY(obj.optional<std::string>("summary"));
    return u;
}

// Works like UpdateDocument::from_json, except that title, content and root path must be given and
// only the content type is optional.
Result<CreateDocument> CreateDocument::from_json(const Json& value) {
    using util::json::read;
    CreateDocument c;
    if (value.is_array()) {
        // The optional content type sits third, before the root path. Leaving it out of an array
        // would shift the path into its place, so exactly four elements are demanded.
        if (value.size() != 4) return fail(invalid_length(value.size(), "CreateDocument", 4));
        c.title = TRY(read<std::string>(value[0]));
        c.content = TRY(read<std::string>(value[1]));
        c.content_type = TRY(read<std::optional<std::string>>(value[2]));
        c.root_path = TRY(read<std::string>(value[3]));
        return c;
    }
    // The keys are the camelCase ones that to_json writes, contentType and rootPath, not the
    // member names.
    auto obj = TRY(util::json::ObjectReader::open(value, "struct CreateDocument"));
    c.title = TRY(obj.required<std::string>("title"));
    c.content = TRY(obj.required<std::string>("content"));
    c.content_type = TRY(obj.optional<std::string>("contentType"));
    c.root_path = TRY(obj.required<std::string>("rootPath"));
    return c;
}

// ---- debug forms --------------------------------------------------------------------------

std::string debug_string(const UpdateDocument& u) {
    // Only the size of the content is printed, so a long document does not fill the output:
    // "hello" shows as Some(5chars), an absent content as None. Title and summary are printed
    // through debug_opt.
    std::string content =
        u.content ? fmt::format("Some({}chars)", u.content->size()) : std::string("None");
    // In a fmt string the doubled braces print as single ones; the single pairs are the places for
    // the arguments.
    return fmt::format("UpdateDocument {{ title: {}, content: {}, summary: {} }}",
                       debug_opt(u.title), content, debug_opt(u.summary));
}

// The arguments are matched to the names by position alone. Two counts swapped in the list would
// still compile and print under each other's names, so a new one must go at the same place in
// both.
std::string debug_string(const GCStats& s) {
    return fmt::format(
        "GCStats {{ orphaned_chunks_removed: {}, orphaned_embeddings_removed: {}, "
        "stale_index_entries_removed: {}, orphaned_vectors_removed: {}, "
        "inactive_vec_tables_dropped: {}, orphaned_queue_jobs_removed: {}, "
        "ephemeral_docs_evicted: {}, vacuum_run: {} }}",
        s.orphaned_chunks_removed, s.orphaned_embeddings_removed, s.stale_index_entries_removed,
        s.orphaned_vectors_removed, s.inactive_vec_tables_dropped, s.orphaned_queue_jobs_removed,
        s.ephemeral_docs_evicted, s.vacuum_run);
}

// ---- JSON forms ---------------------------------------------------------------------------

void to_json(Json& j, const DocumentIndex& v) { write_json(j, v); }
// The JSON library finds to_json by argument-dependent lookup, so these overloads must stay in the
// namespace of the records. With them a record, or a vector of records, can be assigned straight
// to a Json.
void to_json(Json& j, const DraftSnapshot& v) { write_json(j, v); }
void to_json(Json& j, const EmbeddingModel& v) { write_json(j, v); }
void to_json(Json& j, const Chunk& v) { write_json(j, v); }
void to_json(Json& j, const SearchResult& v) { write_json(j, v); }
void to_json(Json& j, const Document& v) { write_json(j, v); }
void to_json(Json& j, const FileInfo& v) { write_json(j, v); }
void to_json(Json& j, const DocumentInfo& v) { write_json(j, v); }
void to_json(Json& j, const FrontmatterDto& v) { write_json(j, v); }
void to_json(Json& j, const ParsedBlockDto& v) { write_json(j, v); }
void to_json(Json& j, const UpdateDocument& v) { write_json(j, v); }
void to_json(Json& j, const CreateDocument& v) { write_json(j, v); }
void to_json(Json& j, const GCStats& v) { write_json(j, v); }

}  // namespace tavvel_lib::database::models
