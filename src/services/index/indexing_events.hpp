#pragma once
// The names of the events the index sends to the page, written once.

namespace tavvel_lib::services::indexing_events {

inline constexpr const char* kStats = "indexing:stats";
inline constexpr const char* kProgress = "indexing:progress";
inline constexpr const char* kDocumentEmbedded = "indexing:document-embedded";
inline constexpr const char* kSettingsChanged = "indexing:settings-changed";

}  // namespace tavvel_lib::services::indexing_events
