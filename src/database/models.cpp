#include "database/models.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace tavvel_lib::database::models {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::string debug_opt(const std::optional<std::string>& v) {
    return v ? "Some(" + util::debug_quoted(*v) + ")" : "None";
}

Error invalid_length(std::size_t got, std::string_view record, std::size_t wanted) {
    return Error(
        fmt::format("invalid length {}, expected struct {} with {} elements", got, record, wanted));
}

}  // namespace

std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<std::string> tags;
    tags.reserve(parsed.size());
    for (const auto& item : parsed) {
        if (!item.is_string()) return std::nullopt;
        tags.push_back(item.get<std::string>());
    }
    return tags;
}

// ---- from_row -----------------------------------------------------------------------------

Result<DocumentIndex> DocumentIndex::from_row(const Row& row) {
    DocumentIndex d;
    d.id = TRY(row.get<std::string>(0));
    d.file_path = TRY(row.get<std::string>(1));
    d.file_name = TRY(row.get<std::string>(2));
    d.file_hash = TRY(row.get<std::string>(3));
    d.file_size = TRY(row.get<int64_t>(4));
    d.file_modified_at = TRY(row.get<std::string>(5));
    d.title = TRY(row.get<std::string>(6));
    d.category = TRY(row.get<std::optional<std::string>>(7));
    if (row.type(8) == ColumnType::Text) d.tags = parse_tags(TRY(row.get<std::string>(8)));
    d.summary = TRY(row.get<std::optional<std::string>>(9));
    d.word_count = TRY(row.get<int32_t>(10));
    d.index_status = TRY(row.get<std::string>(11));
    d.embed_status = TRY(row.get<std::optional<std::string>>(12));
    d.last_indexed_at = TRY(row.get<std::optional<std::string>>(13));
    d.last_embedded_at = TRY(row.get<std::optional<std::string>>(14));
    d.index_error = TRY(row.get<std::optional<std::string>>(15));
    d.created_at = TRY(row.get<std::string>(16));
    d.updated_at = TRY(row.get<std::string>(17));
    return d;
}

Result<DraftSnapshot> DraftSnapshot::from_row(const Row& row) {
    DraftSnapshot d;
    d.virtual_path = TRY(row.get<std::string>(0));
    d.title = TRY(row.get<std::string>(1));
    d.frontmatter = TRY(row.get<std::string>(2));
    d.extension = TRY(row.get<std::string>(3));
    d.target_folder = TRY(row.get<std::string>(4));
    d.document_id = TRY(row.get<std::optional<std::string>>(5));
    d.content = TRY(row.get<std::string>(6));
    d.updated_at = TRY(row.get<std::string>(7));
    d.closed_at = TRY(row.get<std::optional<std::string>>(8));
    d.import_id = TRY(row.get<std::optional<std::string>>(9));
    return d;
}

Result<EmbeddingModel> EmbeddingModel::from_row(const Row& row) {
    EmbeddingModel m;
    m.id = TRY(row.get<int64_t>(0));
    m.name = TRY(row.get<std::string>(1));
    m.provider = TRY(row.get<std::string>(2));
    m.dimensions = TRY(row.get<int32_t>(3));
    m.is_default = TRY(row.get<bool>(4));
    m.is_available = TRY(row.get<bool>(5));
    return m;
}

Result<Chunk> Chunk::from_row(const Row& row) {
    Chunk c;
    c.id = TRY(row.get<int64_t>(0));
    c.document_id = TRY(row.get<std::string>(1));
    c.chunk_index = TRY(row.get<int32_t>(2));
    c.content = TRY(row.get<std::string>(3));
    c.content_hash = TRY(row.get<std::string>(4));
    c.token_count = TRY(row.get<std::optional<int32_t>>(5));
    c.start_offset = TRY(row.get<std::optional<int32_t>>(6));
    c.end_offset = TRY(row.get<std::optional<int32_t>>(7));
    c.section_path = TRY(row.get<std::optional<std::string>>(8));
    c.chunk_type = TRY(row.get<std::string>(9));
    c.created_at = TRY(row.get<std::optional<std::string>>(10));
    return c;
}

Result<DocumentInfo> DocumentInfo::from_row(const Row& row) {
    DocumentInfo d;
    d.id = TRY(row.get<std::string>(0));
    d.file_path = TRY(row.get<std::string>(1));
    d.file_name = TRY(row.get<std::string>(2));
    d.title = TRY(row.get<std::string>(3));
    d.category = TRY(row.get<std::optional<std::string>>(4));
    if (row.type(5) == ColumnType::Text) d.tags = parse_tags(TRY(row.get<std::string>(5)));
    d.word_count = TRY(row.get<int32_t>(6));
    d.file_modified_at = TRY(row.get<std::string>(7));
    d.index_status = TRY(row.get<std::string>(8));
    d.embed_status = TRY(row.get<std::optional<std::string>>(9));
    return d;
}

