/*
 * Answers embedding calls in memory, so store and search tests need no engine or server. Each call
 * is first recorded and then answered, by the test's callback if one is set and otherwise by
 * text_vector, which lets a test predict the vectors.
 */
#pragma once
// An in-process embedding provider for the store and search tests: text_vector of each text
// unless a test scripts the answer, with every call recorded.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "services/index/embedding_provider.hpp"
#include "support/embedding_mock.hpp"

namespace tavvel_test::index {

class FakeProvider : public tavvel_lib::services::embedding_providers::EmbeddingProvider {
  public:
    using Vector = tavvel_lib::services::embedding_providers::Vector;
    using BatchAnswer = std::function<tavvel_lib::Result<std::vector<Vector>>(
        std::size_t call, const std::vector<std::string>& texts)>;
    using QueryAnswer = std::function<tavvel_lib::Result<Vector>(std::string_view text)>;

    explicit FakeProvider(std::size_t dims = 16) : dims_(dims) {}

    tavvel_lib::Result<std::vector<Vector>> embed_batch(std::vector<std::string> texts) override {
        batches.push_back(texts);
        // The text list is recorded before this line, so the call number starts at 1: a script
        // that fails on call 2 fails the second batch.
        if (on_batch) return on_batch(batches.size(), texts);
        std::vector<Vector> out;
        for (const auto& t : texts) out.push_back(text_vector(t, dims_));
        return out;
    }
    tavvel_lib::Result<Vector> embed(std::string_view text) override {
        queries.emplace_back(text);
        if (on_query) return on_query(text);
        return text_vector(text, dims_);
    }

    // Left empty, a callback means the default answer.
    BatchAnswer on_batch;
    QueryAnswer on_query;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> queries;

  private:
    std::size_t dims_;
};

}  // namespace tavvel_test::index
