#pragma once
// The fifteen agent tools as the chat model sees them: names, descriptions, schemas.

#include <vector>

#include "tools/tool_spec.hpp"

namespace tavvel_lib::tools::definitions {

// All fifteen in catalogue order, built once and never changed.
const std::vector<ToolSpec>& all_specs();

namespace search_document {
ToolSpec spec();
}
namespace semantic_search {
ToolSpec spec();
}
namespace get_outline {
ToolSpec spec();
}
namespace get_document_content {
ToolSpec spec();
}
namespace view_image {
ToolSpec spec();
}
namespace edit_document {
ToolSpec spec();
}
namespace append_content {
ToolSpec spec();
}
namespace annotate {
ToolSpec spec();
}
namespace assess {
ToolSpec spec();
}
namespace annotate_document {
ToolSpec spec();
}
namespace clear_markers {
ToolSpec spec();
}
namespace create_plan {
ToolSpec spec();
}
namespace update_plan {
ToolSpec spec();
}
namespace prompt_user {
ToolSpec spec();
}
namespace execute_tavvel {
ToolSpec spec();
}

}  // namespace tavvel_lib::tools::definitions
