// Vectors asked for ahead: given back only for the same chunk, text and model, and only once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_provider.hpp"
#include "services/index/embed_ahead.hpp"

namespace {

using namespace std::chrono_literals;
using tavvel_lib::Result;
using tavvel_lib::services::chunk_embeddings::ChunkText;
using tavvel_lib::services::embed_ahead::EmbedAhead;
using tavvel_lib::services::embedding_providers::EmbeddingProvider;
using tavvel_test::index::FakeProvider;

// Passes each call on to a FakeProvider that the test keeps. The factory must hand over a
// unique_ptr, yet the test has to read the recorded batches afterwards, so only this thin wrapper
// is given away. It holds a reference, so the fake must outlive it; both tests declare the fake
// before the EmbedAhead.
class Forward : public EmbeddingProvider {
  public:
    explicit Forward(FakeProvider& to) : to_(to) {}
    Result<std::vector<FakeProvider::Vector>> embed_batch(std::vector<std::string> texts) override {
        return to_.embed_batch(std::move(texts));
    }
    Result<FakeProvider::Vector> embed(std::string_view text) override { return to_.embed(text); }

  private:
    FakeProvider& to_;
};

TEST(EmbedAhead, GivesBackOnlyWhatWasEmbeddedForTheSameTextAndModel) {
    FakeProvider fake{8};
    // Counts factory calls across the whole loop, which is why it sits outside it.
    int made = 0;
    const EmbedAhead::MakeProvider make = [&]() -> Result<std::unique_ptr<EmbeddingProvider>> {
        ++made;
        return std::unique_ptr<EmbeddingProvider>(std::make_unique<Forward>(fake));
    };
    const std::vector<ChunkText> texts{{1, "one"}, {2, "two"}, {3, "three"}};
    struct Case {
        const char* name;
        int64_t model;
        std::vector<ChunkText> asked;
        bool given;
    };
    // Each case offers texts 1 to 3 under model 7 and varies what is asked. In the last one chunk
    // 1 matches but chunk 9 was never offered, and the whole take gives nothing: there is no
    // partial answer.
    for (const Case& c : {Case{"same", 7, {{1, "one"}, {2, "two"}}, true},
                          Case{"another model", 8, {{1, "one"}}, false},
                          Case{"changed text", 7, {{1, "one!"}}, false},
                          Case{"one chunk never offered", 7, {{1, "one"}, {9, "nine"}}, false}}) {
        SCOPED_TRACE(c.name);
        // A new object per case, so vectors left untaken by one case cannot answer the next.
        EmbedAhead ahead([] { return true; }, 30s);
        ahead.offer(7, make, texts);
        const auto got = ahead.take(c.model, c.asked);
        ASSERT_EQ(got.has_value(), c.given);
        if (!c.given) continue;
        ASSERT_EQ(got->size(), c.asked.size());
        // The vectors come back in the order asked, matched by position; asking for two of the
        // three offered texts is enough.
        for (std::size_t i = 0; i < c.asked.size(); ++i)
            EXPECT_EQ((*got)[i], tavvel_test::text_vector(c.asked[i].text, 8));
        // Given once: a second take asks the provider.
        EXPECT_FALSE(ahead.take(c.model, c.asked));
    }
    // One shared request per offer of three texts, the provider made once per object.
    EXPECT_EQ(made, 4);
    // The size is asserted first because the loop below would pass on an empty list. Each batch
    // holds all three texts, even where the case asked for one or was refused.
    ASSERT_EQ(fake.batches.size(), 4u);
    for (const auto& b : fake.batches)
        EXPECT_EQ(b, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(EmbedAhead, NothingIsSentWhileTheWorkerIsNotWanted) {
    FakeProvider fake{8};
    // The predicate answers false throughout, so the offer must never reach the provider.
    EmbedAhead ahead([] { return false; }, 30s);
    ahead.offer(1,
                [&]() -> Result<std::unique_ptr<EmbeddingProvider>> {
                    return std::unique_ptr<EmbeddingProvider>(std::make_unique<Forward>(fake));
                },
                {{1, "one"}});
    // The take comes back empty although chunk, text and model all match the offer, so only the
    // predicate can be the cause.
    EXPECT_FALSE(ahead.take(1, std::vector<ChunkText>{{1, "one"}}));
    EXPECT_TRUE(fake.batches.empty());
}

}  // namespace