Document Document::from_index(const DocumentIndex& row, std::string content) {
    Document d;
    d.id = row.id;
    d.title = row.title;
    d.content = std::move(content);
    d.content_type = "text/markdown";
    d.summary = row.summary;
    d.created_at = row.created_at;
    d.updated_at = row.updated_at;
    d.file_path = row.file_path;
    d.file_hash = row.file_hash;
    d.last_synced_at = row.updated_at;
    d.category = row.category;
    d.status = "active";
    return d;
}

// ---- reading requests ---------------------------------------------------------------------

Result<UpdateDocument> UpdateDocument::from_json(const Json& value) {
    using util::json::read;
    UpdateDocument u;
    if (value.is_array()) {
        if (value.size() != 3) return fail(invalid_length(value.size(), "UpdateDocument", 3));
        u.title = TRY(read<std::optional<std::string>>(value[0]));
        u.content = TRY(read<std::optional<std::string>>(value[1]));
        u.summary = TRY(read<std::optional<std::string>>(value[2]));
        return u;
    }
    auto obj = TRY(util::json::ObjectReader::open(value, "struct UpdateDocument"));
    u.title = TRY(obj.optional<std::string>("title"));
    u.content = TRY(obj.optional<std::string>("content"));
    u.summary = TRY(obj.optional<std::string>("summary"));
    return u;
}

Result<CreateDocument> CreateDocument::from_json(const Json& value) {
    using util::json::read;
    CreateDocument c;
    if (value.is_array()) {
        if (value.size() != 4) return fail(invalid_length(value.size(), "CreateDocument", 4));
        c.title = TRY(read<std::string>(value[0]));
        c.content = TRY(read<std::string>(value[1]));
        c.content_type = TRY(read<std::optional<std::string>>(value[2]));
        c.root_path = TRY(read<std::string>(value[3]));
        return c;
    }
    auto obj = TRY(util::json::ObjectReader::open(value, "struct CreateDocument"));
    c.title = TRY(obj.required<std::string>("title"));
    c.content = TRY(obj.required<std::string>("content"));
    c.content_type = TRY(obj.optional<std::string>("contentType"));
    c.root_path = TRY(obj.required<std::string>("rootPath"));
    return c;
}

// ---- debug forms --------------------------------------------------------------------------

std::string debug_string(const UpdateDocument& u) {
    std::string content =
        u.content ? fmt::format("Some({}chars)", u.content->size()) : std::string("None");
    return fmt::format("UpdateDocument {{ title: {}, content: {}, summary: {} }}",
                       debug_opt(u.title), content, debug_opt(u.summary));
}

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

void to_json(Json& j, const DocumentIndex& v) {
    j = Json::object();
    j["id"] = v.id;
    j["filePath"] = v.file_path;
    j["fileName"] = v.file_name;
    j["fileHash"] = v.file_hash;
    j["fileSize"] = v.file_size;
    j["fileModifiedAt"] = v.file_modified_at;
    j["title"] = v.title;
    j["category"] = opt(v.category);
    j["tags"] = opt(v.tags);
    j["summary"] = opt(v.summary);
    j["wordCount"] = v.word_count;
    j["indexStatus"] = v.index_status;
    j["embedStatus"] = opt(v.embed_status);
    j["lastIndexedAt"] = opt(v.last_indexed_at);
    j["lastEmbeddedAt"] = opt(v.last_embedded_at);
    j["indexError"] = opt(v.index_error);
    j["createdAt"] = v.created_at;
    j["updatedAt"] = v.updated_at;
}

void to_json(Json& j, const DraftSnapshot& v) {
    j = Json::object();
    j["virtualPath"] = v.virtual_path;
    j["title"] = v.title;
    j["frontmatter"] = v.frontmatter;
    j["extension"] = v.extension;
    j["targetFolder"] = v.target_folder;
    j["documentId"] = opt(v.document_id);
    j["importId"] = opt(v.import_id);
    j["content"] = v.content;
    j["updatedAt"] = v.updated_at;
    j["closedAt"] = opt(v.closed_at);
}

void to_json(Json& j, const EmbeddingModel& v) {
    j = Json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["provider"] = v.provider;
    j["dimensions"] = v.dimensions;
    j["isDefault"] = v.is_default;
    j["isAvailable"] = v.is_available;
}

