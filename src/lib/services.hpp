#pragma once
// The long-lived services a command body works with, as one record built once at start-up
// (`services_of` after the setup sequence) and handed to every body by the dispatch. A body
// names the field it uses; nothing looks a service up by a name while a command runs.
// Tests build the record with designated initialisers and only the fields their commands
// reach; a body that reaches an empty field is a fault of that construction and aborts.

#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/verify.hpp"

namespace tavvel_lib {
class PendingOpens;
namespace shell {
class App;
}
namespace database {
class Database;
}
namespace filesystem {
class TavvelConfig;
}
namespace filesystem::write_guard {
class WriteGuard;
}
namespace tavvels::registry {
class TavvelRegistry;
}
namespace prompts {
class PromptRegistry;
}
namespace trust::registry {
class TrustRegistry;
}
namespace secrets {
class SecretManager;
}
namespace engine::llama_server {
class ChatEngineHandle;
}
namespace engine::embedding_server {
class EmbeddingEngineHandle;
}
namespace services::indexing_worker {
class IndexingWorker;
}
namespace cancellation {
class CancelRegistry;
}
namespace deeplink {
class SecurityManager;
}
namespace shell {
class MenuBar;
}
namespace providers {
struct CloudSettings;
}
namespace filesystem::watcher {
struct WatcherHandle;
}
namespace services::root_indexing {
class RootIndexingRuns;
}
namespace services::workspace_roots {
struct IndexWork;
}

// One service of the record: empty only in a test's record that leaves it out.
template <class T>
class Service {
  public:
    Service() = default;
    Service(std::shared_ptr<T> value) : value_(std::move(value)) {}  // NOLINT: designated fields

    // The service; an empty field reached by a body is a fault of the record's construction.
    const std::shared_ptr<T>& get() const {
        TAVVEL_VERIFY(value_ != nullptr, "a command reaches only services its record holds");
        return value_;
    }
    T& operator*() const { return *get(); }
    T* operator->() const { return get().get(); }
    bool present() const { return value_ != nullptr; }
    // The service or nullptr, for a body that does without it in a test's record.
    const std::shared_ptr<T>& maybe() const { return value_; }

  private:
    std::shared_ptr<T> value_;
};

struct Services {
    Service<database::Database> db{};
    Service<filesystem::TavvelConfig> config{};
    Service<filesystem::write_guard::WriteGuard> write_guard{};
    Service<tavvels::registry::TavvelRegistry> tavvels{};
    Service<prompts::PromptRegistry> prompts{};
    Service<trust::registry::TrustRegistry> trust{};
    Service<secrets::SecretManager> secrets{};
    Service<engine::llama_server::ChatEngineHandle> chat_engine{};
    Service<engine::embedding_server::EmbeddingEngineHandle> embedding_engine{};
    Service<services::indexing_worker::IndexingWorker> indexing_worker{};
    Service<cancellation::CancelRegistry> cancel_registry{};
    Service<deeplink::SecurityManager> security{};
    Service<PendingOpens> pending_opens{};
    Service<shell::MenuBar> menu_bar{};
    Service<providers::CloudSettings> cloud_settings{};
    // Empty in a start without a watcher's folder list; the root commands run unwatched.
    Service<filesystem::watcher::WatcherHandle> watcher{};
    // The background runs that register a root's files, and the lock of index work on roots.
    Service<services::root_indexing::RootIndexingRuns> root_indexing{};
    Service<services::workspace_roots::IndexWork> root_index_work{};
};

// Registers the state the commands keep for one application (the root indexing runs and
// their lock) unless it is there; the setup sequence calls it before the record is read.
void manage_command_state(shell::App& app);

// The record of what `app` manages; a service it does not manage stays empty.
Services services_of(const shell::App& app);

// The fields of `services` that are empty, by name, in declaration order.
std::vector<std::string> missing_services(const Services& services);

// The whole record, or the sentence that names the services start-up did not bring up.
Result<std::shared_ptr<Services>> complete_services(Services services);

}  // namespace tavvel_lib
