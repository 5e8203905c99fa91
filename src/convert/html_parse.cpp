#include "convert/html_parse.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdlib>

namespace tavvel_lib::convert::html {

namespace {

// Every block carries this header, so the whole parse can be freed without gumbo.
struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
};

// What malloc spends beside the bytes asked for, counted against the budget.
constexpr std::size_t kOverhead = sizeof(Block) + 16;

}  // namespace

struct ParsedPage::Arena {
    Block* head = nullptr;
    uint64_t used = 0;
    uint64_t budget = 0;
    uint64_t calls = 0;
    const CancelFlag* cancel = nullptr;
    bool cancelled = false;
    std::jmp_buf escape;
    GumboOutput* output = nullptr;

    ~Arena() {
        while (head) {
            Block* next = head->next;
            std::free(head);
            head = next;
        }
    }
};

namespace {

using Arena = ParsedPage::Arena;

// Gumbo has no way to refuse an allocation, so a refusal leaves the parse by a long jump.
// Only gumbo's C frames and this function's trivial locals lie between it and the landing
// in run_parse.
void* allocate(void* userdata, std::size_t size) {
    Arena* a = static_cast<Arena*>(userdata);
    if (a->cancel && ++a->calls % kCancelCheckAllocations == 0 &&
        a->cancel->load(std::memory_order_relaxed)) {
        a->cancelled = true;
        std::longjmp(a->escape, 1);
    }
    if (size > a->budget || a->used + size + kOverhead > a->budget) std::longjmp(a->escape, 1);
    Block* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) std::longjmp(a->escape, 1);
    b->prev = nullptr;
    b->next = a->head;
    b->size = size;
    if (a->head) a->head->prev = b;
    a->head = b;
    a->used += size + kOverhead;
    return b + 1;
}

void deallocate(void* userdata, void* ptr) {
    if (!ptr) return;
    Arena* a = static_cast<Arena*>(userdata);
    Block* b = static_cast<Block*>(ptr) - 1;
    if (b->prev)
        b->prev->next = b->next;
    else
        a->head = b->next;
    if (b->next) b->next->prev = b->prev;
    a->used -= b->size + kOverhead;
    std::free(b);
}

// False when the parse was abandoned; its blocks stay in the arena until it is dropped.
bool run_parse(Arena* a, const GumboOptions* options, const char* data, std::size_t size) {
    if (setjmp(a->escape) != 0) return false;
    a->output = gumbo_parse_with_options(options, data, size);
    return true;
}

}  // namespace

ParsedPage::ParsedPage(std::unique_ptr<Arena> arena) : arena_(std::move(arena)) {}
ParsedPage::ParsedPage(ParsedPage&&) noexcept = default;
ParsedPage& ParsedPage::operator=(ParsedPage&&) noexcept = default;
ParsedPage::~ParsedPage() = default;

const GumboNode* ParsedPage::document() const { return arena_->output->document; }

Result<ParsedPage> ParsedPage::parse(std::string_view text, uint64_t budget_bytes,
                                     const CancelFlag* cancel) {
    auto arena = std::make_unique<Arena>();
    arena->budget = budget_bytes;
    arena->cancel = cancel;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = allocate;
    options.deallocator = deallocate;
    options.userdata = arena.get();
    // The parse errors are not read; keeping none saves their memory.
    options.max_errors = 0;
    if (!run_parse(arena.get(), &options, text.data(), text.size())) {
        if (arena->cancelled) return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
        return fail(std::string(kTooComplex));
    }
    return ParsedPage(std::move(arena));
}

}  // namespace tavvel_lib::convert::html