void to_json(Json& j, const Chunk& v) {
    j = Json::object();
    j["id"] = v.id;
    j["documentId"] = v.document_id;
    j["chunkIndex"] = v.chunk_index;
    j["content"] = v.content;
    j["contentHash"] = v.content_hash;
    j["tokenCount"] = opt(v.token_count);
    j["startOffset"] = opt(v.start_offset);
    j["endOffset"] = opt(v.end_offset);
    j["sectionPath"] = opt(v.section_path);
    j["chunkType"] = v.chunk_type;
    j["createdAt"] = opt(v.created_at);
}

void to_json(Json& j, const SearchResult& v) {
    j = Json::object();
    j["chunkId"] = v.chunk_id;
    j["documentId"] = v.document_id;
    j["documentTitle"] = v.document_title;
    j["filePath"] = opt(v.file_path);
    j["content"] = v.content;
    j["sectionPath"] = opt(v.section_path);
    j["startOffset"] = opt(v.start_offset);
    j["endOffset"] = opt(v.end_offset);
    j["score"] = util::json::f32(v.score);
    j["matchType"] = v.match_type;
}

void to_json(Json& j, const Document& v) {
    j = Json::object();
    j["id"] = v.id;
    j["title"] = v.title;
    j["content"] = v.content;
    j["contentType"] = v.content_type;
    j["summary"] = opt(v.summary);
    j["createdAt"] = v.created_at;
    j["updatedAt"] = v.updated_at;
    j["deletedAt"] = opt(v.deleted_at);
    j["filePath"] = opt(v.file_path);
    j["fileHash"] = opt(v.file_hash);
    j["lastSyncedAt"] = opt(v.last_synced_at);
    j["category"] = opt(v.category);
    j["status"] = opt(v.status);
    j["source"] = opt(v.source);
}

void to_json(Json& j, const FileInfo& v) {
    j = Json::object();
    j["path"] = v.path;
    j["name"] = v.name;
    j["size"] = v.size;
    j["modifiedAt"] = v.modified_at;
    j["isIndexed"] = v.is_indexed;
}

void to_json(Json& j, const DocumentInfo& v) {
    j = Json::object();
    j["id"] = v.id;
    j["filePath"] = v.file_path;
    j["fileName"] = v.file_name;
    j["title"] = v.title;
    j["category"] = opt(v.category);
    j["tags"] = opt(v.tags);
    j["wordCount"] = v.word_count;
    j["fileModifiedAt"] = v.file_modified_at;
    j["indexStatus"] = v.index_status;
    j["embedStatus"] = opt(v.embed_status);
}

void to_json(Json& j, const FrontmatterDto& v) {
    j = Json::object();
    j["id"] = opt(v.id);
    j["title"] = opt(v.title);
    j["created"] = opt(v.created);
    j["modified"] = opt(v.modified);
    j["category"] = opt(v.category);
    j["tags"] = opt(v.tags);
    j["status"] = opt(v.status);
    j["source"] = opt(v.source);
    j["summary"] = opt(v.summary);
    j["sourceFile"] = opt(v.source_file);
    j["converted"] = opt(v.converted);
}

void to_json(Json& j, const ParsedBlockDto& v) {
    j = Json::object();
    j["blockType"] = v.block_type;
    j["content"] = v.content;
    j["depth"] = v.depth;
}

void to_json(Json& j, const UpdateDocument& v) {
    j = Json::object();
    j["title"] = opt(v.title);
    j["content"] = opt(v.content);
    j["summary"] = opt(v.summary);
}

void to_json(Json& j, const CreateDocument& v) {
    j = Json::object();
    j["title"] = v.title;
    j["content"] = v.content;
    j["contentType"] = opt(v.content_type);
    j["rootPath"] = v.root_path;
}

void to_json(Json& j, const GCStats& v) {
    j = Json::object();
    j["orphanedChunksRemoved"] = v.orphaned_chunks_removed;
    j["orphanedEmbeddingsRemoved"] = v.orphaned_embeddings_removed;
    j["staleIndexEntriesRemoved"] = v.stale_index_entries_removed;
    j["orphanedVectorsRemoved"] = v.orphaned_vectors_removed;
    j["inactiveVecTablesDropped"] = v.inactive_vec_tables_dropped;
    j["orphanedQueueJobsRemoved"] = v.orphaned_queue_jobs_removed;
    j["ephemeralDocsEvicted"] = v.ephemeral_docs_evicted;
    j["vacuumRun"] = v.vacuum_run;
}

}  // namespace tavvel_lib::database::models
